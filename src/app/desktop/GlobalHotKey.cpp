/*
 * Grabs one key combination on the X11 root windows and brings the main window forward when it is
 * pressed. start() and set() both go through registerKey(), which installs the event filter once,
 * works out the keycodes and modifier bits of the keyboard and requests the grabs; the filter then
 * recognises the presses that Qt hands it. They share one GlobalHotKeyState, whose hotKey list
 * holds the grabs in force and is empty otherwise. Registration is all or nothing: one refused
 * grab releases the others. The stored choice is a small text file, read by isOn() and written by
 * set().
 */
#include "app/desktop/GlobalHotKey.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QKeySequence>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "app/model/GuiThread.h"
#include "app/window/MainWindow.h"
#include "foundation/AtomicFile.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "foundation/Utf8.h"

namespace tavremul::app::GlobalHotKey {

namespace {

// Key symbols (X11 keysymdef.h).
constexpr xcb_keysym_t keysymO = 0x006f;
constexpr xcb_keysym_t keysymAltL = 0xffe9;
constexpr xcb_keysym_t keysymAltR = 0xffea;
constexpr xcb_keysym_t keysymNumLock = 0xff7f;

// One passive grab: a key with one set of modifiers on one root window.
struct Grab {
    xcb_window_t root = 0;
    xcb_keycode_t key = 0;
    // Includes the lock bits of its variant, because a grab is released by naming the same
    // modifiers it was made with.
    std::uint16_t modifiers = 0;
};

// Presses of the grabbed key reach the application as events on the root window; they are
// taken out of Qt's own event handling here.
class KeyFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override;
};

struct GlobalHotKeyState {
    KeyFilter* handler = nullptr;  // installed once, kept for the life of the process
    // Qt's own X connection, borrowed and not closed here; set before the first grab, since
    // ungrab() needs it.
    xcb_connection_t* connection = nullptr;
    std::vector<Grab> hotKey;   // empty: not registered
    std::uint16_t wanted = 0;   // Control, Alt and Shift
    std::uint16_t ignored = 0;  // Caps Lock and Num Lock, in whatever globalHotKeyState they are
};

GlobalHotKeyState& globalHotKeyState() {
    static GlobalHotKeyState s;
    return s;
}

bool KeyFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks an event that a client sent with SendEvent; masking it leaves the event
    // type.
    const std::uint8_t kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    // xcb gives a key release the same layout as a press, so one cast serves both.
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    const GlobalHotKeyState& s = globalHotKeyState();
    bool grabbed = false;
    // Modifiers are left out of this match because the lock bits may differ; the next test handles
    // them. With nothing registered the list is empty and the event goes on to Qt.
    for (const Grab& g : s.hotKey)
        grabbed = grabbed || (g.root == key->event && g.key == key->detail);
    // Keeps the eight modifier bits, without the mouse button bits above them, then drops the
    // locks. With Alt on Mod1 and Num Lock on Mod2, wanted is 4 + 1 + 8 = 0x0d and ignored is
    // 0x12; a press with both locks on has state 0x1f, which becomes 0x0d and matches.
    if (!grabbed || (key->state & 0xff & ~s.ignored) != s.wanted) return false;
    // The release is taken out of Qt's handling as well, but the window is raised on the press
    // alone.
    if (kind == XCB_KEY_PRESS) postToGuiThread([] { MainWindow::bringToFront(Page::overview); });
    return true;
}

// The modifier bit that holds a key typing one of `keysyms`, or 0.
std::uint16_t modifierOf(xcb_connection_t* c, xcb_key_symbols_t* symbols,
                         std::initializer_list<xcb_keysym_t> keysyms) {
    // The reply is one malloc block and the keycodes below point into it, so it is freed after the
    // loops.
    xcb_get_modifier_mapping_reply_t* map =
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (!map) return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
    const int perModifier = map->keycodes_per_modifier;
    std::uint16_t mask = 0;
    // The table has eight rows, from Shift to Mod5, of perModifier keycodes each. With two per
    // row, Mod1 is row 3, its keycodes are at indexes 6 and 7, and a match gives 1 << 3 = 8.
    for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
        for (int i = 0; i < perModifier && !mask; ++i) {
            const xcb_keycode_t code = codes[modifier * perModifier + i];
            // Zero fills the unused slots of a row.
            if (code == 0) continue;
            for (int column = 0; column < 4 && !mask; ++column) {
                const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols, code, column);
                for (xcb_keysym_t wanted : keysyms)
                    if (sym == wanted) mask = static_cast<std::uint16_t>(1u << modifier);
            }
        }
    }
    std::free(map);
    return mask;
}

void ungrab(GlobalHotKeyState& s) {
    for (const Grab& g : s.hotKey) xcb_ungrab_key(s.connection, g.key, g.root, g.modifiers);
    // A round trip: once we return, the server has freed the keys for other clients.
    std::free(xcb_get_input_focus_reply(s.connection, xcb_get_input_focus(s.connection), nullptr));
    s.hotKey.clear();
}

// Returns nothing on success and also when the keys are already held, so a second call makes no
// second set of grabs.
std::optional<std::string> registerKey() {
    GlobalHotKeyState& s = globalHotKeyState();
    if (!s.hotKey.empty()) return std::nullopt;
    // Asked before the connection is looked at, since a Wayland session can still offer a working
    // X connection through XWayland.
    if (auto reason = unavailableReason()) {
        std::cerr << "global shortcut handler: wayland session" << std::endl;
        return reason;
    }

    if (!s.handler) {
        auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        // -1 stands for no X11 connection; xcb's own connection errors are positive.
        const int status = c ? xcb_connection_has_error(c) : -1;
        if (status != 0) {
            std::cerr << "global shortcut handler: " << status << std::endl;
            return failureText();
        }
        s.connection = c;
        // Stays installed after a release or a failed registration; the check above keeps a second
        // filter from being added.
        s.handler = new KeyFilter();
        qGuiApp->installNativeEventFilter(s.handler);
    }
    xcb_connection_t* c = s.connection;

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    std::vector<xcb_keycode_t> keys;
    // Several keys may type the letter, and each one is grabbed. The array ends with XCB_NO_SYMBOL
    // and has to be freed here.
    if (xcb_keycode_t* found = symbols ? xcb_key_symbols_get_keycode(symbols, keysymO) : nullptr) {
        for (xcb_keycode_t* k = found; *k != XCB_NO_SYMBOL; ++k) keys.push_back(*k);
        std::free(found);
    }
    std::uint16_t alt = symbols ? modifierOf(c, symbols, {keysymAltL, keysymAltR}) : 0;
    const std::uint16_t numLock = symbols ? modifierOf(c, symbols, {keysymNumLock}) : 0;
    if (symbols) xcb_key_symbols_free(symbols);
    // Mod1 is the customary place of Alt, used when the mapping could not be read or names no Alt
    // key.
    if (!alt) alt = XCB_MOD_MASK_1;
    if (keys.empty()) {
        std::cerr << "global shortcut register: -1" << std::endl;
        return failureText();
    }
    s.wanted = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt;
    s.ignored = XCB_MOD_MASK_LOCK | numLock;

    // A grab matches its exact modifiers, so each lock state needs its own. With Num Lock at 0x10
    // the variants are 0, 2, 0x10 and 0x12, which makes the four grabs 0x0d, 0x0f, 0x1d and 0x1f
    // for each key and root; without a Num Lock modifier two are enough.
    std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
    if (numLock)
        variants.insert(variants.end(), {numLock, std::uint16_t(numLock | XCB_MOD_MASK_LOCK)});
    std::vector<std::pair<Grab, xcb_void_cookie_t>> requests;
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(c)); roots.rem;
         xcb_screen_next(&roots)) {
        for (xcb_keycode_t key : keys) {
            for (std::uint16_t variant : variants) {
                const Grab g{roots.data->root, key, std::uint16_t(s.wanted | variant)};
                // Not owner_events: the presses come to the root window also while one of our
                // own windows has the focus.
                requests.emplace_back(
                    g, xcb_grab_key_checked(c, 0, g.root, g.modifiers, g.key, XCB_GRAB_MODE_ASYNC,
                                            XCB_GRAB_MODE_ASYNC));
            }
        }
    }
    int error = 0;
    // Goes on after an error, so that hotKey lists every grab that succeeded and the rollback
    // below misses none. The first error is the one reported.
    for (auto& [grab, cookie] : requests) {
        if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
            if (!error) error = e->error_code;
            std::free(e);
        } else {
            s.hotKey.push_back(grab);
        }
    }
    if (error) {
        ungrab(s);  // the grabs that did succeed
        std::cerr << "global shortcut register: " << error << std::endl;
        return failureText();
    }
    return std::nullopt;
}

void store(bool on) {
    try {
        ensureSupportFolder();
        writeFileAtomically(file(), std::string_view(on ? "on" : "off"), 0600);
    } catch (const std::filesystem::filesystem_error& e) {
        std::cerr << "global shortcut store: " << e.code().message() << std::endl;
    }
}

}  // namespace

std::filesystem::path file() {
    return supportFolder() / "global-shortcut.txt";
}

bool isOn() {
    const auto bytes = readFileBytes(file(), 4096);
    if (!bytes) return false;
    std::string_view text = utf8::asText(*bytes);
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    // A file of blanks alone is off; without this test the substr below would throw.
    if (first == std::string_view::npos) return false;
    // For " on" and a line break, first is 1 and the last non-blank is 2, so two characters
    // remain.
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    return text == "on";
}

std::string combinationText() {
    return QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_O)
        .toString(QKeySequence::NativeText)
        .toStdString();
}

std::string failureText() {
    return localizedFormat("settings_global_shortcut_taken", combinationText());
}

std::optional<std::string> start() {
    if (!isOn()) return std::nullopt;
    auto failure = registerKey();
    if (failure) std::cerr << "global shortcut: " << *failure << std::endl;
    return failure;
}

std::optional<std::string> set(bool on) {
    std::optional<std::string> failure;
    if (on) {
        failure = registerKey();
    } else if (!globalHotKeyState().hotKey.empty()) {
        ungrab(globalHotKeyState());
    }
    // A refused registration is stored as off, so the next launch does not try it again; start()
    // leaves the file alone instead.
    store(on && !failure);
    return failure;
}

std::optional<std::string> unavailableReason() {
    const QByteArray session = qgetenv("XDG_SESSION_TYPE").trimmed().toLower();
    // Any one of the three signs is enough. The platform name is asked only when the application
    // object exists.
    const bool wayland = session == "wayland" || !qgetenv("WAYLAND_DISPLAY").isEmpty() ||
                         (qGuiApp && QGuiApplication::platformName().startsWith(
                                         QLatin1String("wayland"), Qt::CaseInsensitive));
    if (!wayland) return std::nullopt;
    return localizedFormat("settings_global_shortcut_wayland", combinationText());
}

bool isRegistered() {
    return !globalHotKeyState().hotKey.empty();
}

}  // namespace tavremul::app::GlobalHotKey
