#pragma once

// The PIN field of the hash-signing consent. The PIN never becomes a QString and never moves:
// keys, pasted text and committed input-method text go straight into a `PinBuffer`, whose room
// is taken once and whose bytes are overwritten whenever they are cleared or dropped; the line
// edit underneath only holds as many placeholder characters as the PIN has, shown masked.
// Nothing can be copied or dragged out of it; its accessible text is the field's name, never
// the PIN.

#include <QLineEdit>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavremul::app {

class PinBuffer {
public:
    // The most bytes a PIN may take (far above any card's PIN length).
    static constexpr std::size_t capacity = 255;

    PinBuffer();
    ~PinBuffer();
    PinBuffer(const PinBuffer&) = delete;
    PinBuffer& operator=(const PinBuffer&) = delete;

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    // Characters (code points), as the field shows them.
    int characterCount() const;
    // Appends UTF-8 text; false, and nothing appended, when it would not fit.
    bool append(std::string_view utf8);
    void removeLast();
    // Overwrites every byte and empties it.
    void clear();

private:
    std::string text_;
};

class ConsentPinField : public QLineEdit {
    Q_OBJECT

public:
    explicit ConsentPinField(QWidget* parent = nullptr);

    const PinBuffer& pin() const { return pin_; }
    // Hands the PIN over into `out` (whose room is taken before, so that no copy is left
    // behind) and wipes the field.
    void takePin(std::string& out);
    void clearPin();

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
    void refresh();
    void appendText(const QString& typed);

    PinBuffer pin_;
};

}  // namespace tavremul::app
