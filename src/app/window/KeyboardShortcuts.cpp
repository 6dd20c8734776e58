/*
 * Maps key presses to actions, actions to pages, and actions back to the key sequences shown or
 * bound. The digit table serves both directions, but the other keys are written out twice, in
 * resolve() and in keys(), and must be changed together. shortcutText() and bindings() walk the
 * action list, so an action left out of it has neither a text nor a binding.
 */
#include "app/window/KeyboardShortcuts.h"

#include <QKeyEvent>
#include <array>

namespace tavremul::app::KeyboardShortcuts {

namespace {

// The order here is the order of bindings(), and shortcutText() takes the first action that leads
// to the wanted page.
constexpr std::array allActions = {
    Action::overview,     Action::signPDF,       Action::signFile,
    Action::verify,       Action::documentTools, Action::deskAwaiting,
    Action::deskSent,     Action::deskCompleted, Action::connectedAccounts,
    Action::subscription, Action::settings,      Action::openFile,
    Action::sign,         Action::refreshCard,   Action::pin,
    Action::help,         Action::closeWindow,
};

// The digit keys 1 … 9, 0 and the page actions they show, in that order.
constexpr std::array<std::pair<int, Action>, 10> digitActions = {{
    {Qt::Key_1, Action::overview},
    {Qt::Key_2, Action::signPDF},
    {Qt::Key_3, Action::signFile},
    {Qt::Key_4, Action::verify},
    {Qt::Key_5, Action::documentTools},
    {Qt::Key_6, Action::deskAwaiting},
    {Qt::Key_7, Action::deskSent},
    {Qt::Key_8, Action::deskCompleted},
    {Qt::Key_9, Action::connectedAccounts},
    {Qt::Key_0, Action::subscription},
}};

QKeySequence ctrl(int key, Qt::KeyboardModifiers more = {}) {
    return QKeySequence(QKeyCombination(Qt::ControlModifier | more, Qt::Key(key)));
}

}  // namespace

// Copies out what resolve() needs, so it can work on plain values without a live event.
KeyPress keyPress(const QKeyEvent& event) {
    return KeyPress{event.key(), event.modifiers(), event.text()};
}

// The order of the tests matters: F1 works with or without modifiers, everything else needs Ctrl,
// and Alt rules out the rest. Modifiers not tested here, such as the keypad's, are ignored, so
// Ctrl with a keypad 1 also gives the overview.
std::optional<Action> resolve(const KeyPress& press) {
    const Qt::KeyboardModifiers m = press.modifiers;
    if (!(m & Qt::ControlModifier) || press.key == Qt::Key_F1) {
        if (press.key == Qt::Key_F1) return Action::help;
        return std::nullopt;
    }
    if (m & Qt::AltModifier) return std::nullopt;
    // Comes before the Shift test because many layouts type "?" with Shift, and the Shift branch
    // would otherwise drop it. The text is compared as well, for presses whose key code is not the
    // question mark.
    if (press.key == Qt::Key_Question || press.text == QLatin1String("?")) return Action::help;
    if (m & Qt::ShiftModifier) {
        if (press.key == Qt::Key_Slash) return Action::help;
        if (press.key == Qt::Key_P) return Action::pin;
        // Shift with any other key ends here, so Ctrl+Shift+1 does not open the overview and
        // Ctrl+Shift+O does not open a file.
        return std::nullopt;
    }
    for (const auto& [key, action] : digitActions)
        if (press.key == key) return action;
    switch (press.key) {
        case Qt::Key_Comma:
            return Action::settings;
        case Qt::Key_O:
            return Action::openFile;
        // Both the main and the keypad Enter sign, though keys() lists only Return.
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return Action::sign;
        case Qt::Key_R:
            return Action::refreshCard;
        case Qt::Key_W:
            return Action::closeWindow;
        default:
            break;
    }
    // Reached only when no key code matched: a press that types a comma under another key code
    // still opens the settings.
    if (press.text == QLatin1String(",")) return Action::settings;
    return std::nullopt;
}

std::optional<Page> page(Action action) {
    switch (action) {
        case Action::overview:
            return Page::overview;
        case Action::signPDF:
            return Page::signPDF;
        case Action::signFile:
            return Page::signFile;
        case Action::verify:
            return Page::verify;
        case Action::documentTools:
            return Page::documentTools;
        case Action::deskAwaiting:
            return Page::deskAwaiting;
        case Action::deskSent:
            return Page::deskSent;
        case Action::deskCompleted:
            return Page::deskCompleted;
        case Action::connectedAccounts:
            return Page::connectedAccounts;
        case Action::subscription:
            return Page::subscription;
        case Action::settings:
            return Page::settings;
        case Action::help:
            return Page::help;
        // These act without leading to a page of their own, so they give nothing and
        // shortcutText() passes over them.
        case Action::openFile:
        case Action::sign:
        case Action::refreshCard:
        case Action::pin:
        case Action::closeWindow:
            break;
    }
    return std::nullopt;
}

QList<QKeySequence> keys(Action action) {
    // The ten digit actions are answered from the table and never reach the switch, whose default
    // therefore yields no keys for them.
    for (const auto& [key, digitAction] : digitActions)
        if (digitAction == action) return {ctrl(key)};
    switch (action) {
        case Action::settings:
            return {ctrl(Qt::Key_Comma)};
        case Action::openFile:
            return {ctrl(Qt::Key_O)};
        case Action::sign:
            return {ctrl(Qt::Key_Return)};
        case Action::refreshCard:
            return {ctrl(Qt::Key_R)};
        case Action::pin:
            return {ctrl(Qt::Key_P, Qt::ShiftModifier)};
        case Action::help:
            // The first sequence is the one shortcutText() shows; the others are further ways to
            // press the same action.
            return {ctrl(Qt::Key_Question), ctrl(Qt::Key_Slash, Qt::ShiftModifier),
                    QKeySequence(Qt::Key_F1)};
        case Action::closeWindow:
            return {ctrl(Qt::Key_W)};
        default:
            return {};
    }
}

QString shortcutText(Page target) {
    for (Action action : allActions) {
        // first() needs a non-empty list, so an action that page() maps to a page must have at
        // least one sequence in keys(). For Page::verify the fourth digit entry gives Ctrl+4,
        // written in the platform's own style.
        if (page(action) == target) return keys(action).first().toString(QKeySequence::NativeText);
    }
    return {};
}

std::vector<Binding> bindings() {
    std::vector<Binding> table;
    for (Action action : allActions) table.push_back({action, keys(action)});
    return table;
}

}  // namespace tavremul::app::KeyboardShortcuts
