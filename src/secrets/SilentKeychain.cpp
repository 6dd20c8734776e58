#include "secrets/SilentKeychain.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The D-Bus object-path calls (item creation in the default collection) are only declared
// with this switch.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

namespace tavremul {

namespace {

// ---------------------------------------------------------------------------------------------
// A Secret Service proxy that refuses every prompt. libsecret routes each prompt the service
// asks for (unlocking, creating a collection, confirming a deletion) through these two virtual
// functions; answering them with an error means no window can ever appear on the user's screen,
// whatever the store decides to ask.

GQuark promptRefusedQuark() {
    return g_quark_from_static_string("tavremul-keychain-prompt");
}

struct SilentService {
    SecretService parent;
};

struct SilentServiceClass {
    SecretServiceClass parent;
};

void dismissPrompt(SecretPrompt* prompt) {
    if (!prompt) return;
    // Tell the store we will not perform it; the answer does not matter.
    g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", g_variant_new("()"),
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr, nullptr);
}

GVariant* refusePromptSync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*,
                           GError** error) {
    dismissPrompt(prompt);
    g_set_error_literal(error, promptRefusedQuark(), 1, "the secret store asked for the user");
    return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
    dismissPrompt(prompt);
    GTask* task = g_task_new(self, cancellable, callback, userData);
    g_task_return_new_error(task, promptRefusedQuark(), 1, "the secret store asked for the user");
    g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void silentServiceClassInit(gpointer klass, gpointer) {
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = refusePromptSync;
    serviceClass->prompt_async = refusePromptAsync;
    serviceClass->prompt_finish = refusePromptFinish;
}

GType silentServiceType() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "TavremulSilentSecretService", sizeof(SilentServiceClass),
        silentServiceClassInit, sizeof(SilentService), nullptr, GTypeFlags(0));
    return type;
}

// Our items: the service and account texts, under a schema name of our own so that listing
// finds exactly the items of this application.
const SecretSchema* itemSchema() {
    static SecretSchema* schema = secret_schema_new(
        "org.tavremul.GenericPassword", SECRET_SCHEMA_NONE, "service",
        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

std::atomic<long long> timeoutMs{5000};

// Cancels the operation's calls when it runs longer than the time-out, so a Secret Service that
// hangs never blocks a caller for more than that.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; }))
                  g_cancellable_cancel(cancellable_);
          }) {}
    ~Deadline() {
        {
            std::scoped_lock lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;  // last: starts after the fields it uses
};

bool isAbsentServiceName(const char* name) {
    static const char* const names[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoServer",
        "org.freedesktop.DBus.Error.Spawn.ExecFailed",
        "org.freedesktop.DBus.Error.Spawn.ChildExited",
        "org.freedesktop.DBus.Error.Spawn.ServiceNotFound",
        "org.freedesktop.DBus.Error.Spawn.FileInvalid",
        "org.freedesktop.DBus.Error.Spawn.Failed",
    };
    for (const char* n : names)
        if (g_strcmp0(n, name) == 0) return true;
    return false;
}

KeychainStatus statusOf(const GError* error) {
    if (!error) return SilentKeychain::statusIOError;
    if (error->domain == promptRefusedQuark()) return SilentKeychain::statusInteractionNotAllowed;
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED)
            return SilentKeychain::statusInteractionNotAllowed;
        if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return SilentKeychain::statusItemNotFound;
        return SilentKeychain::statusIOError;
    }
    if (g_dbus_error_is_remote_error(error)) {
        gchar* name = g_dbus_error_get_remote_error(error);
        KeychainStatus status = SilentKeychain::statusIOError;
        if (g_strcmp0(name, "org.freedesktop.Secret.Error.IsLocked") == 0)
            status = SilentKeychain::statusInteractionNotAllowed;
        else if (g_strcmp0(name, "org.freedesktop.Secret.Error.NoSuchObject") == 0)
            status = SilentKeychain::statusItemNotFound;
        else if (g_strcmp0(name, "org.freedesktop.DBus.Error.AccessDenied") == 0)
            status = SilentKeychain::statusAuthFailed;
        else if (isAbsentServiceName(name))
            status = SilentKeychain::statusNotAvailable;
        g_free(name);
        return status;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
                return SilentKeychain::statusNotAvailable;
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return SilentKeychain::statusAuthFailed;
            default:
                return SilentKeychain::statusIOError;
        }
    }
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED)
        return SilentKeychain::statusNotAvailable;
    return SilentKeychain::statusIOError;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
    KeychainStatus status() const { return statusOf(error); }
};

struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

Bytes valueBytes(SecretValue* value) {
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    if (!data) return {};
    return Bytes(reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + length);
}

// One keychain operation: a private connection to the Secret Service, bounded by the time-out.
class Session {
public:
    Session() : deadline_(SilentKeychain::timeout()) {
        ErrorHolder error;
        // Without a session bus there is no secret store at all; say so distinctly.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), error.out());
        if (!bus) {
            status_ = g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                          ? SilentKeychain::statusIOError
                          : SilentKeychain::statusNotAvailable;
            return;
        }
        // The process must survive the bus going away (the default for the shared connection
        // is to exit).
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        bus_ = bus;
        service_ = secret_service_open_sync(
            silentServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable(), error.out());
        if (!service_) {
            status_ = statusOf(error.error);
            return;
        }
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service_),
                                         static_cast<gint>(SilentKeychain::timeout().count()));
        status_ = SilentKeychain::statusSuccess;
    }
    ~Session() {
        if (service_) g_object_unref(service_);
        if (bus_) g_object_unref(bus_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return service_ != nullptr; }
    KeychainStatus status() const { return status_; }
    GCancellable* cancellable() const { return deadline_.cancellable(); }

    // The items of (service, account), locked ones included; never unlocks anything.
    KeychainStatus search(const std::string& service, const std::optional<std::string>& account,
                          ItemList& out) {
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"),
                            const_cast<char*>(service.c_str()));
        if (account)
            g_hash_table_insert(attributes, const_cast<char*>("account"),
                                const_cast<char*>(account->c_str()));
        KeychainStatus status = searchAttributes(attributes, out);
        g_hash_table_unref(attributes);
        return status;
    }

    KeychainStatus searchAttributes(GHashTable* attributes, ItemList& out) {
        ErrorHolder error;
        out.list = secret_service_search_sync(service_, itemSchema(), attributes, SECRET_SEARCH_ALL,
                                              cancellable(), error.out());
        if (error.error) return error.status();
        return SilentKeychain::statusSuccess;
    }

    // The value of the first unlocked item of (service, account).
    KeychainStatus readOne(const std::string& service, const std::string& account,
                           std::optional<Bytes>* value) {
        ItemList found;
        KeychainStatus status = search(service, account, found);
        if (status != SilentKeychain::statusSuccess) return status;
        bool locked = false;
        for (GList* l = found.list; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            ErrorHolder error;
            if (!secret_item_load_secret_sync(item, cancellable(), error.out()))
                return error.status();
            SecretValue* secret = secret_item_get_secret(item);
            if (!secret) return SilentKeychain::statusInteractionNotAllowed;
            if (value) *value = valueBytes(secret);
            secret_value_unref(secret);
            return SilentKeychain::statusSuccess;
        }
        return locked ? SilentKeychain::statusInteractionNotAllowed
                      : SilentKeychain::statusItemNotFound;
    }

    bool exists(const std::string& service, const std::string& account) {
        ItemList found;
        return search(service, account, found) == SilentKeychain::statusSuccess &&
               found.list != nullptr;
    }

    // Updates the item in place, or adds it to the default collection when there is none.
    KeychainStatus upsert(const std::string& service, const std::string& account, ByteView value) {
        ItemList found;
        KeychainStatus status = search(service, account, found);
        if (status != SilentKeychain::statusSuccess) return status;
        SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                               static_cast<gssize>(value.size()), "text/plain");
        bool locked = false;
        SecretItem* target = nullptr;
        for (GList* l = found.list; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                locked = true;
            } else {
                target = item;
                break;
            }
        }
        ErrorHolder error;
        if (target) {
            status = secret_item_set_secret_sync(target, secret, cancellable(), error.out())
                         ? SilentKeychain::statusSuccess
                         : error.status();
        } else if (locked) {
            status = SilentKeychain::statusInteractionNotAllowed;
        } else {
            status = create(service, account, secret);
        }
        secret_value_unref(secret);
        return status;
    }

    KeychainStatus create(const std::string& service, const std::string& account,
                          SecretValue* secret) {
        GHashTable* properties = g_hash_table_new_full(
            g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&builder, "{ss}", "service", service.c_str());
        g_variant_builder_add(&builder, "{ss}", "account", account.c_str());
        g_variant_builder_add(&builder, "{ss}", "xdg:schema", itemSchema()->name);
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(service.c_str())));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&builder)));
        ErrorHolder error;
        gchar* path = secret_service_create_item_dbus_path_sync(
            service_, "/org/freedesktop/secrets/aliases/default", properties, secret,
            SECRET_ITEM_CREATE_NONE, cancellable(), error.out());
        g_hash_table_unref(properties);
        if (!path) {
            KeychainStatus status = error.status();
            // No default collection: making one would need the user.
            return status == SilentKeychain::statusItemNotFound
                       ? SilentKeychain::statusInteractionNotAllowed
                       : status;
        }
        g_free(path);
        return SilentKeychain::statusSuccess;
    }

    KeychainStatus remove(const std::string& service, const std::optional<std::string>& account) {
        ItemList found;
        KeychainStatus status = search(service, account, found);
        if (status != SilentKeychain::statusSuccess) return status;
        if (!found.list) return SilentKeychain::statusItemNotFound;
        bool locked = false;
        for (GList* l = found.list; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            ErrorHolder error;
            if (!secret_item_delete_sync(item, cancellable(), error.out())) {
                KeychainStatus failed = error.status();
                if (failed == SilentKeychain::statusInteractionNotAllowed ||
                    failed == SilentKeychain::statusAuthFailed) {
                    locked = true;
                    continue;
                }
                if (failed != SilentKeychain::statusItemNotFound) return failed;
            }
        }
        return locked ? SilentKeychain::statusInteractionNotAllowed : SilentKeychain::statusSuccess;
    }

private:
    Deadline deadline_;
    GDBusConnection* bus_ = nullptr;
    SecretService* service_ = nullptr;
    KeychainStatus status_ = SilentKeychain::statusIOError;
};

std::string attribute(GHashTable* attributes, const char* name) {
    auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
    return value ? std::string(value) : std::string();
}

}  // namespace

namespace SilentKeychain {

bool isLocked(KeychainStatus status) {
    return status == statusInteractionNotAllowed || status == statusAuthFailed;
}

std::string statusMessage(KeychainStatus status) {
    switch (status) {
        case statusSuccess:
            return "No error.";
        case statusItemNotFound:
            return "The specified item could not be found in the keychain.";
        case statusInteractionNotAllowed:
            return "User interaction is not allowed.";
        case statusAuthFailed:
            return "The user name or passphrase you entered is not correct.";
        case statusNotAvailable:
            return "No keychain is available: no Secret Service runs on the session bus.";
        case statusIOError:
            return "The secret store did not answer in time or failed.";
        default:
            return {};
    }
}

ReadResult read(const std::string& service, const std::string& account) {
    Session session;
    if (!session.ok()) return {std::nullopt, session.status()};
    ReadResult result;
    result.status = statusItemNotFound;
    for (const std::string& name : {account + "#app", account}) {
        std::optional<Bytes> value;
        KeychainStatus status = session.readOne(service, name, &value);
        if (status == statusSuccess && value) return {std::move(value), statusSuccess};
        if (status != statusItemNotFound) result.status = status;
    }
    return result;
}

KeychainStatus write(const std::string& service, const std::string& account, ByteView value) {
    Session session;
    if (!session.ok()) return session.status();
    const std::string twin = account + "#app";
    if (session.exists(service, twin)) return session.upsert(service, twin, value);
    if (isLocked(session.readOne(service, account, nullptr)))
        return session.upsert(service, twin, value);
    KeychainStatus status = session.upsert(service, account, value);
    if (isLocked(status)) return session.upsert(service, twin, value);
    return status;
}

KeychainStatus deleteItem(const std::string& service, const std::optional<std::string>& account) {
    Session session;
    if (!session.ok()) return session.status();
    return session.remove(service, account);
}

std::vector<std::pair<std::string, std::string>> items(const std::string& servicePrefix,
                                                       KeychainStatus* status) {
    std::vector<std::pair<std::string, std::string>> result;
    KeychainStatus ignored;
    KeychainStatus& outcome = status ? *status : ignored;
    Session session;
    outcome = session.status();
    if (!session.ok()) return result;
    GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
    ItemList found;
    outcome = session.searchAttributes(none, found);
    g_hash_table_unref(none);
    if (outcome != statusSuccess) return result;
    for (GList* l = found.list; l; l = l->next) {
        GHashTable* attributes = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
        if (!attributes) continue;
        std::string service = attribute(attributes, "service");
        std::string account = attribute(attributes, "account");
        g_hash_table_unref(attributes);
        if (service.compare(0, servicePrefix.size(), servicePrefix) == 0)
            result.emplace_back(std::move(service), std::move(account));
    }
    return result;
}

std::string userName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return found->pw_name;
    return {};
}

void setTimeout(std::chrono::milliseconds limit) {
    timeoutMs = limit.count() > 0 ? limit.count() : 1;
}

std::chrono::milliseconds timeout() {
    return std::chrono::milliseconds(timeoutMs.load());
}

}  // namespace SilentKeychain

}  // namespace tavremul
