// The help page with its two guides and the about page: the sections in order, the help texts
// filled with every phrase they name in both languages, the site links following the interface
// language, a new section starting at its top, the shortcut guide agreeing key for key with the
// shortcuts the main window binds, the file-type tables, and pictures in light and dark.

#include <QApplication>
#include <QKeySequence>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <fstream>

#include "../QtTestApp.h"
#include "../Screenshots.h"
#include "app/desktop/GlobalHotKey.h"
#include "app/support/AboutPage.h"
#include "app/support/Guides.h"
#include "app/support/HelpPage.h"
#include "app/window/KeyboardShortcuts.h"
#include "app/window/SiteLinkButton.h"
#include "app/window/SiteLinks.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/ToolWindow.h"

TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul::app {
namespace {

using Section = HelpPage::Section;

QString text(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Runs `check` once in each interface language, then goes back to Turkish.
void inEachLanguage(const std::function<void(const std::string&)>& check) {
    for (const std::string code : {"tr", "en"}) {
        AppLanguage::set(code);
        SCOPED_TRACE(code);
        check(code);
    }
    AppLanguage::set("tr");
}

TEST(HelpPage, SectionsInOrder) {
    const char* titles[] = {
        "help_section_usage",      "help_section_features",
        "help_section_desk",       "help_section_connected_accounts",
        "help_section_file_types", "shortcuts_section",
        "help_section_faq",        "help_section_requirements",
        "help_section_kvkk",       "help_section_privacy",
        "help_section_eula",       "help_section_third_party",
    };
    HelpPage page;
    EXPECT_EQ(page.section(), Section::usage);
    QStringList shown;
    for (const auto* button : page.findChildren<HelpSectionButton*>()) shown << button->text();
    QStringList wanted;
    for (const char* key : titles) wanted << text(key);
    EXPECT_EQ(shown, wanted);
    EXPECT_TRUE(page.sectionButton(Section::usage)->isChecked());

    // A click on a row shows its section.
    page.sectionButton(Section::eula)->click();
    EXPECT_EQ(page.section(), Section::eula);
    EXPECT_TRUE(page.sectionButton(Section::eula)->isChecked());
    EXPECT_FALSE(page.sectionButton(Section::usage)->isChecked());
}

TEST(HelpPage, TextsCarryEveryPhraseTheyName) {
    // Each formatted text with the phrases it must show: a translation that lost a placeholder,
    // or has one too many, fails here.
    struct Case {
        Section section;
        std::vector<const char*> phrases;
    } cases[] = {
        {Section::usage,
         {"help_usage_icon_place_mac", "help_pin_store_box_mac", "help_pin_vault_mac",
          "help_show_in_file_manager_mac", "help_shell_menu_how_mac"}},
        {Section::features, {"help_pin_vault_mac"}},
        {Section::desk, {"help_pin_vault_mac", "help_icon_place_mac"}},
        {Section::connectedAccounts, {"help_pin_vault_mac", "help_icon_place_mac"}},
        {Section::faq,
         {"help_pin_store_box_mac", "help_pin_vault_mac", "help_icon_place_mac",
          "help_show_in_file_manager_mac", "help_shell_menu_how_mac"}},
        {Section::kvkk, {"help_pin_store_box_mac", "help_pin_vault_mac"}},
        {Section::privacy, {"help_pin_store_box_mac", "help_pin_vault_mac"}},
    };
    inEachLanguage([&](const std::string&) {
        for (const Case& c : cases) {
            const QString shown = HelpPage::text(c.section);
            SCOPED_TRACE(HelpPage::title(c.section).toStdString());
            for (const char* phrase : c.phrases)
                EXPECT_TRUE(shown.contains(text(phrase))) << phrase;
            EXPECT_FALSE(shown.contains("%@") || shown.contains("$@"));
            EXPECT_FALSE(shown.contains("macOS"));
        }
        EXPECT_TRUE(HelpPage::text(Section::usage).contains("Linux"));
        // The unformatted texts are shown exactly as translated.
        EXPECT_EQ(HelpPage::text(Section::requirements), text("help_requirements_text_mac"));
        EXPECT_EQ(HelpPage::text(Section::eula), text("help_eula_text"));
        EXPECT_EQ(HelpPage::text(Section::thirdParty), text("help_third_party_text"));
    });
}

TEST(HelpPage, SiteLinksFollowTheInterfaceLanguage) {
    struct Case {
        Section section;
        const char* path;
    } cases[] = {
        {Section::faq, "faq"},
        {Section::kvkk, "legal/kvkk"},
        {Section::privacy, "legal/privacy"},
        {Section::eula, "legal/terms"},
    };
    inEachLanguage([&](const std::string& code) {
        for (const Case& c : cases) {
            HelpPage page(c.section);
            auto* link = page.findChild<SiteLinkButton*>("help-site-link");
            ASSERT_TRUE(link);
            EXPECT_EQ(link->text(), text("site_read_on_website"));
            EXPECT_EQ(link->address(), SiteLinks::siteRoot() + QString::fromStdString(code) + "/" +
                                           c.path + ".html");
        }
        for (Section plain : {Section::usage, Section::requirements, Section::thirdParty}) {
            HelpPage page(plain);
            EXPECT_FALSE(page.findChild<SiteLinkButton*>("help-site-link"));
        }
    });
}

TEST(HelpPage, AnotherSectionStartsAtItsTop) {
    HelpPage page(Section::faq);
    page.resize(700, 320);
    page.show();
    QScrollBar* bar = page.sectionArea()->verticalScrollBar();
    // The long text scrolls (it is never cut short).
    ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0; }));
    bar->setValue(bar->maximum());
    page.sectionButton(Section::eula)->click();
    bar = page.sectionArea()->verticalScrollBar();
    ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0; }));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(page.sectionArea()->findChild<HelpText*>()->plainText(), text("help_eula_text"));
}

TEST(HelpPage, ThePagesOfTheSectionsArePlainText) {
    // A help text shows its characters, never markup.
    HelpText help("<b>bold</b> & <i>x</i>\nline");
    EXPECT_EQ(help.plainText(), "<b>bold</b> & <i>x</i>\nline");
    EXPECT_TRUE(help.text().contains("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;i&gt;x&lt;/i&gt;<br>line"));
}

// A key text as the keyboard would send it: the key, the modifiers and the character typed.
KeyboardShortcuts::KeyPress pressOf(const QString& shown) {
    const QKeySequence sequence = QKeySequence::fromString(shown, QKeySequence::NativeText);
    EXPECT_EQ(sequence.count(), 1) << shown;
    const QKeyCombination combination = sequence[0];
    const int key = combination.key();
    const QString typed = key < 0x80 && key >= 0x20 ? QString(QChar(key)) : QString();
    return {key, combination.keyboardModifiers(), typed};
}

TEST(ShortcutGuide, AgreesWithTheShortcutsTheWindowBinds) {
    ShortcutGuide guide;
    std::map<KeyboardShortcuts::Action, int> shown;
    std::size_t rowIndex = 0;
    for (const ShortcutGuide::Group& group : ShortcutGuide::groups()) {
        for (const ShortcutGuide::Line& line : group.lines) {
            ASSERT_LT(rowIndex, guide.shownRows().size());
            const auto& [label, key] = guide.shownRows()[rowIndex++];
            EXPECT_EQ(label, text(line.label));
            // Each key shown ("Ctrl+? / F1" names two), pressed, does what the row says; with
            // this desktop's key names.
            for (const QString& one : key.split(" / ")) {
                EXPECT_EQ(KeyboardShortcuts::resolve(pressOf(one)), line.action) << one;
            }
            EXPECT_TRUE(key.startsWith("Ctrl+")) << key;
            for (const char* glyph : {"⌘", "⌃", "⌥", "⇧", "↩"})
                EXPECT_FALSE(key.contains(QString::fromUtf8(glyph))) << key;
            ++shown[line.action];
        }
    }
    // Every bound action is in the guide exactly once.
    for (const KeyboardShortcuts::Binding& binding : KeyboardShortcuts::bindings())
        EXPECT_EQ(shown[binding.action], 1) << static_cast<int>(binding.action);
    EXPECT_EQ(shown.size(), KeyboardShortcuts::bindings().size());

    // Last, the system-wide key as the desktop registers it.
    ASSERT_EQ(guide.shownRows().size(), rowIndex + 1);
    EXPECT_EQ(guide.shownRows().back().second,
              QString::fromStdString(GlobalHotKey::combinationText()));
}

TEST(ShortcutGuide, TheSystemWideKeyTellsWhetherItIsOn) {
    struct Case {
        std::optional<std::string> file;
        const char* state;
    } cases[] = {
        {std::nullopt, "shortcuts_global_off"},
        {" on\n", "shortcuts_global_on"},
        {"off", "shortcuts_global_off"},
        {"yes", "shortcuts_global_off"},
    };
    std::filesystem::create_directories(GlobalHotKey::file().parent_path());
    for (const Case& c : cases) {
        std::filesystem::remove(GlobalHotKey::file());
        if (c.file) std::ofstream(GlobalHotKey::file()) << *c.file;
        ShortcutGuide guide;  // read each time the guide is built
        EXPECT_EQ(guide.shownRows().back().first,
                  text("shortcuts_global") + QString::fromUtf8(" — ") + text(c.state));
    }
    std::filesystem::remove(GlobalHotKey::file());
}

TEST(SupportedFileTypes, TheTwoTables) {
    const auto extensions = [](const std::vector<SupportedFileTypesView::Row>& rows) {
        QStringList out;
        for (const auto& row : rows) out << SupportedFileTypesView::shown(row).extensions;
        return out;
    };
    EXPECT_EQ(
        extensions(SupportedFileTypesView::signing()),
        QStringList({".pdf", ".doc  .docx  .rtf", ".xls  .xlsx", ".ppt  .pptx",
                     ".odt  .ods  .odp  .odg", ".udf", ".jpg  .jpeg  .png  .gif  .bmp  .tif  .tiff",
                     ".zip  .7z  .rar  .tar  .gz", ".txt  .csv  .xml  .json", ".pdf",
                     text("types_any_extension")}));
    EXPECT_EQ(extensions(SupportedFileTypesView::verification()),
              QStringList({".pdf", ".p7s", ".xsig", ".odt  .ods  .odp  .odg", ".udf"}));
    // ".pdf" twice, once embedded and once detached; the product names stand as they are.
    const auto& signing = SupportedFileTypesView::signing();
    EXPECT_NE(SupportedFileTypesView::shown(signing[0]).detail,
              SupportedFileTypesView::shown(signing[9]).detail);
    EXPECT_EQ(SupportedFileTypesView::shown(signing[1]).name, "Microsoft Word");
    EXPECT_EQ(SupportedFileTypesView::shown(signing[0]).name, text("types_pdf_documents"));
    // Every name and detail key is in the tables of both languages.
    inEachLanguage([&](const std::string&) {
        for (const auto* table :
             {&SupportedFileTypesView::signing(), &SupportedFileTypesView::verification()})
            for (const auto& row : *table) {
                const auto shown = SupportedFileTypesView::shown(row);
                EXPECT_NE(shown.detail, QString::fromUtf8(row.detail));
                if (row.nameIsKey) {
                    EXPECT_NE(shown.name, QString::fromUtf8(row.name));
                }
            }
    });
}

TEST(AboutPage, VersionContactsAndTheSiteInTheInterfaceLanguage) {
    inEachLanguage([](const std::string& code) {
        AboutPage page;
        auto* web = page.findChild<SiteLinkButton*>("about-web");
        ASSERT_TRUE(web);
        EXPECT_EQ(web->address(),
                  SiteLinks::siteRoot() + QString::fromStdString(code) + "/index.html");
        EXPECT_EQ(page.findChild<QLabel*>("about-version")->text(),
                  QString::fromStdString(
                      localizedFormat("main_about_version", AppInfo::version(), "Linux")));
    });
    AboutPage page;
    // The texts can be copied; the labels cannot.
    for (const char* name : {"about-intro", "about-company", "about-address", "about-phone"})
        EXPECT_TRUE(page.findChild<QLabel*>(name)->textInteractionFlags() &
                    Qt::TextSelectableByMouse)
            << name;
    for (const QLabel* label : page.findChildren<QLabel*>())
        if (label->text() == text("help_about_label_company")) {
            EXPECT_FALSE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
    // Only addresses the desktop opens: mail and the two web sites.
    for (const SiteLinkButton* link : page.findChildren<SiteLinkButton*>())
        EXPECT_TRUE(link->address().startsWith("https://") || link->address().startsWith("mailto:"))
            << link->address();

    page.findChild<ui::DialogButton*>("about-recommend")->click();
    ASSERT_TRUE(ui::ToolWindow::window("referral"));
    ui::ToolWindow::window("referral")->close();
    test::waitUntil([] { return !ui::ToolWindow::window("referral"); });
}

TEST(HelpPages, Pictures) {
    for (Section section : {Section::usage, Section::fileTypes, Section::shortcuts, Section::faq}) {
        HelpPage page(section);
        page.resize(1000, 900);
        page.show();
        test::saveScreenshot(&page, "help-" + QString::number(static_cast<int>(section)));
    }
    // Narrow: the details and the extension lists wrap, and the rows grow with them.
    HelpPage narrow(Section::fileTypes);
    narrow.resize(560, 900);
    narrow.show();
    test::saveScreenshot(&narrow, "help-file-types-narrow");
    AboutPage about;
    about.resize(900, 900);
    about.show();
    test::saveScreenshot(&about, "about");
}

}  // namespace
}  // namespace tavremul::app
