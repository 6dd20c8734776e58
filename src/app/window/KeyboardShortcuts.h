#pragma once

// The main window's keyboard shortcuts: which key press means which of seventeen actions, and
// the keys the interface names (sidebar tooltips, menus, the help page's shortcut guide). The
// command key of the other platform is Ctrl here, its option key Alt; the keys are shown with
// QKeySequence's native text ("Ctrl+1").
//
// Pure: nothing here reads or changes the application's state. ShortcutMonitor (shell) carries
// the actions out.

#include <QKeySequence>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

#include "app/model/Page.h"

class QKeyEvent;

namespace tavremul::app::KeyboardShortcuts {

enum class Action {
    overview,
    signPDF,
    signFile,
    verify,
    documentTools,
    deskAwaiting,
    deskSent,
    deskCompleted,
    connectedAccounts,
    subscription,
    settings,
    openFile,
    sign,
    refreshCard,
    pin,
    help,
    closeWindow,
};

// What a key press is made of: the Qt key (already the character of the user's layout; keypad
// digits are the digits), the modifiers and the text it types.
struct KeyPress {
    int key = 0;
    Qt::KeyboardModifiers modifiers;
    QString text;
};
KeyPress keyPress(const QKeyEvent& event);

// The action of a key press, if it is a shortcut. F1 means help with any modifiers; otherwise
// only Ctrl combinations are shortcuts, never with Alt (Meta is not looked at): Ctrl+? (and
// Ctrl+Shift+/) help, Ctrl+Shift+P the PIN window, Ctrl+1 … Ctrl+9 and Ctrl+0 the pages,
// Ctrl+, settings (also wherever the layout puts the comma), Ctrl+O open, Ctrl+Return or Enter
// sign, Ctrl+R read the card, Ctrl+W close the window.
std::optional<Action> resolve(const KeyPress& press);

// The page an action shows (overview … settings, help); absent for the other actions.
std::optional<Page> page(Action action);

// The keys of an action as the interface names them, the first the main one.
QList<QKeySequence> keys(Action action);

// The shortcut of a page's own action, in native text ("Ctrl+1"); empty for the pages without
// one (history, support, about).
QString shortcutText(Page page);

// Every action in order with its keys: the table the shortcut guide shows.
struct Binding {
    Action action;
    QList<QKeySequence> keys;
};
std::vector<Binding> bindings();

}  // namespace tavremul::app::KeyboardShortcuts
