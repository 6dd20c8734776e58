#pragma once

// The one-line question some tools ask before they run (pages per part, a watermark text, ...):
// a small floating dialog with a heading, a prompt, one text field filled with a suggested value,
// and Cancel and OK. It decides nothing about the meaning of the text: trimming, parsing and
// validation are the caller's.

#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/Buttons.h"

namespace tavremul::tools {

// The answer a question's view writes and its close handler reads; it outlives the view.
struct TextAnswer {
    std::optional<QString> value;
};

// The content of the question: heading, prompt, the field (focused when first shown), then
// Cancel (Escape) and OK (Return, also while typing in the field). OK stores the text exactly
// as typed, possibly empty, and closes; Cancel only closes.
class TextQuestionView : public QWidget {
    Q_OBJECT

public:
    TextQuestionView(const QString& heading, const QString& prompt,
                     std::shared_ptr<TextAnswer> answer, std::function<void()> close,
                     const QString& text, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    ui::DialogButton* okButton() const { return ok_; }
    ui::DialogButton* cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void confirm();

    std::shared_ptr<TextAnswer> answer_;
    std::function<void()> close_;
    QLineEdit* field_ = nullptr;
    ui::DialogButton* ok_ = nullptr;
    ui::DialogButton* cancel_ = nullptr;
};

// Asks in a floating dialog 420 pixels wide, titled `title`, not modal, and returns at once.
// `completion` runs exactly once on the GUI thread when the dialog closes: with the typed text
// after OK or Return, with nothing after Cancel, Escape or the window's close button. Returns the
// dialog's window (it deletes itself after closing). GUI thread.
QWidget* askText(const QString& title, const QString& prompt, const QString& initial,
                 std::function<void(std::optional<QString>)> completion);

}  // namespace tavremul::tools
