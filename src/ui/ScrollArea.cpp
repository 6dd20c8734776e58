#include "ui/ScrollArea.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

namespace tavremul::ui {

namespace {

// Holds the column. Its height follows its width alone: the minimum height of wrapping text
// measured at some narrow width would otherwise make the view scroll with nothing to scroll.
class ScrollColumn : public QWidget {
public:
    explicit ScrollColumn(QWidget* column) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(column);
        setAutoFillBackground(false);
    }

    QSize minimumSizeHint() const override { return QSize(0, 0); }

protected:
    // The column's layout has just been brought up to date (its contents changed). The scroll
    // view sizes the column only on its own layout requests, which a change deep inside the
    // column never sends it: left alone it would keep the column at its previous height, and a
    // message that grew by some lines would squeeze what stands below it. So the view is asked
    // at once, while the column's new height is known (a posted request can be merged away).
    bool event(QEvent* e) override {
        const bool handled = QWidget::event(e);
        if (e->type() == QEvent::LayoutRequest) {
            for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(w)) {
                    QEvent request(QEvent::LayoutRequest);
                    QCoreApplication::sendEvent(area, &request);
                    break;
                }
            }
        }
        return handled;
    }
};

// A thin handle in a neutral grey that reads on light and dark backgrounds alike.
constexpr const char* scrollBarStyle =
    "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
    "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 140); border-radius: 3px;"
    "  min-height: 32px; margin: 2px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }";

}  // namespace

QScrollArea* verticalScrollArea(QWidget* column) {
    auto* area = new QScrollArea;
    // Not a tab stop of its own (it could show no focus): the keys reach what is inside.
    area->setFocusPolicy(Qt::NoFocus);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    useThinScrollBar(area);
    area->viewport()->setAutoFillBackground(false);
    area->setWidget(new ScrollColumn(column));
    return area;
}

void useThinScrollBar(QScrollArea* area) {
    area->verticalScrollBar()->setStyleSheet(QLatin1String(scrollBarStyle));
}

}  // namespace tavremul::ui
