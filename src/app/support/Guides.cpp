/*
 * Turns fixed tables into the two guides. The tables hold localization keys and actions rather
 * than finished texts, so they are built once and the language is applied when a view is built.
 * The file-type view resolves each row's texts and sets them out as box rows. The shortcut guide
 * looks up the keys of each action, reduces every line to a label and a key text, and passes all
 * groups, including the system-wide key, through one builder that also records the pairs shown.
 */
#include "app/support/Guides.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "app/desktop/GlobalHotKey.h"
#include "app/support/HelpPage.h"
#include "foundation/Localization.h"
#include "ui/Shapes.h"
#include "ui/Text.h"
#include "ui/ToolWindow.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace {

// Takes the desktop's own fixed-width font and changes only its size, given in pixels rather than
// points.
QFont monospaced(int pixelSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    return font;
}

// A rounded rectangle filled with the card colour and outlined 1 pixel in the sidebar colour:
// the shortcut boxes and the key caps.
void paintOutlined(QWidget* widget, qreal radius) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ui::UI::sidebarFill.resolve(widget), 1));
    painter.setBrush(ui::UI::cardFill.resolve(widget));
    // A 1 pixel pen is centred on its path, so the half-pixel inset makes the outline cover whole
    // pixels. In a box 100 wide the path runs from 0.5 to 99.5 and the line fills 0 to 1 and 99 to
    // 100; without the inset half of it would fall outside the widget and be cut off.
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// The frame around the lines of one shortcut group. It paints only the background and outline; the
// lines are child widgets, which Qt draws over it.
class OutlinedBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { paintOutlined(this, 10); }
};

// A label drawn as a key. Plain text format is set so that a key name with a character such as "<"
// is never read as markup.
class KeyCap : public QLabel {
public:
    explicit KeyCap(const QString& key) : QLabel(key) {
        setTextFormat(Qt::PlainText);
        setFont(monospaced(13));
        // The label's size hint includes these margins, so the cap is 16 pixels wider and 4 higher
        // than its text.
        setContentsMargins(8, 2, 8, 2);
        setObjectName(QStringLiteral("shortcut-key"));
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        // The outline comes first because it also fills the cap; painted after the label it would
        // cover the text.
        paintOutlined(this, 6);
        QLabel::paintEvent(event);
    }
};

// The extension list of a file-type row: 12 pixels, monospaced, right-aligned, at most 200 pixels
// wide. It asks for one line up to 150 pixels and gives way down to its longest extension in a
// narrow window, wrapping onto more lines (never truncated).
class ExtensionsLabel : public ui::TextLabel {
public:
    explicit ExtensionsLabel(const QString& extensions)
        : ui::TextLabel(extensions, {.size = 12, .level = ui::TextLevel::secondary}) {
        // Replaces the font set by the base label. Both size hints measure with font(), so they
        // follow whatever is set here.
        setFont(monospaced(12));
        setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        setMaximumWidth(200);
    }

    // The preferred width is the text on one line plus 2 pixels, capped at 150, and the height is
    // what that width needs. A text 90 wide asks for 92; one 300 wide asks for 150 and wraps.
    QSize sizeHint() const override {
        // Long lists ask for 150 pixels and take more lines, which leaves the detail beside
        // them its width.
        const int width = std::min(QFontMetrics(font()).horizontalAdvance(text()) + 2, 150);
        return {width, heightForWidth(width)};
    }
    // The narrowest width is that of the widest single part plus 2 pixels. For ".doc  .docx  .rtf"
    // the parts are the three extensions, and ".docx" decides. Parts are two spaces apart, so the
    // empty piece between the spaces has to be skipped.
    QSize minimumSizeHint() const override {
        int width = 0;
        for (const QString& part : text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
            width = std::max(width, QFontMetrics(font()).horizontalAdvance(part) + 2);
        // Matches the maximum width set in the constructor, so the minimum cannot exceed it even
        // for one very long word.
        width = std::min(width, 200);
        return {width, heightForWidth(width)};
    }
};

// A box row as the tool windows have it: the name (14) over the detail (12, secondary), then the
// extensions 16 pixels after. The extensions fill the row's height rather than being centred
// in it, so the row's height always follows both wrapped texts at their real widths.
QWidget* fileTypeRow(const QString& name, const QString& detail, QWidget* extensions) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ui::TextLabel(name, {.size = 14}));
    texts->addWidget(new ui::TextLabel(detail, {.size = 12, .level = ui::TextLevel::secondary}));
    // Takes up the height left over when the extensions need more lines than the two texts,
    // keeping the name and detail at the top.
    texts->addStretch(1);
    // The texts get the spare width through their stretch of 1; the extensions have none and stay
    // near their size hint.
    layout->addLayout(texts, 1);
    layout->addWidget(extensions);
    extensions->setAccessibleName(name);
    return row;
}

}  // namespace

// The rows in display order. Product names set nameIsKey to false and appear as written. The last
// row looks up its extensions too, and since that flag is the fifth member, nameIsKey has to be
// written out before it. An extension may occur in more than one row: ".pdf" stands for both an
// embedded and a detached signature.
const std::vector<SupportedFileTypesView::Row>& SupportedFileTypesView::signing() {
    static const std::vector<Row> rows = {
        {"types_pdf_documents", ".pdf", "types_pdf_pades_desc"},
        {"Microsoft Word", ".doc  .docx  .rtf", "types_detached_desc", false},
        {"Microsoft Excel", ".xls  .xlsx", "types_detached_desc", false},
        {"Microsoft PowerPoint", ".ppt  .pptx", "types_detached_desc", false},
        {"OpenDocument", ".odt  .ods  .odp  .odg", "types_odf_sign_desc", false},
        {"types_uyap_document", ".udf", "types_detached_desc"},
        {"types_images", ".jpg  .jpeg  .png  .gif  .bmp  .tif  .tiff", "types_detached_desc"},
        {"types_archives", ".zip  .7z  .rar  .tar  .gz", "types_detached_desc"},
        {"types_text_data", ".txt  .csv  .xml  .json", "types_detached_desc"},
        {"types_pdf_detached", ".pdf", "types_pdf_detached_desc"},
        {"types_all_other_files", "types_any_extension", "types_all_other_desc", true, true},
    };
    return rows;
}

// These rows rely on the default flags: the name is a key and the extensions are shown as written.
const std::vector<SupportedFileTypesView::Row>& SupportedFileTypesView::verification() {
    static const std::vector<Row> rows = {
        {"types_signed_pdf_pades", ".pdf", "types_signed_pdf_desc"},
        {"types_detached_cades", ".p7s", "types_detached_cades_desc"},
        {"types_verazez_xades", ".xsig", "types_verazez_xades_desc"},
        {"types_odf_embedded", ".odt  .ods  .odp  .odg", "types_odf_embedded_desc"},
        {"types_signed_uyap", ".udf", "types_signed_uyap_desc"},
    };
    return rows;
}

// Applies the two flags; the detail is a key in every case. For the Word row the name and
// extensions are taken as they stand and only "types_detached_desc" is looked up, while the last
// signing row looks up all three. The language is the one in effect at the call.
SupportedFileTypesView::Shown SupportedFileTypesView::shown(const Row& row) {
    return {
        row.nameIsKey ? ui::localizedText(row.name) : QString::fromUtf8(row.name),
        row.extensionsIsKey ? ui::localizedText(row.extensions) : QString::fromUtf8(row.extensions),
        ui::localizedText(row.detail)};
}

SupportedFileTypesView::SupportedFileTypesView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("file-types"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ui::TextLabel(ui::localizedText("types_intro"),
                                        {.size = 13, .level = ui::TextLevel::secondary}));
    column->addSpacing(10);
    // Makes one box row per table entry, in table order; both groups below use it, so the two
    // tables look alike.
    const auto rowsOf = [](const std::vector<Row>& table) {
        QList<QWidget*> rows;
        for (const Row& row : table) {
            const Shown texts = shown(row);
            auto* extensions = new ExtensionsLabel(texts.extensions);
            extensions->setObjectName(QStringLiteral("file-type-extensions"));
            rows << fileTypeRow(texts.name, texts.detail, extensions);
        }
        return rows;
    };
    column->addWidget(
        new ui::BoxGroup(ui::localizedText("types_signable_group"), rowsOf(signing())));
    column->addWidget(
        new ui::BoxGroup(ui::localizedText("types_verifiable_group"), rowsOf(verification())));
}

// The order here is the order in the guide and in shownRows(). Titles, labels and notes are
// localization keys; only the desk group has a note, and the others leave it null. A new line
// needs a label key and an action, and its key text follows from the action.
const std::vector<ShortcutGuide::Group>& ShortcutGuide::groups() {
    using A = KeyboardShortcuts::Action;
    static const std::vector<Group> table = {
        {"shortcuts_group_pages",
         {{"main_nav_overview", A::overview},
          {"main_nav_sign_pdf", A::signPDF},
          {"main_nav_sign_file", A::signFile},
          {"main_nav_verify", A::verify},
          {"main_nav_document_tools", A::documentTools},
          {"main_nav_subscription", A::subscription},
          {"main_nav_settings", A::settings},
          {"main_nav_help_legal", A::help}}},
        {"shortcuts_group_desk",
         {{"desk_nav_awaiting", A::deskAwaiting},
          {"desk_nav_sent", A::deskSent},
          {"desk_nav_completed", A::deskCompleted},
          {"desk_nav_accounts", A::connectedAccounts}},
         "shortcuts_desk_note"},
        {"shortcuts_group_actions",
         {{"shortcuts_open_file", A::openFile},
          {"shortcuts_sign", A::sign},
          {"shortcuts_refresh_card", A::refreshCard},
          {"shortcuts_pin", A::pin}}},
        {"shortcuts_group_window", {{"shortcuts_close_mac", A::closeWindow}}},
    };
    return table;
}

// For the keys "Ctrl+?", a second spelling with Ctrl, and "F1", the text starts as "Ctrl+?", the
// second is passed over because of its modifier, and "F1" is appended, giving "Ctrl+? / F1". An
// action without keys gives an empty text.
QString ShortcutGuide::keyText(KeyboardShortcuts::Action action) {
    // The first combination, and a key that works alone (F1 beside Ctrl+?): the other
    // spellings of the first are the same keys on another layout.
    const QList<QKeySequence> keys = KeyboardShortcuts::keys(action);
    // first() must not be called on an empty list.
    if (keys.isEmpty()) return QString();
    QString text = keys.first().toString(QKeySequence::NativeText);
    for (qsizetype i = 1; i < keys.size(); ++i) {
        // Looks at the first combination of the sequence. The keypad flag is masked out, because
        // it says where a key sits and is not a modifier the user holds.
        if ((keys[i][0].keyboardModifiers() & ~Qt::KeypadModifier) == Qt::NoModifier)
            text += QStringLiteral(" / ") + keys[i].toString(QKeySequence::NativeText);
    }
    return text;
}

QString ShortcutGuide::globalLabel() {
    // Unavailability is tested first, so it wins over the on and off states. The label is a
    // snapshot from the moment it is built.
    const char* state = GlobalHotKey::unavailableReason() ? "shortcuts_global_unavailable"
                        : GlobalHotKey::isOn()            ? "shortcuts_global_on"
                                                          : "shortcuts_global_off";
    return ui::localizedText("shortcuts_global") + QStringLiteral(" — ") + ui::localizedText(state);
}

ShortcutGuide::ShortcutGuide(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("shortcut-guide"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->addWidget(new HelpText(ui::localizedText("shortcuts_intro")));
    for (const Group& each : groups()) {
        // Actions become plain texts before group() is called. That lets the system-wide key,
        // which has no Action, use the same builder.
        std::vector<std::pair<QString, QString>> rows;
        for (const Line& line : each.lines)
            rows.emplace_back(ui::localizedText(line.label), keyText(line.action));
        column->addWidget(group(ui::localizedText(each.title), rows,
                                each.note ? ui::localizedText(each.note) : QString()));
    }
    // Comes after the loop, because shownRows() promises this key last and group() records rows in
    // call order.
    column->addWidget(group(
        ui::localizedText("shortcuts_group_global"),
        {{globalLabel(), QString::fromStdString(GlobalHotKey::combinationText())}}, QString()));
}

// Builds one group and appends its rows to rows_, which is never cleared, so it must run just once
// for each group shown. The returned widget has no parent until the caller adds it to a layout. An
// empty note adds no label.
QWidget* ShortcutGuide::group(const QString& title,
                              const std::vector<std::pair<QString, QString>>& rows,
                              const QString& note) {
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* heading = new ui::TextLabel(
        title, {.size = 12, .weight = QFont::DemiBold, .level = ui::TextLevel::secondary});
    heading->setIndent(4);
    column->addWidget(heading);

    auto* box = new OutlinedBox;
    auto* lines = new QVBoxLayout(box);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    bool first = true;
    for (const auto& [label, key] : rows) {
        rows_.emplace_back(label, key);
        // A rule goes before each row except the first, so the eight page shortcuts get seven
        // rules and a group with one row gets none.
        if (!first) lines->addWidget(new ui::HairlineRule(14));
        first = false;
        auto* line = new QWidget;
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(14, 9, 14, 9);
        row->setSpacing(12);
        // The stretch of 1 gives the label the spare width and pushes the key cap to the right
        // edge.
        row->addWidget(new ui::TextLabel(label, {.size = 13}), 1, Qt::AlignVCenter);
        row->addWidget(new KeyCap(key), 0, Qt::AlignVCenter);
        lines->addWidget(line);
    }
    column->addWidget(box);
    if (!note.isEmpty()) {
        auto* noteLabel = new ui::TextLabel(note, {.size = 12, .level = ui::TextLevel::secondary});
        noteLabel->setIndent(4);
        column->addWidget(noteLabel);
    }
    return view;
}

}  // namespace tavremul::app
