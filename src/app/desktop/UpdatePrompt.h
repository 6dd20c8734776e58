#pragma once

// What the user sees of the update check. At launch the check runs quietly and speaks only when
// a newer release exists; from the version window it also says when there is nothing new. A
// newer release opens the update dialog, which downloads, verifies and hands the package to the
// desktop's package installer, or sends the user to the download page (https only). The network,
// the hashing and gpgv run on a worker; the GUI thread never waits for them.

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "support/UpdateCheck.h"
#include "ui/ModalDialog.h"

class QLabel;

namespace tavremul::ui {
class DialogButton;
}

namespace tavremul::app {

namespace UpdatePrompt {

// How the prompt reaches the desktop; tests replace it.
struct Desktop {
    // Hands a verified package to the desktop's package installer; false when nothing took it.
    std::function<bool(const QString& package)> openPackage;
    // Opens an https page in the default browser.
    std::function<void(const QString& address)> openPage;
    // The modal "up to date" alert.
    std::function<void(const QString& title, const QString& body)> alert;
    // The modal alert of a failed check, with Retry and Close; true when Retry was chosen.
    std::function<bool(const QString& title, const QString& body)> failed;
};

// Starts the check on a worker and returns at once; GUI thread. A newer release opens the
// dialog; otherwise `manual` shows the up-to-date alert, or, when the check failed, an alert that
// says so and why with Retry (which checks again); a launch check says nothing.
void check(bool manual);

// Opens the update dialog for what the update check holds; GUI thread.
QWidget* show();

// Tests only: the update check and the desktop used (nullptr / nullopt: the real ones).
void setForTesting(UpdateCheck* updates, std::optional<Desktop> desktop);

}  // namespace UpdatePrompt

// The content of the update dialog: heading, prompt, a status line, "Later" (Escape) and the
// main button (Return): download and install when the package can be installed, else open the
// download page. While the download runs the main button is disabled; a failure shows its
// reason in the status line, opens the download page and enables the button again. Closing the
// dialog does not stop a download that runs.
class UpdateDialogView : public QWidget {
    Q_OBJECT

public:
    UpdateDialogView(const QString& heading, const QString& prompt,
                     ui::ModalDialog::CloseFunction close, QWidget* parent = nullptr);

    QString status() const;
    bool working() const { return working_; }
    ui::DialogButton* mainButton() const { return main_; }
    ui::DialogButton* laterButton() const { return later_; }

private:
    void activate();
    void setWorking(bool working);

    ui::ModalDialog::CloseFunction close_;
    QLabel* status_ = nullptr;
    ui::DialogButton* later_ = nullptr;
    ui::DialogButton* main_ = nullptr;
    bool working_ = false;
};

}  // namespace tavremul::app
