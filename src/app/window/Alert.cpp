/*
 * Shows modal message boxes and waits for the user, unless a hook is set, which then receives the
 * texts and no box is made. Notices and questions have separate hooks, so replacing one leaves the
 * other on screen. A question's buttons carry their index as a property, which ask() reads back
 * from the clicked button.
 */
#include "app/window/Alert.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <memory>

namespace tavremul::app::Alert {

namespace {

// A function-local static is built on first use, so the hook is ready whatever the order in which
// other statics start.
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
    // The hook does not receive the kind, so a test cannot tell a warning from a notice here.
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

QMessageBox* makeQuestion(const QString& message, const QString& informative,
                          const QStringList& answers) {
    auto* box = new QMessageBox;
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Tavremul"));
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    box->setInformativeText(informative);
    box->setWindowModality(Qt::ApplicationModal);
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    QAbstractButton* first = nullptr;
    // With "Save", "Discard", "Cancel" the first is the default, the last has the reject role and
    // answers Escape. A single answer is both default and escape button.
    for (qsizetype i = 0; i < answers.size(); ++i) {
        const bool last = i == answers.size() - 1;
        QPushButton* button =
            box->addButton(answers[i], last ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        // Platforms may arrange buttons by role, so the index is stored on the button and does not
        // depend on its place in the box.
        button->setProperty("answer", static_cast<int>(i));
        if (!first) box->setDefaultButton(button);
        if (!first) first = button;
        if (last) box->setEscapeButton(button);
    }
    return box;
}

// Needs at least one answer: the last index is the upper bound of the clamp and the result for a
// closed box. With three answers, a hook returning 5 gives 2 and one returning -1 gives 0.
int ask(const QString& message, const QString& informative, const QStringList& answers) {
    const int last = static_cast<int>(answers.size()) - 1;
    if (questionHook()) return std::clamp(questionHook()(message, informative, answers), 0, last);
    const std::unique_ptr<QMessageBox> box(makeQuestion(message, informative, answers));
    box->exec();
    const QAbstractButton* clicked = box->clickedButton();
    return clicked ? clicked->property("answer").toInt() : last;
}

void setQuestionHookForTesting(QuestionHook h) {
    questionHook() = std::move(h);
}

void setHookForTesting(Hook h) {
    alertHook() = std::move(h);
}

}  // namespace tavremul::app::Alert
