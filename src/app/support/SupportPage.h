#pragma once

// The support page: whether support tickets can be used here and, once the account on the
// product's own desk source is linked, the new-ticket form, the list of the user's tickets and a
// card with the opened ticket. Everything it shows comes from the support state and the desk hub;
// it redraws when either changes. The form's widgets stay while the page is linked, so typing is
// never interrupted; only the list, the card and the result strip are made anew when they change.
// Texts from the desk service are shown as plain text.

#include <QWidget>
#include <memory>

#include "app/desk/manager/DeskManager.h"
#include "app/support/SupportState.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QVBoxLayout;

namespace tavremul::ui {
class DialogButton;
class SettingsGroup;
class TextLabel;
}  // namespace tavremul::ui

namespace tavremul::app {

class SupportPage : public QWidget {
    Q_OBJECT

public:
    // What the page offers: nothing but the web site (no valid product desk source), the link
    // button and the web site (not linked), the form and the list (linked).
    enum class Mode { unavailable, notLinked, connected };

    explicit SupportPage(DeskManager& desk = DeskManager::shared(),
                         SupportState& state = SupportState::shared(), QWidget* parent = nullptr);

    // The client of the product's desk source when its API and web roots are valid addresses.
    static std::shared_ptr<DeskClient> supportClient(const DeskManager& desk);
    static Mode modeOf(const DeskManager& desk);
    Mode mode() const { return mode_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    QWidget* siteSupportRow() const;
    QWidget* connectButton();
    QWidget* connectedContent();
    QWidget* form();
    QList<QWidget*> ticketRows();
    QWidget* ticketCard(const SupportTicketDetail& ticket);
    // Brings the form's widgets to the state's values (only what differs).
    void showForm();
    void showTechnicalNote();
    void showList();
    void showDetail();
    void showResult();
    void showSending();

    DeskManager& desk_;
    SupportState& state_;
    Mode mode_ = Mode::unavailable;
    std::shared_ptr<DeskClient> client_;
    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;

    // The linked content's parts (null otherwise).
    QVBoxLayout* connectedLayout_ = nullptr;
    QWidget* resultStrip_ = nullptr;
    QWidget* card_ = nullptr;
    ui::SettingsGroup* mine_ = nullptr;
    ui::DialogButton* kindButtons_[3] = {};
    QLineEdit* subject_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    ui::DialogButton* attach_ = nullptr;
    ui::TextLabel* imageLabel_ = nullptr;
    ui::DialogButton* removeImage_ = nullptr;
    QCheckBox* technical_ = nullptr;
    QWidget* technicalBlock_ = nullptr;
    ui::TextLabel* technicalPreview_ = nullptr;
    QProgressBar* progress_ = nullptr;
    ui::DialogButton* send_ = nullptr;
    bool updating_ = false;
};

}  // namespace tavremul::app
