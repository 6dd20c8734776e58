/*
 * Shows the help as a list of section buttons beside a scrolling view of the chosen section. Every
 * change of section goes through setSection(), which marks the button, builds a fresh view and
 * swaps it in. A section is either one of the two guides or a help text, some with a link to the
 * same subject on the website. The texts are patterns whose placeholders are filled with phrases
 * for this desktop. The constructor has to create the buttons and the body layout before it
 * chooses the first section.
 */
#include "app/support/HelpPage.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/support/Guides.h"
#include "app/window/SiteLinkButton.h"
#include "app/window/Tour.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/ScrollArea.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace {

// A format key filled with phrases: each argument is a key's text, or "Linux" as it stands.
QString filled(const char* format, std::initializer_list<const char*> arguments) {
    // The phrases are resolved in argument order, and that order decides which placeholder each
    // one fills. For the desk text the first is the keyring phrase and the second the icon phrase.
    std::vector<std::string> texts;
    // Compared as a string_view, so the characters count and not the pointer.
    for (const char* argument : arguments)
        texts.push_back(std::string_view(argument) == "Linux" ? std::string(argument)
                                                              : localizedFormat(argument));
    return QString::fromStdString(fillPlaceholders(localizedFormat(format), texts));
}

// The help text as rich text that shows exactly the plain text: every character escaped, the
// line breaks kept, the lines 5 pixels apart beyond the font's own spacing.
QString spacedMarkup(const QString& plain) {
    // Escaping must come before the line breaks are replaced, or the inserted tags would be
    // escaped too. "a<b", a line break and "c" become "a&lt;b<br>c".
    QString escaped = plain.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<div style=\"line-height:18px\">") + escaped + QStringLiteral("</div>");
}

}  // namespace

// Displays markup but keeps the plain text beside it in text_.
HelpText::HelpText(const QString& text, QWidget* parent) : QLabel(parent), text_(text) {
    // Set explicitly, so the label does not have to guess from the content whether it is rich
    // text.
    setTextFormat(Qt::RichText);
    setText(spacedMarkup(text));
    setFont(ui::systemFont(13));
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setCursor(Qt::IBeamCursor);
    // Fill the width; the height follows it (the wrapping label's height-for-width stays on).
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A newly made policy has this flag off, and setting it on the label would undo what word wrap
    // had switched on; the layout would then not give wrapped text the height it needs.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The plain text, so that assistive tools are not given the markup.
    setAccessibleName(text);
}

// Hands out one shared slot by reference, empty at first, so callers can both set and clear it.
// The page does not read it: its section comes from the constructor argument.
std::optional<HelpPage::Section>& HelpPage::openingSection() {
    static std::optional<Section> section;
    return section;
}

// The switch has no default, so a compiler that checks enum switches can point out a section
// without a title. The empty result is for values outside the enum.
QString HelpPage::title(Section section) {
    switch (section) {
        case Section::usage:
            return ui::localizedText("help_section_usage");
        case Section::features:
            return ui::localizedText("help_section_features");
        case Section::desk:
            return ui::localizedText("help_section_desk");
        case Section::connectedAccounts:
            return ui::localizedText("help_section_connected_accounts");
        case Section::fileTypes:
            return ui::localizedText("help_section_file_types");
        case Section::shortcuts:
            return ui::localizedText("shortcuts_section");
        case Section::faq:
            return ui::localizedText("help_section_faq");
        case Section::requirements:
            return ui::localizedText("help_section_requirements");
        case Section::kvkk:
            return ui::localizedText("help_section_kvkk");
        case Section::privacy:
            return ui::localizedText("help_section_privacy");
        case Section::eula:
            return ui::localizedText("help_section_eula");
        case Section::thirdParty:
            return ui::localizedText("help_section_third_party");
    }
    return {};
}

QString HelpPage::text(Section section) {
    // The phrases that name this desktop's places, in the order each text expects them.
    constexpr const char* trayPlace = "help_usage_icon_place_mac";
    constexpr const char* pinBox = "help_pin_store_box_mac";
    constexpr const char* keyring = "help_pin_vault_mac";
    constexpr const char* icon = "help_icon_place_mac";
    constexpr const char* reveal = "help_show_in_file_manager_mac";
    constexpr const char* fileAction = "help_shell_menu_how_mac";
    // The argument lists must match the placeholders of each text, and one phrase has different
    // positions: the keyring is fourth in the usage text, first in the desk text and second in the
    // questions. A change to a text's placeholders needs the same change here.
    switch (section) {
        case Section::usage:
            return filled("help_usage_text",
                          {"Linux", trayPlace, pinBox, keyring, reveal, fileAction});
        case Section::features:
            return filled("help_features_text", {keyring});
        case Section::desk:
            return filled("help_desk_text", {keyring, icon});
        case Section::connectedAccounts:
            return filled("help_connected_accounts_text", {keyring, icon});
        case Section::faq:
            return filled("help_faq_text", {pinBox, keyring, icon, reveal, fileAction});
        case Section::kvkk:
            return filled("help_kvkk_text", {pinBox, keyring});
        case Section::privacy:
            return filled("help_privacy_text", {pinBox, keyring});
        // Shown exactly as translated, without placeholder processing.
        case Section::requirements:
            return ui::localizedText("help_requirements_text_mac");
        case Section::eula:
            return ui::localizedText("help_eula_text");
        case Section::thirdParty:
            return ui::localizedText("help_third_party_text");
        // These two have no text of their own; sectionView() builds their guides before it would
        // ask for one.
        case Section::fileTypes:
        case Section::shortcuts:
            break;
    }
    return {};
}

// Chooses the website page that matches a section. The default covers those without one, so a new
// section gets no link until it is added here.
std::optional<SiteLinks::Page> HelpPage::sitePage(Section section) {
    switch (section) {
        case Section::faq:
            return SiteLinks::Page::faq;
        case Section::kvkk:
            return SiteLinks::Page::kvkk;
        case Section::privacy:
            return SiteLinks::Page::privacy;
        case Section::eula:
            return SiteLinks::Page::terms;
        default:
            return std::nullopt;
    }
}

// The guides are returned first because they have no help text. A text without a website page is
// returned bare; otherwise a wrapper holds the text and the link below it. The result has no
// parent until setSection() places it.
QWidget* HelpPage::sectionView(Section section) {
    if (section == Section::fileTypes) return new SupportedFileTypesView;
    if (section == Section::shortcuts) return new ShortcutGuide;
    auto* help = new HelpText(text(section));
    const std::optional<SiteLinks::Page> page = sitePage(section);
    if (!page) return help;
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(help);
    // The address follows the interface language in effect when the section is shown.
    auto* link = new SiteLinkButton(ui::localizedText("site_read_on_website"),
                                    SiteLinks::url(*page, AppLanguage::resolved().code));
    link->setObjectName(QStringLiteral("help-site-link"));
    column->addWidget(link, 0, Qt::AlignLeft);
    return view;
}

// Checkable, but not exclusive by itself: setSection() on the page keeps exactly the chosen button
// checked.
HelpSectionButton::HelpSectionButton(HelpPage::Section section, QWidget* parent)
    : QAbstractButton(parent), section_(section) {
    setCheckable(true);
    setText(HelpPage::title(section));
    setAccessibleName(text());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The toggled signal also comes when setSection() changes the state from code, so the font
    // weight follows the choice whichever way it was made.
    connect(this, &QAbstractButton::toggled, this, [this](bool chosen) {
        setFont(ui::systemFont(13, chosen ? QFont::DemiBold : QFont::Normal));
        updateGeometry();
        update();
    });
    // A button starts unchecked and no signal announces that, so the normal font is set here.
    setFont(ui::systemFont(13));
}

// Measured in the heavier font even when unchecked, so choosing a section does not change the
// button's size. The 20 pixels are the 10 on each side that paintEvent() leaves free: a title 100
// wide asks for 120.
QSize HelpSectionButton::sizeHint() const {
    const QFontMetrics metrics(ui::systemFont(13, QFont::DemiBold));
    return {metrics.horizontalAdvance(text()) + 20, metrics.height() + 12};
}

// QAbstractButton draws nothing itself, so the whole look is made here, in layers: the fill of the
// chosen section, the focus outline, then the text on top.
void HelpSectionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isChecked()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::UI::hairline.resolve(this));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    if (hasFocus()) {
        painter.setPen(QPen(ui::SystemColor::accent.resolve(this), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    // The text is shortened to the same width that the inset rectangle leaves. The panel is 220
    // wide and its list has margins of 8 on both sides, so a title gets at most 220 - 16 - 20 =
    // 184 pixels before it ends in an ellipsis.
    painter.drawText(rect().adjusted(10, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, width() - 20));
}

namespace {

// The section list's panel: the sidebar fill, rounded 12.
class SectionListPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::UI::sidebarFill.resolve(this));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

}  // namespace

HelpPage::HelpPage(Section section, QWidget* parent) : QWidget(parent), section_(section) {
    setObjectName(QStringLiteral("help"));
    auto* tour = new QPushButton(ui::localizedText("tour_show_again"));
    tour->setObjectName(QStringLiteral("help-tour"));
    connect(tour, &QPushButton::clicked, this, [] { Tour::show(); });
    auto* tourRow = new QWidget;
    auto* tourLayout = new QHBoxLayout(tourRow);
    tourLayout->setContentsMargins(0, 0, 0, 0);
    tourLayout->addWidget(tour);
    tourLayout->addStretch(1);
    auto* header = new ui::PageShell(ui::localizedText("main_help_title"),
                                     ui::localizedText("main_help_desc"), tourRow, false);
    // Fixed in height, so that extra page height goes to the body, which is added below with a
    // stretch of 1.
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // The section list.
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(8, 10, 8, 10);
    rows->setSpacing(2);
    for (Section each : allSections) {
        auto* button = new HelpSectionButton(each);
        // Connected to clicked rather than toggled: setSection() calls setChecked(), which emits
        // toggled, and that would call back into it. `each` is captured by value because the loop
        // variable is gone when the click comes.
        connect(button, &QAbstractButton::clicked, this, [this, each] { setSection(each); });
        buttons_.push_back(button);
        rows->addWidget(button);
    }
    // Keeps the buttons together at the top when the panel is taller than the list.
    rows->addStretch(1);
    auto* panel = new SectionListPanel;
    panel->setObjectName(QStringLiteral("help-sections"));
    panel->setAccessibleName(ui::localizedText("main_help_title"));
    panel->setFixedWidth(220);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    QScrollArea* listArea = ui::verticalScrollArea(list);
    // The scroll area fills what it holds with the window colour; the panel's colour shows here.
    listArea->widget()->setAutoFillBackground(false);
    panelLayout->addWidget(listArea);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(panel);
    // Kept because setSection() adds the section's scroll area beside the panel and later replaces
    // it there.
    body_ = body;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addSpacing(14);
    layout->addLayout(body, 1);
    // Must come last: it needs the filled buttons_ and body_.
    setSection(section);
}

// Searches the buttons in list order and gives nullptr when none stands for the section.
HelpSectionButton* HelpPage::sectionButton(Section section) const {
    for (HelpSectionButton* button : buttons_)
        if (button->section() == section) return button;
    return nullptr;
}

void HelpPage::setSection(Section section) {
    section_ = section;
    // Sets every button, not only the new one. A click on the chosen button has already unchecked
    // it when clicked is emitted, and this checks it again; its section is then rebuilt and starts
    // at the top.
    for (HelpSectionButton* button : buttons_) button->setChecked(button->section() == section);
    // A new scroll area for each section, so another section starts at its top.
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(26, 8, 10, 20);
    QWidget* view = sectionView(section);
    // At most 680 wide, at the left of the full width. A row (not the column itself) holds the
    // limit, so the height of wrapped text is measured at the width the text really gets.
    view->setMaximumWidth(680);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    // The view takes the width up to its limit and the spacer what is left. A holder 900 wide has
    // 864 inside its margins of 26 and 10, so the view gets 680 and the spacer 184; at 500 wide
    // the view gets all 464.
    row->addWidget(view, 1);
    row->addStretch(0);
    column->addLayout(row);
    // Holds a section shorter than the window at the top.
    column->addStretch(1);
    QScrollArea* area = ui::verticalScrollArea(holder);
    area->setObjectName(QStringLiteral("help-section"));
    // Null only on the first call, made from the constructor; from then on the new area takes the
    // place of the old one beside the panel.
    if (area_) {
        body_->replaceWidget(area_, area);
        // Deletion waits for the event loop, so the old widgets outlast the event being handled
        // now.
        area_->deleteLater();
    } else {
        // The stretch of 1 gives the section all the width the fixed panel leaves.
        body_->addWidget(area, 1);
    }
    area_ = area;
}

}  // namespace tavremul::app
