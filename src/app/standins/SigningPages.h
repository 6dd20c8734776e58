#pragma once

// STAND-INS until the signing pages are built (src/pages): the PIN window opens as a
// placeholder, and the file chooser of the sign pages chooses nothing. Only what the shortcuts
// and the tray menu call.

#include <QString>
#include <functional>

#include "app/AppModel.h"
#include "foundation/Localization.h"
#include "smartcard/PinSession.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"

namespace tavremul::app {

// The PIN window, 420 wide, titled "win_pin_title"; when it closes the model's PIN revision is
// raised and `then` learns whether the session now holds a PIN. (A placeholder window yet.)
inline void askForPIN(std::function<void(bool)> then) {
    const auto text = [](const char* key) { return QString::fromStdString(localizedFormat(key)); };
    ui::ModalDialog::show(
        text("win_pin_title"), 420,
        [text](const ui::ModalDialog::CloseFunction& close) {
            return new ui::DialogBody(text("win_pin_title"), text("app_window_placeholder"),
                                      nullptr,
                                      {new ui::DefaultCancelButton(text("win_close"), close)});
        },
        [then] {
            AppModel::shared().raisePinRevision();
            if (!then) return;
            PinSession::Value session = PinSession::current();
            const bool held = !session.pin.empty();
            std::fill(session.pin.begin(), session.pin.end(), '\0');
            then(held);
        });
}

namespace SignModel {
// Lets the user choose files for the PDF (true) or the any-file sign page and shows that page.
// (Nothing to choose yet.)
inline void choose(bool /*pdf*/) {}
}  // namespace SignModel

}  // namespace tavremul::app
