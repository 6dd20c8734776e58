#include "app/tools/page/TextQuestion.h"

#include <QShortcut>
#include <QVBoxLayout>

#include "app/tools/page/PageTexts.h"
#include "ui/ModalDialog.h"

namespace tavremul::tools {

TextQuestionView::TextQuestionView(const QString& heading, const QString& prompt,
                                   std::shared_ptr<TextAnswer> answer, std::function<void()> close,
                                   const QString& text, QWidget* parent)
    : QWidget(parent), answer_(std::move(answer)), close_(std::move(close)) {
    field_ = new QLineEdit(text);
    field_->setAccessibleName(prompt);
    field_->setClearButtonEnabled(false);
    // Return in the field (and anywhere else in the window) confirms; Escape cancels.
    connect(field_, &QLineEdit::returnPressed, this, [this] { confirm(); });
    cancel_ = new ui::DialogButton(toolText("win_cancel"), [this] {
        if (close_) close_();
    });
    ok_ = new ui::DialogButton(toolText("win_ok"), [this] { confirm(); });
    ok_->setProminent(true);
    new ui::EscapeKey(
        [this] {
            if (close_) close_();
        },
        cancel_);
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), ok_);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { confirm(); });
    }
    auto* body = new ui::DialogBody(heading, prompt, field_, {cancel_, ok_}, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body);
}

void TextQuestionView::confirm() {
    // A second confirmation (Return pressed twice before the window went) changes nothing.
    if (!answer_->value) answer_->value = field_->text();
    if (close_) close_();
}

void TextQuestionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    field_->setFocus(Qt::OtherFocusReason);
    field_->selectAll();
}

QWidget* askText(const QString& title, const QString& prompt, const QString& initial,
                 std::function<void(std::optional<QString>)> completion) {
    auto answer = std::make_shared<TextAnswer>();
    return ui::ModalDialog::show(
        title, 420,
        [&](ui::ModalDialog::CloseFunction close) -> QWidget* {
            return new TextQuestionView(title, prompt, answer, std::move(close), initial);
        },
        [answer, completion = std::move(completion)] {
            if (completion) completion(answer->value);
        });
}

}  // namespace tavremul::tools
