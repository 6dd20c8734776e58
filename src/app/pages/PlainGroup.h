#pragma once

// The two small views of the sign pages and the visible-signature editor: `SignRow`, a row of a
// title with an optional detail and a trailing view, and `PlainGroup`, a titled card of such
// rows that shows a table of file types. Texts are shown as plain text.

#include <QList>
#include <QWidget>

#include "app/pages/SignableFileTypes.h"

namespace tavremul::ui {
class CardSurface;
class TextLabel;
}  // namespace tavremul::ui

namespace tavremul::pages {

// Title (14) over an optional detail (12, secondary), both wrapping and taking the width left
// by the trailing view, 16 pixels before it; the row's parts are centred vertically. The
// trailing view carries the title as its accessible name. An empty detail shows no line.
class SignRow : public QWidget {
    Q_OBJECT

public:
    SignRow(const QString& title, const QString& detail, QWidget* trailing,
            QWidget* parent = nullptr);

    ui::TextLabel* titleLabel() const { return title_; }
    ui::TextLabel* detailLabel() const { return detail_; }  // null without a detail
    QWidget* trailing() const { return trailing_; }

private:
    ui::TextLabel* title_ = nullptr;
    ui::TextLabel* detail_ = nullptr;
    QWidget* trailing_ = nullptr;
};

// A title (13 semibold, secondary, 4 pixels in) over a card (radius 10) holding one `SignRow`
// per type: name as title, description as detail, the extensions as trailing text (monospace
// 12, secondary, right-aligned, at most 200 pixels wide, wrapping). Rows are inset 16 at the
// sides and 11 above and below, with a rule starting 16 pixels in between them.
class PlainGroup : public QWidget {
    Q_OBJECT

public:
    static constexpr int extensionsWidth = 200;

    PlainGroup(const QString& title, const QList<SignableType>& rows, QWidget* parent = nullptr);

    const QList<SignRow*>& rows() const { return rows_; }
    ui::CardSurface* card() const { return card_; }

private:
    QList<SignRow*> rows_;
    ui::CardSurface* card_ = nullptr;
};

}  // namespace tavremul::pages
