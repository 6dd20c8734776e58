#pragma once

// The main window "main", titled "Tavremul": one top-level window for the life of the process.
// Closing it hides it (the application goes on in the tray); it opens again through the stored
// opening action. It comes up at 1100 × 880 the first time and as the user left it afterwards
// (its frame is kept in the user defaults), and never smaller than 820 × 560.
//
// Its content is the main window view (sidebar and page area), built when the window first
// comes on screen, so a background start never pays for it; the view learns of each coming and
// going of the window. Above it the menu bar holds the application commands.

#include <QMenuBar>
#include <QWidget>

#include "app/model/AppModel.h"
#include "app/model/CardMonitorBridge.h"
#include "app/model/UserDefaults.h"

namespace tavremul::app {

class MainWindowView;

class MainWindowFrame : public QWidget {
    Q_OBJECT

public:
    MainWindowFrame(AppModel& model, CardMonitorBridge& monitor, QWidget* parent = nullptr);

    // Replaces the content (the window takes ownership).
    void setContent(QWidget* content);
    // Null until the window was first shown or given content.
    QWidget* content() const { return content_; }
    // The main window view, once the window was first shown.
    MainWindowView* view() const;
    QMenuBar* menuBar() const { return menuBar_; }

    // Shows the window (restoring it when minimised), raises and activates it: what the opening
    // action does with the id "main".
    void open();

    // The frame the user left, else the default size centred on the primary screen.
    void restoreFrame(const UserDefaults& defaults = UserDefaults::standard());
    // Keeps the frame for the next start.
    void saveFrame(UserDefaults defaults = UserDefaults::standard()) const;

Q_SIGNALS:
    // The window came on screen, or left it (closed, hidden); minimising is neither.
    void appeared();
    void disappeared();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    AppModel& model_;
    CardMonitorBridge& monitor_;
    QWidget* content_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
};

}  // namespace tavremul::app
