#include "app/window/Alert.h"

#include <QLabel>
#include <QMessageBox>

namespace tavremul::app::Alert {

namespace {

Hook& alertHook() {
    static Hook h;
    return h;
}

}  // namespace

void show(const QString& message, const QString& informative, Kind kind) {
    if (alertHook()) {
        alertHook()(message, informative);
        return;
    }
    QMessageBox alert;
    alert.setIcon(kind == Kind::warning ? QMessageBox::Warning : QMessageBox::Information);
    alert.setWindowTitle(QStringLiteral("Tavremul"));
    alert.setTextFormat(Qt::PlainText);
    alert.setText(message);
    alert.setInformativeText(informative);
    alert.setStandardButtons(QMessageBox::Ok);
    alert.setWindowModality(Qt::ApplicationModal);
    // An error text may come from outside: both lines stay plain text.
    if (auto* label = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    alert.exec();
}

void setHookForTesting(Hook h) {
    alertHook() = std::move(h);
}

}  // namespace tavremul::app::Alert
