/*
 * The top-level window around the main view. The menu bar is made at once, the content on the
 * first show, and later shows reuse it. Show and hide events become the appeared and disappeared
 * signals that the view listens to, with minimising and restoring filtered out. Closing stores the
 * geometry that restoreFrame() reads back.
 */
#include "app/shell/MainWindowFrame.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/desktop/TrayNotice.h"
#include "app/shell/AppCommands.h"
#include "app/shell/MainWindowView.h"
#include "app/window/MainWindow.h"
#include "ui/Accessibility.h"
#include "ui/HostWindow.h"

namespace tavremul::app {

MainWindowFrame::MainWindowFrame(AppModel& model, CardMonitorBridge& monitor, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), monitor_(monitor) {
    setObjectName(QString::fromLatin1(MainWindow::id));
    ui::setAccessibleRole(this, QAccessible::Window);
    setWindowTitle(QStringLiteral("Tavremul"));
    setMinimumSize(MainWindow::minimumSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    menuBar_ = new QMenuBar(this);
    // Set as the layout's menu bar and not as an item, so setContent() can swap the content
    // without touching it.
    layout->setMenuBar(menuBar_);
    AppCommands::fillMenuBar(*menuBar_, model_);
    // Fills the same menu bar again so that its texts follow the language.
    connect(&model_, &AppModel::languageRevisionChanged, this,
            [this] { AppCommands::fillMenuBar(*menuBar_, model_); });
}

MainWindowView* MainWindowFrame::view() const {
    // Null before the first show, and also when setContent() was given some other kind of widget.
    return qobject_cast<MainWindowView*>(content_);
}

// The content must not be null; the frame becomes its parent and so its owner.
void MainWindowFrame::setContent(QWidget* content) {
    if (content_) {
        layout()->removeWidget(content_);
        // Deleted from the event loop, since the old content may still be handling the event that
        // led here.
        content_->deleteLater();
    }
    content_ = content;
    content_->setParent(this);
    layout()->addWidget(content_);
}

void MainWindowFrame::open() {
    ui::showAndActivate(this);
}

void MainWindowFrame::restoreFrame(const UserDefaults& defaults) {
    const QByteArray saved =
        defaults.value(QString::fromLatin1(UserDefaults::mainWindowFrameKey)).toByteArray();
    // restoreGeometry() returns false for data it cannot read, which then falls through to the
    // default size and place.
    if (!saved.isEmpty() && restoreGeometry(saved)) return;
    resize(MainWindow::defaultSize);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // Used only to work out the top left corner that centres the window in the area left free
        // by panels.
        QRect frame(QPoint(0, 0), MainWindow::defaultSize);
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void MainWindowFrame::saveFrame(UserDefaults defaults) const {
    defaults.set(QString::fromLatin1(UserDefaults::mainWindowFrameKey), saveGeometry());
}

void MainWindowFrame::showEvent(QShowEvent* event) {
    // The content is built when the window first comes on screen: a background start never
    // pays for it.
    if (!content_) {
        auto* view = new MainWindowView(model_, monitor_);
        // Connected before appeared() is emitted below, so that a new view hears of its first
        // showing too.
        connect(this, &MainWindowFrame::appeared, view, &MainWindowView::windowAppeared);
        connect(this, &MainWindowFrame::disappeared, view, &MainWindowView::windowDisappeared);
        setContent(view);
    }
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, so the view gets no second appeared()
    // without a disappeared() in between.
    if (event->spontaneous()) return;  // restored from the minimised state
    MainWindow::setWindow(this);
    Q_EMIT appeared();
}

void MainWindowFrame::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;  // minimised
    Q_EMIT disappeared();
}

void MainWindowFrame::closeEvent(QCloseEvent* event) {
    // The geometry is taken while the window is still on screen; hiding, and with it
    // disappeared(), follows after this handler returns.
    saveFrame();
    event->accept();  // hidden, not destroyed
    TrayNotice::afterWindowClosed();
}

}  // namespace tavremul::app
