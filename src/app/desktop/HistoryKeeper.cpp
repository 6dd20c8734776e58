/*
 * Turns a failing save of the signing history into one notification and repeated attempts to save.
 * start() adds an observer that hands review() to the GUI thread; review() reads the current save
 * error, tells the person if needed, and starts or stops the retry timer. The retries themselves
 * run on a pool thread.
 */
#include "app/desktop/HistoryKeeper.h"

#include <QThreadPool>
#include <QTimer>

#include <system_error>

#include "app/desktop/SystemNotification.h"
#include "app/model/GuiThread.h"
#include "foundation/ErrorText.h"
#include "foundation/Localization.h"
#include "records/SigningHistory.h"

namespace tavremul::app::HistoryKeeper {

namespace {

struct KeeperState {
    QTimer* retry = nullptr;
    // Set with the first notice and cleared once no save error is left, so failing retries stay
    // quiet.
    bool told = false;
};

KeeperState& keeper() {
    static KeeperState state;
    return state;
}

// The cause within the notice's parentheses: a system error's cause alone (a full disk), any
// other failure in the words of errorText.
std::string causeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return systemErrorText(e.code());
    } catch (...) {
        return errorText(std::current_exception());
    }
}

// GUI thread: after every change of the history.
void review() {
    KeeperState& state = keeper();
    if (!SigningHistory::saveError()) {
        state.told = false;
        if (state.retry) state.retry->stop();
        return;
    }
    if (!state.told) {
        state.told = true;
        const Notice notice = currentNotice();
        SystemNotification::show(notice.title, notice.body);
    }
    // Starting a running timer would restart its interval, so frequent changes could keep pushing
    // the retry away.
    if (state.retry && !state.retry->isActive()) state.retry->start();
}

}  // namespace

Notice currentNotice() {
    const std::exception_ptr error = SigningHistory::saveError();
    if (!error) return {};
    return {localizedFormat("history_save_failed_title"),
            localizedFormat("history_save_failed_body", causeOf(error))};
}

void start(std::chrono::milliseconds retryEvery) {
    KeeperState& state = keeper();
    // A second call does nothing, even with another interval.
    if (state.retry) return;
    state.retry = new QTimer();
    state.retry->setInterval(static_cast<int>(retryEvery.count()));
    QObject::connect(state.retry, &QTimer::timeout, [] {
        QThreadPool::globalInstance()->start([] { SigningHistory::retrySave(); });
    });
    SigningHistory::addObserver([] { postToGuiThread(review); });
    // Catches a failure that already stood before the observer was added.
    review();
}

}  // namespace tavremul::app::HistoryKeeper
