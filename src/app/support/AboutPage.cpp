/*
 * Lays out the about page from nested Qt layouts, with texts looked up while the constructors run.
 * The contact card is a two-column grid that one local helper fills row by row, so the order of
 * its calls is the order on screen. The page puts this card between the product name with its
 * version and the recommend button, then stacks a second card for the other products below.
 * Widgets are created without a parent and get one when their layout is attached to a widget.
 */
#include "app/support/AboutPage.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "app/support/HelpPage.h"
#include "app/support/Referral.h"
#include "app/window/SiteLinkButton.h"
#include "app/window/SiteLinks.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"

namespace tavremul::app {

namespace {

// Values meant to be copied go through here: both mouse and keyboard selection are switched on,
// and the I-beam cursor shows that the text can be selected.
ui::TextLabel* selectable(const QString& shown, const char* name) {
    auto* label = new ui::TextLabel(shown, {.size = 13});
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

}  // namespace

CompanyInfo::CompanyInfo(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("company-info"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(selectable(ui::localizedText("help_about_intro"), "about-intro"));

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    // All spare width goes to the value column, so the label column stays as wide as its widest
    // label.
    grid->setColumnStretch(1, 1);
    // Captured by reference in the helper below; each call fills one row and moves on to the next.
    int row = 0;
    const auto add = [&](const char* labelKey, QWidget* value) {
        auto* label =
            new ui::TextLabel(ui::localizedText(labelKey),
                              {.size = 13, .level = ui::TextLevel::secondary, .wraps = false});
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
        // A wrapping text takes the column's width; a link only its own.
        const bool wraps = qobject_cast<SiteLinkButton*>(value) == nullptr;
        // Without a horizontal flag Qt stretches the widget over the whole cell; with AlignLeft it
        // keeps its size hint. A value that is not a SiteLinkButton counts as wrapping text.
        grid->addWidget(value, row, 1, wraps ? Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);
        ++row;
    };
    add("help_about_label_company",
        selectable(ui::localizedText("help_about_company"), "about-company"));
    add("help_about_label_address",
        selectable(ui::localizedText("help_about_address"), "about-address"));
    // The desktop has no handler for telephone addresses as a rule, and only web and mail
    // addresses are opened: the number is shown to be copied.
    add("help_about_label_phone", selectable(QString::fromUtf8(Company::phone), "about-phone"));
    add("help_about_label_email", new SiteLinkButton(QString::fromUtf8(Company::email),
                                                     QString::fromUtf8(Company::emailAddress)));
    // Shows only the host name, while the link itself leads to the index page in the resolved
    // interface language.
    auto* web =
        new SiteLinkButton(SiteLinks::siteHost(),
                           SiteLinks::url(SiteLinks::Page::index, AppLanguage::resolved().code));
    web->setObjectName(QStringLiteral("about-web"));
    add("help_about_label_web", web);
    add("help_about_label_company_web",
        new SiteLinkButton(QString::fromUtf8(Company::site),
                           QString::fromUtf8(Company::siteAddress)));
    // Until this call the grid belongs to no widget and its labels and links have no parent;
    // adding it to the column hands them to the card.
    column->addLayout(grid);
    column->addWidget(new ui::TextLabel(ui::localizedText("help_about_copyright"),
                                        {.size = 12, .level = ui::TextLevel::secondary}));
}

QString AboutPage::versionLine() {
    return QString::fromStdString(
        localizedFormat("main_about_version", AppInfo::version(), "Linux"));
}

AboutPage::AboutPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("about"));
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // A layout of its own keeps the name and version 2 pixels apart, while the blocks of the card
    // are 16 apart.
    auto* name = new QVBoxLayout;
    name->setSpacing(2);
    name->addWidget(
        new ui::TextLabel(QStringLiteral("Tavremul"), {.size = 20, .weight = QFont::Bold}));
    auto* version =
        new ui::TextLabel(versionLine(), {.size = 13, .level = ui::TextLevel::secondary});
    version->setObjectName(QStringLiteral("about-version"));
    name->addWidget(version);
    column->addLayout(name);
    column->addWidget(new CompanyInfo);
    auto* recommend =
        new ui::DialogButton(ui::localizedText("main_recommend"), [] { openReferral(); });
    recommend->setObjectName(QStringLiteral("about-recommend"));
    // The alignment keeps the button at its own width instead of stretching it across the card.
    column->addWidget(recommend, 0, Qt::AlignLeft);

    auto* content = new QWidget;
    auto* cards = new QVBoxLayout(content);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(16);
    cards->addWidget(new ui::CardBox(card));
    cards->addWidget(new ui::CardBox(new HelpText(ui::localizedText("help_other_products_text"))));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::PageShell(ui::localizedText("main_about_title"),
                                        ui::localizedText("main_about_desc"), content));
}

}  // namespace tavremul::app
