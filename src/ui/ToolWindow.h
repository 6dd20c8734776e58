#pragma once

// Secondary windows kept one per id, their common layout, the boxes and rows of their bodies.

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/Appearance.h"
#include "ui/Shapes.h"

namespace tavremul::ui {

namespace ToolWindow {

// No tool window can be made lower than this, nor narrower than the width it was opened with.
inline constexpr int minimumHeight = 360;

using CloseFunction = std::function<void()>;
using ContentBuilder = std::function<QWidget*(CloseFunction close)>;

// Opens the window `id`, or brings the open one to the front unchanged (its title, size and
// content stay; `content` and `onClose` of the repeated call are never used). A new window is
// titled and closable, `width` × `height` pixels, resizable when asked (never below `width` ×
// 360), centred on the screen. `onClose` runs once when it has closed, after `id` is free again.
// Returns the window. GUI thread only.
QWidget* show(const QString& id, const QString& title, int width, int height, bool resizable,
              const ContentBuilder& content, std::function<void()> onClose = {});

// Retitles the window open under `id`; nothing when none is open.
void setTitle(const QString& id, const QString& title);

// The window open under `id`, or null.
QWidget* window(const QString& id);

}  // namespace ToolWindow

// The frame of a tool window: a header (title 22 bold, optional subtitle 13 secondary), the
// scrolling body holding `main`, a rule, and the buttons at the right.
class ToolWindowLayout : public QWidget {
    Q_OBJECT

public:
    ToolWindowLayout(const QString& title, const QString& subtitle, QWidget* main,
                     const QList<QWidget*>& buttons, QWidget* parent = nullptr);
};

// A box of rows (each padded 16 × 11) with rules between them that start 16 pixels in, under an
// optional title (13 semibold, secondary); 20 pixels of space below.
class BoxGroup : public QWidget {
    Q_OBJECT

public:
    static constexpr int bottomSpace = 20;

    BoxGroup(const QString& title, const QList<QWidget*>& rows, QWidget* parent = nullptr);

    CardSurface* box() const { return box_; }
    // Replaces the rows (for lists that change).
    void setRows(const QList<QWidget*>& rows);
    // The space below the box (a following `BoxNote` takes 12 of it).
    void setBottomSpace(int pixels);

private:
    CardSurface* box_ = nullptr;
};

// A small note (12, secondary) under a box: it sits 8 pixels below a `BoxGroup` it follows.
class BoxNote : public QWidget {
    Q_OBJECT

public:
    explicit BoxNote(const QString& text, QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
};

// The rows of a `BoxGroup`.
// A 9-pixel dot beside a title (14) and an optional selectable detail (12, secondary).
QWidget* boxStatus(DynamicColor color, const QString& title, const QString& detail = {});
// A title with an optional detail, and a trailing widget (may be null) 16 pixels after them.
QWidget* boxRow(const QString& title, const QString& detail, QWidget* trailing);
// A label (13, secondary) in 158 pixels, then its selectable value (13).
QWidget* boxInfo(const QString& label, const QString& value);
// A label as in `boxInfo`, then `shown` (or the address itself) as a link that opens the address
// through `openAddress`.
QWidget* boxLink(const QString& label, const QString& address, const QString& shown = {});

}  // namespace tavremul::ui
