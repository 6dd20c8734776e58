/*
 * Builds a table of file types in one pass, in the constructors. `PlainGroup` makes an extensions
 * label for each type, hands it to a `SignRow` as the trailing view and passes the finished rows
 * to the card in the order of `types`. The widgets start without a parent and get one when the
 * layouts take them in, so the stored pointers only give access and own nothing.
 */
#include "app/pages/PlainGroup.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <algorithm>

#include "ui/Accessibility.h"
#include "ui/Shapes.h"
#include "ui/Text.h"

namespace tavremul::pages {

SignRow::SignRow(const QString& title, const QString& detail, QWidget* trailing, QWidget* parent)
    : QWidget(parent), trailing_(trailing) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    // The texts stay together, centred beside a taller trailing view.
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    // This stretch and its twin below the texts share the spare height equally, which keeps title
    // and detail together in the middle.
    texts->addStretch(1);
    title_ = new ui::TextLabel(title, {.size = 14});
    texts->addWidget(title_);
    if (!detail.isEmpty()) {
        detail_ = new ui::TextLabel(detail, {.size = 12, .level = ui::TextLevel::secondary});
        texts->addWidget(detail_);
    }
    texts->addStretch(1);
    row->addLayout(texts, 1);
    if (trailing) {
        ui::nameRowControl(trailing, title_, detail);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

PlainGroup::PlainGroup(const QString& title, const QList<SignableType>& types, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 4);
    column->setSpacing(8);
    auto* heading = new ui::TextLabel(
        title, {.size = 13, .weight = QFont::DemiBold, .level = ui::TextLevel::secondary});
    heading->setIndent(4);
    column->addWidget(heading);

    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    QList<QWidget*> cells;
    for (const SignableType& type : types) {
        auto* extensions =
            new ui::TextLabel(type.extensions, {.size = 12, .level = ui::TextLevel::secondary});
        // The font has to be set before the measuring below, which reads this label's own metrics.
        extensions->setFont(mono);
        extensions->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // One line as long as it fits in the width; a longer list wraps inside it.
        int natural = 0;
        for (const QString& line : type.extensions.split(QLatin1Char('\n')))
            natural = std::max(natural, extensions->fontMetrics().horizontalAdvance(line) + 1);
        // A widest line of 150 pixels gives a label of 150; one of 320 is cut to 200 and wraps.
        extensions->setFixedWidth(std::min(natural, extensionsWidth));
        auto* row = new SignRow(type.name, type.description, extensions);
        rows_ << row;
        cells << row;
    }
    card_ = new ui::CardSurface(10);
    card_->setRuledRows(cells, 16, QMargins(16, 11, 16, 11));
    column->addWidget(card_);
}

}  // namespace tavremul::pages
