#include "app/shell/TrayItem.h"

#include <QCoreApplication>
#include <QCursor>
#include <QPainter>
#include <QSvgRenderer>

#include "app/MainWindow.h"
#include "foundation/Localization.h"

namespace tavremul::app {

namespace {

QString text(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

}  // namespace

TrayItem::TrayItem(AppModel& model, CardMonitorBridge& monitor, QObject* parent)
    : QObject(parent), model_(model), monitor_(monitor) {
    tray_.setIcon(icon());
    tray_.setContextMenu(&menu_);
    connect(&menu_, &QMenu::aboutToShow, this, &TrayItem::refresh);
    connect(&monitor_, &CardMonitorBridge::polled, this,
            [this] { tray_.setToolTip(tooltip(monitor_.statusLine())); });
    connect(&model_, &AppModel::languageRevisionChanged, this, &TrayItem::refresh);
    // A plain click opens the menu too, as the menu bar's item does.
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
    });
    refresh();
}

TrayItem::~TrayItem() {
    tray_.hide();
}

QIcon TrayItem::icon() {
    static const QIcon drawn = [] {
        QIcon icon;
        QSvgRenderer renderer(QStringLiteral(":/tavremul/images/MenuBarIcon.svg"));
        for (int size : {16, 22, 24, 32, 48, 64}) {
            QPixmap pixmap(size, size);
            pixmap.fill(Qt::transparent);
            if (renderer.isValid()) {
                QPainter painter(&pixmap);
                renderer.render(&painter);
            }
            icon.addPixmap(pixmap);
        }
        return icon;
    }();
    return drawn;
}

QString TrayItem::tooltip(const QString& statusLine) {
    QString status = statusLine;
    const qsizetype colon = status.indexOf(QLatin1Char(':'));
    if (colon >= 0) status = status.mid(colon + 1).trimmed();
    return QStringLiteral("Tavremul \u2014 ") + status;
}

void TrayItem::show() {
    tray_.show();
}

void TrayItem::refresh() {
    menu_.clear();
    menu_.addAction(text("tray_open"), this, [this] { openOn(Page::overview); });
    // Shown as it stands: "&" is no mnemonic here.
    QString line = monitor_.statusLine();
    line.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* status = menu_.addAction(line);
    status->setEnabled(false);
    menu_.addSeparator();
    QAction* quit = menu_.addAction(text("tray_quit"), qApp, &QCoreApplication::quit);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    tray_.setToolTip(tooltip(monitor_.statusLine()));
}

void TrayItem::openOn(Page page) {
    model_.setPage(page);
    if (const MainWindow::OpenAction& open = MainWindow::openAction())
        open(QString::fromLatin1(MainWindow::id));
}

}  // namespace tavremul::app
