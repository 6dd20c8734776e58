#pragma once

// The view of a sign page (the PDF page or the any-file page) over its SignPageModel: with an
// empty list, a drop zone and the table of signable types; otherwise the file card, on the PDF
// page the visible-signature editor for the first file, the result card of the run, and below
// the scrolling area the action bar with the format picker and the sign button (Ctrl+Return).
// Ctrl+O chooses files for the page. GUI thread.

#include <QPointer>
#include <QWidget>

#include "app/pages/SignRun.h"
#include "app/pages/SignatureAppearanceCard.h"
#include "ui/DropZone.h"

class QComboBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tavremul::ui {
class DialogButton;
class PageShell;
class TextLabel;
}  // namespace tavremul::ui

namespace tavremul::pages {

// One file name on one line, cut at the end with "…" when the line is too narrow; the whole
// name is its tooltip and accessible name.
class ElidedName : public QWidget {
    Q_OBJECT

public:
    explicit ElidedName(const QString& text, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    // What the line shows at its present width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// The card of the listed files: the heading with the Clear button, then every listed file in a
// list that scrolls beyond a few rows, each with its reason when it cannot be signed and a
// button that takes it off the list (reached by Tab, named with the file for assistive
// technology).
class SignFileCard : public QWidget {
    Q_OBJECT

public:
    // Rows shown before the list scrolls.
    static constexpr int visibleRows = 8;

    explicit SignFileCard(SignPageModel& model, QWidget* parent = nullptr);

    ui::TextLabel* heading() const { return heading_; }
    QPushButton* clearButton() const { return clear_; }
    // The list itself: it takes the keyboard focus when it replaces the control that had it.
    QScrollArea* fileList() const { return list_; }
    QList<ElidedName*> nameLabels() const { return names_; }
    // One per listed file, in list order.
    QList<QToolButton*> removeButtons() const { return removes_; }

    void setWorking(bool working);

private:
    ui::TextLabel* heading_ = nullptr;
    QPushButton* clear_ = nullptr;
    QScrollArea* list_ = nullptr;
    QList<ElidedName*> names_;
    QList<QToolButton*> removes_;
};

// The result card: "Result", one status line per row of the run, the progress line while the
// run works, and when it has finished with produced files the Show and E-mail buttons.
class SignResultCard : public QWidget {
    Q_OBJECT

public:
    explicit SignResultCard(SignPageModel& model, QWidget* parent = nullptr);

    // Follows the run: new rows are added below the shown ones.
    void refresh();
    int shownRows() const { return shownRows_; }
    // The progress line while it is shown; after a run its buttons, else its summary line; else
    // the last row (the card's column without rows).
    QWidget* lastLine() const;
    ui::TextLabel* progressLine() const { return progress_; }
    // "3 signed · 1 failed · 0 without timestamp", shown once a run with rows has ended.
    ui::TextLabel* summaryLine() const { return summary_; }
    QPushButton* showButton() const { return show_; }
    QPushButton* emailButton() const { return email_; }
    // Once under a finished run whose files went without their timestamp: what that means and
    // what to do. Null otherwise.
    QWidget* timestampNote() const { return timestampNote_; }

private:
    SignPageModel& model_;
    QVBoxLayout* column_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QWidget* timestampNote_ = nullptr;
    int shownRows_ = 0;
    ui::TextLabel* progress_ = nullptr;
    ui::TextLabel* summary_ = nullptr;
    QWidget* buttons_ = nullptr;
    QPushButton* show_ = nullptr;
    QPushButton* email_ = nullptr;
};

class SignPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int dropZoneHeight = 240;
    static constexpr int pickerMinimumWidth = 280;
    static constexpr int progressWidth = 120;

    explicit SignPage(SignPageModel& model, QWidget* parent = nullptr);

    SignPageModel& model() { return model_; }
    ui::DropZone* dropZone() const { return dropZone_; }  // null while the list holds files
    SignFileCard* fileCard() const { return fileCard_; }
    SignatureAppearanceCard* appearanceCard() const { return appearance_; }
    SignResultCard* resultCard() const { return result_; }
    QWidget* actionBar() const { return actionBar_; }
    QComboBox* formatPicker() const { return picker_; }
    QProgressBar* progressBar() const { return progress_; }
    ui::DialogButton* signButton() const { return signButton_; }

    // How many run endings were announced to assistive technology (tests).
    int announcements() const { return announcements_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildContent();
    // One rebuild for however many file checks come back in one turn of the event loop.
    void scheduleContent();
    void announceResult();
    void refreshRun();
    void refreshActionBar();

    SignPageModel& model_;
    ui::PageShell* shell_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    QPointer<QWidget> empty_;
    QPointer<ui::DropZone> dropZone_;
    QPointer<SignFileCard> fileCard_;
    QPointer<SignatureAppearanceCard> appearance_;
    QUrl appearanceFile_;
    QPointer<SignResultCard> result_;
    QWidget* actionBar_ = nullptr;
    QComboBox* picker_ = nullptr;
    QProgressBar* progress_ = nullptr;
    ui::DialogButton* signButton_ = nullptr;
    bool wasWorking_ = false;
    bool contentPending_ = false;
    int announcements_ = 0;
};

}  // namespace tavremul::pages
