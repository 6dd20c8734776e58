#pragma once

// The vertical scroll view of pages and tool windows.

class QScrollArea;
class QWidget;

namespace tavremul::ui {

// A frameless, transparent vertical scroll view around `column`. The column takes the view's
// width and the height its (wrapping) contents need at that width; the thin scroll bar shows
// only when that is taller than the view. There is no horizontal scrolling.
QScrollArea* verticalScrollArea(QWidget* column);

// The same thin scroll bar for a scroll view of its own (the sidebar's).
void useThinScrollBar(QScrollArea* area);

}  // namespace tavremul::ui
