#pragma once

// What assistive technology and the keyboard see of the design system's widgets: the roles of
// its windows (a main window is a frame, a dialog a modal dialog, not the anonymous "filler" a
// plain widget is), a role of choice for a container (a picker's group of radio buttons), labels
// tied to the control they name, and Return and Enter pressing the focused button everywhere.

#include <QAccessible>
#include <QString>
#include <functional>

class QLabel;
class QWidget;

namespace tavremul::ui {

// Installs, once, the accessible interfaces of the design system and the application-wide key
// handling of buttons: Return and Enter (without a modifier, also on the keypad) click the
// push button that has the focus, as Space does, ahead of any window's default-button key
// (check boxes and radio buttons leave Return to the window); Qt's own file dialog opens with
// every column as wide as its title. Called
// by the design system's widgets themselves; idempotent; GUI thread.
void installAccessibility();

// Exposes `widget` with `role` instead of the role of its class; call it on a new widget, before
// anything else is set. A window shown with a modality is exposed with the modal state.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// Ties `label` to `control`: the label's mnemonic and click go to it, and its text (without
// mnemonic marks) becomes the control's accessible name unless it has one of its own.
void tieLabel(QLabel* label, QWidget* control);

// The control at the end of a row titled `title` with the help line `detail` under the title:
// the title names it (and its label is tied to it), the help line describes it.
void nameRowControl(QWidget* control, QLabel* title, const QString& detail);

// Shows `help` (the line of help under a control) as the control's accessible description and
// returns it.
QLabel* describeWith(QWidget* control, QLabel* help);

// Marks `button` as the toggle of a part that opens and closes: assistive technology reads it
// as expandable, expanded or collapsed as given. Call it first on a new button, before its
// text is set (its accessible interface may be made then, once); then whenever the part opens or
// closes.
void setExpanded(QWidget* button, bool expanded);

// Runs `rebuild`, which replaces the widgets under `scope` with new ones, and gives the focus
// back to the widget that now stands where the focused one stood: under the shown widget with
// the same object name as the focused one's nearest named ancestor (or itself), at the same place
// among its focus stops, or on its chosen radio button when the focus was on a chosen one. Without
// this the focus would end on no widget after a page builds itself again (a setting changed, a
// language chosen). The focus comes back once the new widgets are on screen, on the next turn of
// the event loop. GUI thread.
void rebuildKeepingFocus(QWidget* scope, const std::function<void()>& rebuild);

// The accessible name a screen reader reads for `widget` now.
QString accessibleNameOf(QWidget* widget);

}  // namespace tavremul::ui
