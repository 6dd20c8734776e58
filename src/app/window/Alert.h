#pragma once

// The application's simple alert: a warning (or a notice) with one OK button, shown
// application-modal and waited for, as the settings page needs after a failed switch. Tests
// route alerts to a hook.

#include <QString>
#include <QStringList>
#include <functional>

class QMessageBox;

namespace tavremul::app::Alert {

enum class Kind { warning, information };

// Shows `message` with `informative` below it (both plain text) and returns when the user has
// closed it. GUI thread.
void show(const QString& message, const QString& informative, Kind kind = Kind::warning);

// A question with its answers as buttons (the first is the default, the last closes it as a
// cancel); returns the index of the answer, or the last index when the box was closed. Waited
// for, application-modal. GUI thread.
int ask(const QString& message, const QString& informative, const QStringList& answers);
// The box ask() shows, not yet shown (for pictures of it); the caller owns it.
QMessageBox* makeQuestion(const QString& message, const QString& informative,
                          const QStringList& answers);

// Test seam: while a hook is set, alerts go to it instead of the screen (an empty function
// restores the screen).
using Hook = std::function<void(const QString& message, const QString& informative)>;
void setHookForTesting(Hook hook);
// The same for questions: the hook answers instead of the user.
using QuestionHook = std::function<int(const QString& message, const QString& informative,
                                       const QStringList& answers)>;
void setQuestionHookForTesting(QuestionHook hook);

}  // namespace tavremul::app::Alert
