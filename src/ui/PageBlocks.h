#pragma once

// The blocks every page of the main window is built from: the page frame, grouped rows, the row,
// the clickable row, the status dot, the row icon, the card, the status line and the band.
//
// Every text argument is shown as given, as plain text; an empty optional text (subtitle, detail)
// shows no line at all. Colours are `DynamicColor`s (usually `UI::green` and its kin) resolved
// when painted, so the blocks follow the appearance. Widget arguments become children of the
// block; a null leading or trailing widget leaves that place empty.

#include <QAbstractButton>
#include <QList>
#include <QWidget>
#include <functional>

#include "ui/Appearance.h"
#include "ui/Shapes.h"
#include "ui/Symbols.h"
#include "ui/Text.h"

class QScrollArea;

namespace tavremul::ui {

// The frame of a page: title (28 bold), optional subtitle (14, secondary), then the content,
// in a column at most 780 pixels wide at the left of the page area; in a vertical scroll view
// when `scrolls` is true (24 pixels of space below the column), shown directly otherwise.
class PageShell : public QWidget {
    Q_OBJECT

public:
    static constexpr int maxColumnWidth = 780;

    PageShell(const QString& title, const QString& subtitle, QWidget* content, bool scrolls = true,
              QWidget* parent = nullptr);

    QWidget* column() const { return column_; }
    QScrollArea* scrollArea() const { return scrollArea_; }  // null when not scrolling

private:
    QWidget* column_ = nullptr;
    QScrollArea* scrollArea_ = nullptr;
};

// A titled box of rows separated by rules that start 48 pixels in (where the texts of rows led
// by a `RowIcon` or a 10-pixel `StatusDot` begin). The optional `trailing` widget stands at the
// right of the title line.
class SettingsGroup : public QWidget {
    Q_OBJECT

public:
    static constexpr int ruleInset = 48;

    SettingsGroup(const QString& title, const QList<QWidget*>& rows, QWidget* trailing = nullptr,
                  QWidget* parent = nullptr);

    CardSurface* box() const { return box_; }
    // Replaces the rows (for lists that change).
    void setRows(const QList<QWidget*>& rows);

private:
    CardSurface* box_ = nullptr;
};

// One row: leading widget, title (14) with an optional detail (12, secondary) taking the width
// between, trailing widget; inset 16 left and right, 12 top and bottom. The trailing widget
// carries the title as its accessible name.
class RowContent : public QWidget {
    Q_OBJECT

public:
    RowContent(QWidget* leading, const QString& title, const QString& detail = {},
               QWidget* trailing = nullptr, QWidget* parent = nullptr);

    TextLabel* titleLabel() const { return title_; }
    TextLabel* detailLabel() const { return detail_; }  // null without a detail

private:
    TextLabel* title_ = nullptr;
    TextLabel* detail_ = nullptr;
};

// A whole row that acts as one plain button: a `RowContent` led by the symbol, with the arrow
// mark "›" at its end. A press anywhere in the row runs `action` (the `clicked` signal).
class ClickRow : public QAbstractButton {
    Q_OBJECT

public:
    ClickRow(Symbol symbol, const QString& title, const QString& detail,
             std::function<void()> action, QWidget* parent = nullptr);
    // The same led by any widget (a `StatusDot`, say) in place of the symbol.
    ClickRow(QWidget* leading, const QString& title, const QString& detail,
             std::function<void()> action, QWidget* parent = nullptr);

    RowContent* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RowContent* content_ = nullptr;
};

// A clickable row, ready to be one of a `SettingsGroup`'s rows.
ClickRow* clickRow(Symbol symbol, const QString& title, const QString& detail,
                   std::function<void()> action);

// A coloured dot `size` pixels across with 4 pixels of space left and right (the rows pass 10).
class StatusDot : public ColorDot {
    Q_OBJECT

public:
    explicit StatusDot(DynamicColor color, int size = 10, QWidget* parent = nullptr);
};

// A symbol, 16 pixels, centred in 18 × 18, in the foreground colour of its surroundings.
class RowIcon : public QWidget {
    Q_OBJECT

public:
    static constexpr int frame = 18;
    static constexpr int glyph = 16;

    explicit RowIcon(Symbol symbol, QWidget* parent = nullptr);

    Symbol symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
};

// A rounded card (radius 12) around free content, inset 22 left and right, 18 top and bottom.
class CardBox : public CardSurface {
    Q_OBJECT

public:
    explicit CardBox(QWidget* content, QWidget* parent = nullptr);
};

// A 10-pixel dot (6 pixels down) beside a title (15 medium) and an optional detail (13,
// secondary): a status summary.
class StatusLine : public QWidget {
    Q_OBJECT

public:
    StatusLine(DynamicColor color, const QString& title, const QString& detail = {},
               QWidget* parent = nullptr);
};

// A 4-pixel bar, rounded 2, in a colour, as tall as its place: the accent of a band or a strip.
class AccentBar : public QWidget {
    Q_OBJECT

public:
    explicit AccentBar(DynamicColor color, QWidget* parent = nullptr);
    void setColor(DynamicColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DynamicColor color_;
};

// A 4-pixel coloured bar as tall as the band beside a large title (20 bold) and an optional
// detail (13, secondary): a verdict.
class Band : public QWidget {
    Q_OBJECT

public:
    Band(DynamicColor color, const QString& title, const QString& detail = {},
         QWidget* parent = nullptr);
};

}  // namespace tavremul::ui
