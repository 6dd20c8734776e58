#pragma once

// The left column of the main window and of its snapshot: logo and subtitle, a row for every
// available page under its group heading, the card status line and the web site link. A click
// on a row switches the model's page; the selected row follows the page wherever it changes.
// The desk rows come and go with the desk hub's state (a configured source shows the heading
// and the connected accounts; a linked one also the three lists, the awaiting row with its red
// badge). The rows of pages with a shortcut name it in their tooltip.

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "app/desk/manager/DeskManager.h"
#include "app/model/AppModel.h"
#include "app/model/Page.h"
#include "ui/Symbols.h"

class QVBoxLayout;

namespace tavremul::app {

// One navigation row: symbol, title, optional badge; selected on a hairline background and
// checked for assistive technology.
class SidebarRow : public QAbstractButton {
    Q_OBJECT

public:
    SidebarRow(Page page, ui::Symbol symbol, const QString& title, int badge,
               QWidget* parent = nullptr);

    Page page() const { return page_; }
    QString title() const { return title_; }
    int badge() const { return badge_; }
    bool selected() const { return selected_; }
    void setSelected(bool selected);

    // "99+" above 99, else the number.
    static QString badgeText(int badge);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The font the title is drawn in: 14 points, down to 12 for a title that would not fit.
    QFont titleFont() const;
    // Where the title may run: from `titleLeft` to `titleRight()` (before the badge).
    static constexpr int titleLeft = 12 + 16 + 12;
    int titleRight() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

private:
    Page page_;
    ui::Symbol symbol_;
    QString title_;
    int badge_;
    bool selected_ = false;
};

class Sidebar : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnWidth = 232;

    Sidebar(AppModel& model, DeskManager& desk = DeskManager::shared(), QWidget* parent = nullptr);

    // The rows shown now, top to bottom, and the group headings shown.
    QList<SidebarRow*> rows() const;
    SidebarRow* row(Page page) const;
    QStringList headings() const;
    // The status line's text.
    QString statusText() const;
    // The web site link's address in the interface language now in effect.
    static QString siteAddress();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The rows and headings again (desk state changed).
    void buildRows();
    void showSelection();
    void showStatus();

    AppModel& model_;
    DeskManager& desk_;
    QObject* compactor_ = nullptr;  // switches the compact layout of a low window
    QVBoxLayout* upper_ = nullptr;  // overview … desk rows
    QVBoxLayout* lower_ = nullptr;  // subscription … about
    QWidget* status_ = nullptr;     // the card status line
    QList<QPointer<SidebarRow>> rows_;
    QStringList headings_;
    QString statusText_;
};

}  // namespace tavremul::app
