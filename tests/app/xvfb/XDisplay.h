/*
 * Opens one xcb connection and answers questions about the server's windows by asking it afresh on
 * each call, so nothing about them is cached between calls. `windows()` walks the tree from the
 * root through `collect`, which fills one `Window` per id using `children`, `property`, `atoms`
 * and `atom`. Most methods block on a round trip to the server, while `cover` and `raise` only
 * send requests and flush them. They all share the connection and root window set in the
 * constructor, so check `ok()` before calling anything else.
 */
#pragma once

// A test's view of its X server through xcb: every window with its parent, whether it is
// viewable, its place on the screen, its name, class and window types, the stacking order of
// the top-level windows, the owner of the tray selection, and a plain window to cover others.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tavremul::test {

class XDisplay {
public:
    struct Window {
        xcb_window_t id = 0;
        xcb_window_t parent = 0;
        bool viewable = false;
        bool overrideRedirect = false;            // popups: menus, tooltips
        int x = 0, y = 0, width = 0, height = 0;  // in root coordinates
        std::string name;                         // _NET_WM_NAME, else WM_NAME
        std::string instance, windowClass;        // WM_CLASS
        std::vector<xcb_atom_t> types;            // _NET_WM_WINDOW_TYPE
        // False when the window sets no type, since `types` is then empty.
        bool hasType(xcb_atom_t type) const {
            for (xcb_atom_t t : types)
                if (t == type) return true;
            return false;
        }
    };

    XDisplay() {
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        // `xcb_connect` returns a non-null object even on failure, so the error has to be queried.
        // Returning here leaves `root_` at 0, which makes `ok()` false, and the destructor still
        // frees the connection.
        if (xcb_connection_has_error(connection_)) return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // The display string chooses the screen: ":99.1" gives `screenNumber` 1, so the iterator
        // advances once.
        for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
        root_ = it.data->root;
        rootWidth_ = it.data->width_in_pixels;
        rootHeight_ = it.data->height_in_pixels;
    }
    ~XDisplay() {
        if (connection_) xcb_disconnect(connection_);
    }
    // A copy would disconnect the same connection a second time.
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return connection_ && !xcb_connection_has_error(connection_) && root_; }
    xcb_window_t root() const { return root_; }
    int width() const { return rootWidth_; }
    int height() const { return rootHeight_; }

    // Passing 0 for only-if-exists makes the server create an unknown name, so the result is a
    // usable atom even if no client has used it. `XCB_ATOM_NONE` means the request itself failed.
    xcb_atom_t atom(const char* name) {
        auto cookie =
            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return a;
    }

    // The children of `parent`, bottom to top.
    std::vector<xcb_window_t> children(xcb_window_t parent) {
        std::vector<xcb_window_t> out;
        xcb_query_tree_reply_t* reply =
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr);
        // A window can disappear between being listed and being queried; it then counts as having
        // no children.
        if (!reply) return out;
        xcb_window_t* kids = xcb_query_tree_children(reply);
        // `kids` points into the reply's memory, so the ids are copied out before the reply is
        // freed.
        out.assign(kids, kids + xcb_query_tree_children_length(reply));
        free(reply);
        return out;
    }

    // Every window below the root, parents before their children.
    std::vector<Window> windows() {
        std::vector<Window> out;
        collect(root_, out);
        return out;
    }

    // The window owning the system tray selection of screen 0, or 0.
    xcb_window_t trayOwner() {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, atom("_NET_SYSTEM_TRAY_S0")),
            nullptr);
        xcb_window_t owner = reply ? reply->owner : 0;
        free(reply);
        return owner;
    }

    // A plain top-level window at that place, mapped on top.
    xcb_window_t cover(int x, int y, int width, int height) {
        xcb_window_t id = xcb_generate_id(connection_);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        uint32_t values[] = {screen->white_pixel};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, root_, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_map_window(connection_, id);
        // xcb buffers requests, and nothing here waits for a reply, so without the flush the
        // window might not appear until a later call. It belongs to this connection and goes away
        // when that closes.
        xcb_flush(connection_);
        return id;
    }

    // Puts a window on top of its siblings.
    void raise(xcb_window_t id) {
        // With no sibling named, "above" means the top of the whole stack.
        const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
        xcb_flush(connection_);
    }

    // Position in the stacking order of the root's children (-1 when not one of them).
    int stackIndex(xcb_window_t id) {
        auto top = children(root_);
        for (std::size_t i = 0; i < top.size(); ++i)
            if (top[i] == id) return static_cast<int>(i);
        return -1;
    }

private:
    std::string property(xcb_window_t id, xcb_atom_t name, xcb_atom_t type) {
        // The length is counted in 4-byte units, so up to 16384 bytes are read and a longer value
        // is cut off. A missing property, or one of another type, gives an empty string.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, id, name, type, 0, 4096), nullptr);
        std::string value;
        if (reply && reply->format == 8) {
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        }
        free(reply);
        return value;
    }

    std::vector<xcb_atom_t> atoms(xcb_window_t id, xcb_atom_t name) {
        std::vector<xcb_atom_t> out;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, id, name, XCB_ATOM_ATOM, 0, 64), nullptr);
        if (reply && reply->format == 32) {
            auto* values = static_cast<xcb_atom_t*>(xcb_get_property_value(reply));
            // The value length is in bytes and each atom takes four, so 8 bytes make two atoms.
            out.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        free(reply);
        return out;
    }

    // Depth-first: each window is appended before its own children. The tree may change during the
    // walk, so every reply is checked, and a window that has gone keeps the defaults for whatever
    // could not be read.
    void collect(xcb_window_t parent, std::vector<Window>& out) {
        for (xcb_window_t id : children(parent)) {
            Window w;
            w.id = id;
            w.parent = parent;
            if (auto* a = xcb_get_window_attributes_reply(
                    connection_, xcb_get_window_attributes(connection_, id), nullptr)) {
                // Viewable means that the window and all its ancestors are mapped; a mapped child
                // of an unmapped parent is not.
                w.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
                w.overrideRedirect = a->override_redirect != 0;
                free(a);
            }
            if (auto* g = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id),
                                                 nullptr)) {
                w.width = g->width;
                w.height = g->height;
                free(g);
            }
            // Geometry positions are relative to the parent, so the window's own origin is
            // translated to the root instead. A borderless child at 4,2 inside a window at 100,50
            // gives 104,52.
            if (auto* t = xcb_translate_coordinates_reply(
                    connection_, xcb_translate_coordinates(connection_, id, root_, 0, 0),
                    nullptr)) {
                w.x = t->dst_x;
                w.y = t->dst_y;
                free(t);
            }
            w.name = property(id, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
            if (w.name.empty()) w.name = property(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
            const std::string wmClass = property(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
            // WM_CLASS holds two null-terminated strings. For "xterm\0XTerm\0" the first null is
            // at 5, so the instance is "xterm", and the rest loses its trailing null to become
            // "XTerm". Without any null the whole value is the instance.
            const auto nul = wmClass.find('\0');
            w.instance = wmClass.substr(0, nul);
            if (nul != std::string::npos) {
                w.windowClass = wmClass.substr(nul + 1);
                if (!w.windowClass.empty() && w.windowClass.back() == '\0')
                    w.windowClass.pop_back();
            }
            w.types = atoms(id, atom("_NET_WM_WINDOW_TYPE"));
            out.push_back(w);
            collect(id, out);
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    int rootWidth_ = 0, rootHeight_ = 0;
};

}  // namespace tavremul::test
