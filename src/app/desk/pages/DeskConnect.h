#pragma once

// Linking this computer to the user's account on one desk source through the browser: a small
// dialog starts a device-link attempt at once, opens the source's approval page in the browser
// and shows the match code and one status line while the user approves there. On approval the
// hub records the account and the dialog closes by itself; on rejection, expiry or an error the
// dialog keeps the reason and offers a retry. Closing the dialog ends the attempt.
//
// DeskConnectRun is the model of one dialog's attempts (GUI thread); the link itself runs on a
// worker (DeskLink blocks on the network and between polls) and every outcome comes back to the
// GUI thread, where an outcome of an abandoned attempt is dropped.

#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desk/client/DeskLink.h"
#include "desk/model/DeskSource.h"

class QLabel;

namespace tavremul {

class DeskManager;

namespace ui {
class DialogButton;
}

class DeskConnectRun : public QObject {
    Q_OBJECT

public:
    // The match code before one is known, and after an attempt ended without approval.
    static const QString noCodeYet;  // "··"
    static const QString noCode;     // "—"

    struct Environment {
        DeskManager* hub = nullptr;                             // the shared hub when null
        std::function<void(const std::string&)> openAddress;    // the browser
        DeskLink::Time linkTime;                                // the link's clock and pauses
        std::function<void(std::function<void()>)> background;  // runs blocking work
        std::function<void(std::function<void()>)> toGui;       // back to the GUI thread
    };
    static Environment productEnvironment();

    explicit DeskConnectRun(DeskSource source, Environment environment = productEnvironment(),
                            QObject* parent = nullptr);
    // Cancels the attempt under way.
    ~DeskConnectRun() override;

    DeskSource source() const { return source_; }
    const QString& number() const { return number_; }
    const QString& status() const { return status_; }
    const std::optional<std::string>& approveURL() const { return approveURL_; }
    bool finished() const { return finished_; }
    // Whether an attempt is under way (started and not yet ended).
    bool running() const { return running_; }

    // How the run closes its dialog after approval.
    std::function<void()> close;

    // Starts a new attempt, abandoning the one under way; returns at once.
    void start();
    // Abandons the attempt under way: no outcome of it changes anything any more.
    void cancel();
    // Opens the approval address again.
    void openApprovalPage() const;

Q_SIGNALS:
    void changed();

private:
    void started(std::uint64_t attempt, const LinkStartResponse& response);
    void ended(std::uint64_t attempt, const LinkStatus& status);
    void failed(std::uint64_t attempt, const std::exception_ptr& error);
    void finish(const QString& text);
    DeskManager& hub() const;

    const DeskSource source_;
    Environment environment_;
    QString number_ = noCodeYet;
    QString status_;
    std::optional<std::string> approveURL_;
    bool finished_ = false;
    bool running_ = false;
    std::uint64_t attempt_ = 0;
    std::shared_ptr<DeskLink> link_;
};

// The dialog's content over a run: heading, prompt, the code, the status line; buttons cancel
// (Escape), retry (after a failure) and open in browser (Return, while waiting).
class DeskConnectView : public QWidget {
    Q_OBJECT

public:
    DeskConnectView(DeskConnectRun* run, std::function<void()> close, QWidget* parent = nullptr);

    DeskConnectRun* run() const { return run_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showRun();

    DeskConnectRun* run_;
    std::function<void()> close_;
    QLabel* number_;
    QLabel* status_;
    ui::DialogButton* retry_;
    ui::DialogButton* openBrowser_;
    bool shown_ = false;
};

namespace DeskConnectWindow {

// Opens the dialog for `source` (440 wide, titled with the source's name) over a new run; when
// the dialog closes, however, the run is cancelled and then `onClose` runs. Returns the window.
QWidget* show(DeskSource source, std::function<void()> onClose,
              DeskConnectRun::Environment environment = DeskConnectRun::productEnvironment());

}  // namespace DeskConnectWindow

}  // namespace tavremul
