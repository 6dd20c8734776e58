#pragma once

// The application's simple alert: a warning (or a notice) with one OK button, shown
// application-modal and waited for, as the settings page needs after a failed switch. Tests
// route alerts to a hook.

#include <QString>
#include <functional>

namespace tavremul::app::Alert {

enum class Kind { warning, information };

// Shows `message` with `informative` below it (both plain text) and returns when the user has
// closed it. GUI thread.
void show(const QString& message, const QString& informative, Kind kind = Kind::warning);

// Test seam: while a hook is set, alerts go to it instead of the screen (an empty function
// restores the screen).
using Hook = std::function<void(const QString& message, const QString& informative)>;
void setHookForTesting(Hook hook);

}  // namespace tavremul::app::Alert
