#include "app/window/Alert.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

namespace tavremul::app::Alert {

namespace {

Hook& alertHook() {
    static Hook h;
    return h;
}

QuestionHook& questionHook() {
    static QuestionHook h;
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

int ask(const QString& message, const QString& informative, const QStringList& answers) {
    const int last = static_cast<int>(answers.size()) - 1;
    if (questionHook()) return std::clamp(questionHook()(message, informative, answers), 0, last);
    QMessageBox box;
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Tavremul"));
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setInformativeText(informative);
    box.setWindowModality(Qt::ApplicationModal);
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    QList<QAbstractButton*> buttons;
    for (int i = 0; i <= last; ++i) {
        const auto role = i == last ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
        buttons << box.addButton(answers[i], role);
    }
    if (!buttons.isEmpty()) {
        box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
        box.setEscapeButton(buttons.back());
    }
    box.exec();
    const int index = static_cast<int>(buttons.indexOf(box.clickedButton()));
    return index < 0 ? last : index;
}

void setQuestionHookForTesting(QuestionHook h) {
    questionHook() = std::move(h);
}

void setHookForTesting(Hook h) {
    alertHook() = std::move(h);
}

}  // namespace tavremul::app::Alert
