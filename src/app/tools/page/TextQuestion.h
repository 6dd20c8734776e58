#pragma once

// The one-line question some tools ask before they run (pages per part, a watermark text, ...):
// a small floating dialog with a heading, a prompt, one text field filled with a suggested value,
// and Cancel and OK. It decides nothing about the meaning of the text: trimming, parsing and
// validation are the caller's.

#include <QButtonGroup>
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

// What the questions share: heading, prompt, their content, then Cancel (Escape) and OK
// (Return anywhere in the window); Cancel only closes, OK runs the question's confirmation.
class QuestionView : public QWidget {
    Q_OBJECT

public:
    ui::DialogButton* okButton() const { return ok_; }
    ui::DialogButton* cancelButton() const { return cancel_; }

protected:
    QuestionView(std::function<void()> close, QWidget* parent);
    // Lays out the body around `content`; `confirm` stores the answer, then `closeNow` closes.
    void build(const QString& heading, const QString& prompt, QWidget* content,
               std::function<void()> confirm);
    void closeNow() {
        if (close_) close_();
    }

private:
    std::function<void()> close_;
    ui::DialogButton* ok_ = nullptr;
    ui::DialogButton* cancel_ = nullptr;
};

// The one-line question: the field is focused when first shown; OK (also Return while typing in
// the field) stores the text exactly as typed, possibly empty, and closes.
class TextQuestionView : public QuestionView {
    Q_OBJECT

public:
    TextQuestionView(const QString& heading, const QString& prompt,
                     std::shared_ptr<TextAnswer> answer, std::function<void()> close,
                     const QString& text, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void confirm();

    std::shared_ptr<TextAnswer> answer_;
    QLineEdit* field_ = nullptr;
};

// The question with a fixed set of answers (the format an image tool writes): one radio button
// per choice in a group named by the prompt (arrow keys move the choice), the `initial` one
// chosen and focused when first shown. OK stores the chosen index and closes.
class ChoiceQuestionView : public QuestionView {
    Q_OBJECT

public:
    ChoiceQuestionView(const QString& heading, const QString& prompt, const QStringList& choices,
                       int initial, std::shared_ptr<std::optional<int>> answer,
                       std::function<void()> close, QWidget* parent = nullptr);

    QButtonGroup* choices() const { return group_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void confirm();

    std::shared_ptr<std::optional<int>> answer_;
    QButtonGroup* group_ = nullptr;
};

// As askText, with `choices` instead of a field: `completion` gets the chosen index after OK.
QWidget* askChoice(const QString& title, const QString& prompt, const QStringList& choices,
                   int initial, std::function<void(std::optional<int>)> completion);

// Asks in a floating dialog 420 pixels wide, titled `title`, not modal, and returns at once.
// `completion` runs exactly once on the GUI thread when the dialog closes: with the typed text
// after OK or Return, with nothing after Cancel, Escape or the window's close button. Returns the
// dialog's window (it deletes itself after closing). GUI thread.
QWidget* askText(const QString& title, const QString& prompt, const QString& initial,
                 std::function<void(std::optional<QString>)> completion);

}  // namespace tavremul::tools
