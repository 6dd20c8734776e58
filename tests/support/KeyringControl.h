/*
 * Talks to the keyring daemon over the session bus so that a test can change the state of its
 * collections. The constructor connects and opens a "plain" secret session, whose path secret()
 * later puts into the password structures for unlock() and create(). The public operations all go
 * through call(), which hands back an owned reply or stores a message for lastError(); done()
 * turns such a reply into a bool. Nothing here throws on a D-Bus failure, so callers have to look
 * at the results.
 */
#pragma once

// Test-only control of the private gnome-keyring that tests/support/scripts/with-gnome-keyring.sh
// starts: lock and unlock collections and create a second one, through gnome-keyring's own
// D-Bus calls that take the password directly (so no prompt is involved). Tests that need the
// real store skip themselves unless TAVREMUL_TEST_KEYRING=1, which only the wrapper sets, so a
// developer's own keyring is never touched.

#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace tavremul::test {

// Only the exact text "1" enables the real store: an unset variable, "0" or "true" all give false.
inline bool realKeyringAvailable() {
    const char* flag = std::getenv("TAVREMUL_TEST_KEYRING");
    return flag && std::string(flag) == "1";
}

class KeyringControl {
public:
    static constexpr const char* loginCollection = "/org/freedesktop/secrets/collection/login";
    static constexpr const char* password = "tavremul";  // the wrapper's test password

    // A failed connection leaves bus_ null and a failed OpenSession leaves session_ empty. The
    // object can still be used then: without a bus, later operations report failure through
    // call().
    KeyringControl() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus_) return;
        // The shared bus connection ends the process by default when the bus goes away. Turning
        // this off keeps the test process alive when the private session bus stops first.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        GVariant* reply =
            call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                 g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (reply) {
            const char* path = nullptr;
            GVariant* output = nullptr;
            // "v" yields a new reference that must be released, while "&o" only borrows a pointer
            // into the reply. The path is therefore copied into session_ before the reply is
            // released.
            g_variant_get(reply, "(v&o)", &output, &path);
            session_ = path;
            g_variant_unref(output);
            g_variant_unref(reply);
        }
    }
    ~KeyringControl() {
        if (bus_) g_object_unref(bus_);
    }
    KeyringControl(const KeyringControl&) = delete;
    KeyringControl& operator=(const KeyringControl&) = delete;

    bool lock(const std::string& collection) {
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&paths, "o", collection.c_str());
        // True means that the service answered without an error; the content of the reply is not
        // looked at.
        return done(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(ao)", &paths)));
    }

    bool unlock(const std::string& collection) {
        // The "@" in the format takes a ready-made GVariant of that type, here the structure from
        // secret(), in place of its separate parts.
        return done(call("/org/freedesktop/secrets",
                         "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", collection.c_str(), secret(password))));
    }

    // A new, unlocked collection; its path (empty on failure).
    std::string create(const std::string& label) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(label.c_str()));
        GVariant* reply = call("/org/freedesktop/secrets",
                               "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                               "CreateWithMasterPassword",
                               g_variant_new("(a{sv}@(oayays))", &props, secret(password)));
        if (!reply) return {};
        const char* path = nullptr;
        // The path points into the reply, so it is copied before the unref.
        g_variant_get(reply, "(&o)", &path);
        std::string result = path;
        g_variant_unref(reply);
        return result;
    }

    bool setDefault(const std::string& collection) {
        return done(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
                         g_variant_new("(so)", "default", collection.c_str())));
    }

    // Holds the message of the latest failed call. A later success does not clear it, so it says
    // something only after a failure.
    const std::string& lastError() const { return error_; }

private:
    // Builds the Secret Service structure (session, parameters, value, content type). A plain
    // session has no cipher parameters, hence the empty array. D-Bus does not allow an empty
    // object path, so "/" stands in when no session was opened.
    GVariant* secret(const std::string& value) {
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
        GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        return g_variant_new("(o@ay@ays)", session_.empty() ? "/" : session_.c_str(), none, bytes,
                             "text/plain");
    }

    // Blocks for up to 10000 ms. A non-null reply belongs to the caller, who must release it, as
    // done() does.
    GVariant* call(const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
        if (!bus_) {
            error_ = "no session bus";
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.secrets", path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            error_ = error ? error->message : "failed";
            g_clear_error(&error);
        }
        return reply;
    }

    // Takes over the reply and releases it, so it must not be used afterwards.
    static bool done(GVariant* reply) {
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }

    GDBusConnection* bus_ = nullptr;
    std::string session_;
    std::string error_;
};

}  // namespace tavremul::test
