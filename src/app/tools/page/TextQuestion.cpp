#include "app/tools/page/TextQuestion.h"

#include <QRadioButton>
#include <QVBoxLayout>

#include "app/tools/page/PageTexts.h"
#include "ui/Accessibility.h"
#include "ui/ModalDialog.h"

namespace tavremul::tools {

QuestionView::QuestionView(std::function<void()> close, QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {}

void QuestionView::build(const QString& heading, const QString& prompt, QWidget* content,
                         std::function<void()> confirm) {
    cancel_ = new ui::DialogButton(toolText("win_cancel"), [this] { closeNow(); });
    ok_ = new ui::DialogButton(toolText("win_ok"), confirm);
    ok_->setProminent(true);
    new ui::EscapeKey([this] { closeNow(); }, cancel_);
    new ui::ReturnKey(confirm, ok_);
    auto* body = new ui::DialogBody(heading, prompt, content, {cancel_, ok_}, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body);
}

TextQuestionView::TextQuestionView(const QString& heading, const QString& prompt,
                                   std::shared_ptr<TextAnswer> answer, std::function<void()> close,
                                   const QString& text, QWidget* parent)
    : QuestionView(std::move(close), parent), answer_(std::move(answer)) {
    field_ = new QLineEdit(text);
    field_->setAccessibleName(prompt);
    field_->setClearButtonEnabled(false);
    // Return in the field (and anywhere else in the window) confirms; Escape cancels.
    connect(field_, &QLineEdit::returnPressed, this, [this] { confirm(); });
    build(heading, prompt, field_, [this] { confirm(); });
}

void TextQuestionView::confirm() {
    // A second confirmation (Return pressed twice before the window went) changes nothing.
    if (!answer_->value) answer_->value = field_->text();
    closeNow();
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

ChoiceQuestionView::ChoiceQuestionView(const QString& heading, const QString& prompt,
                                       const QStringList& choices, int initial,
                                       std::shared_ptr<std::optional<int>> answer,
                                       std::function<void()> close, QWidget* parent)
    : QuestionView(std::move(close), parent), answer_(std::move(answer)) {
    auto* options = new QWidget;
    ui::setAccessibleRole(options, QAccessible::Grouping);
    options->setAccessibleName(prompt);
    auto* column = new QVBoxLayout(options);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    group_ = new QButtonGroup(this);
    for (int i = 0; i < choices.size(); ++i) {
        auto* option = new QRadioButton(choices[i]);
        option->setChecked(i == initial);
        group_->addButton(option, i);
        column->addWidget(option);
    }
    build(heading, prompt, options, [this] { confirm(); });
}

void ChoiceQuestionView::confirm() {
    if (!*answer_ && group_->checkedId() >= 0) *answer_ = group_->checkedId();
    closeNow();
}

void ChoiceQuestionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (QAbstractButton* chosen = group_->checkedButton()) chosen->setFocus(Qt::OtherFocusReason);
}

QWidget* askChoice(const QString& title, const QString& prompt, const QStringList& choices,
                   int initial, std::function<void(std::optional<int>)> completion) {
    auto answer = std::make_shared<std::optional<int>>();
    return ui::ModalDialog::show(
        title, 420,
        [&](ui::ModalDialog::CloseFunction close) -> QWidget* {
            return new ChoiceQuestionView(title, prompt, choices, initial, answer,
                                          std::move(close));
        },
        [answer, completion = std::move(completion)] {
            if (completion) completion(*answer);
        });
}

}  // namespace tavremul::tools
