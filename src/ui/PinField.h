#pragma once

// The one way the application takes a PIN from the keyboard. Every window that asks for a PIN
// (the PIN dialog, the consent alert of the local signing services) uses this field over a
// `SecretText` it owns, and follows the same rules:
//   - the PIN lives only in the SecretText: never in a QString, a log line, an accessible text
//     or a picture of the window; copies handed out by the card layer are wiped with
//     wipeString() (foundation/Wipe.h) once read;
//   - the window sets the field's placeholder and its accessible name to fixed texts (never
//     anything derived from the PIN);
//   - the PIN is trimmed of spaces and tabs (SecretText::trimmed()) when it is used, and the
//     field's SecretText is cleared as soon as the PIN has been handed on.

#include <QLineEdit>

#include "ui/SecretText.h"

namespace tavremul::ui {

// A password field whose PIN never becomes a QString: keys, pasted text and input-method text
// go straight into a SecretText, and the line edit underneath only ever holds as many
// placeholder characters as the PIN has, which it shows masked. Typing appends, Backspace
// removes the last character, and a selection (Ctrl+A) is replaced as a whole; the cursor stays
// at the end. Nothing can be copied or dragged out of it.
class PinField : public QLineEdit {
    Q_OBJECT

public:
    explicit PinField(SecretText& pin, QWidget* parent = nullptr);

    // Shows the length of the PIN again after it was changed from outside.
    void refresh();

Q_SIGNALS:
    void pinEdited();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    // Empties the PIN first when the whole field is selected.
    void replaceSelection();
    void appendText(const QString& text);

    SecretText& pin_;
};

}  // namespace tavremul::ui
