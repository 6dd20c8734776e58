// The keychain layer against a real gnome-keyring (started by
// tests/support/scripts/with-gnome-keyring.sh, which sets TAVREMUL_TEST_KEYRING=1), and without
// any secret store at all.

#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "KeyringControl.h"
#include "TestSupport.h"
#include "secrets/SecretVault.h"
#include "secrets/SilentKeychain.h"

using namespace tavremul;
using tavremul::test::KeyringControl;
using tavremul::test::ScopedEnv;

namespace {

namespace SK = SilentKeychain;

std::string uniqueService(const std::string& what) {
    static std::atomic<int> counter{0};
    return "tavremul-test-" + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

std::string text(const std::optional<Bytes>& value) {
    return value ? std::string(value->begin(), value->end()) : std::string("<absent>");
}

// What the store holds for exactly this account, without the twin rule (secret-tool matches
// the attributes it is given and nothing else).
std::string lookupExact(const std::string& service, const std::string& account) {
    auto result = test::run({"secret-tool", "lookup", "service", service, "account", account});
    return result.exitCode == 0 ? result.out : std::string("<absent>");
}

class KeyringStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::realKeyringAvailable())
            GTEST_SKIP() << "needs the private gnome-keyring of with-gnome-keyring.sh";
    }
};

}  // namespace

TEST_F(KeyringStore, ReadWriteUpdateListAndDelete) {
    const std::string service = uniqueService("rw");
    auto missing = SK::read(service, "alice");
    EXPECT_EQ(missing.status, SK::statusItemNotFound);
    EXPECT_FALSE(missing.value);

    EXPECT_EQ(SK::write(service, "alice", toBytes("first")), SK::statusSuccess);
    auto found = SK::read(service, "alice");
    EXPECT_EQ(found.status, SK::statusSuccess);
    EXPECT_EQ(text(found.value), "first");

    // Binary values survive; an update replaces the item in place rather than adding one.
    Bytes binary{0x00, 0xFF, 0x10, 0x00};
    EXPECT_EQ(SK::write(service, "alice", binary), SK::statusSuccess);
    EXPECT_EQ(SK::read(service, "alice").value, binary);
    EXPECT_EQ(SK::write(service, "bob", toBytes("b")), SK::statusSuccess);
    const std::string other = "x" + service;  // does not begin with the prefix
    EXPECT_EQ(SK::write(other, "alice", toBytes("o")), SK::statusSuccess);

    KeychainStatus status = SK::statusIOError;
    auto listed = SK::items(service, &status);
    EXPECT_EQ(status, SK::statusSuccess);
    ASSERT_EQ(listed.size(), 2u);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed[0], std::make_pair(service, std::string("alice")));
    EXPECT_EQ(listed[1], std::make_pair(service, std::string("bob")));
    for (const auto& [s, a] : SK::items("tavremul-test-")) EXPECT_NE(s, other) << a;

    EXPECT_EQ(SK::deleteItem(service, std::string("alice")), SK::statusSuccess);
    EXPECT_EQ(SK::read(service, "alice").status, SK::statusItemNotFound);
    EXPECT_EQ(SK::deleteItem(service, std::string("alice")), SK::statusItemNotFound);
    EXPECT_EQ(text(SK::read(service, "bob").value), "b");
    // Without an account every account of the service goes.
    EXPECT_EQ(SK::deleteItem(service, std::nullopt), SK::statusSuccess);
    EXPECT_TRUE(SK::items(service).empty());
    EXPECT_EQ(text(SK::read(other, "alice").value), "o");
    SK::deleteItem(other, std::nullopt);
}

TEST_F(KeyringStore, TwinIsPreferredForReadsAndWritesOnceItExists) {
    const std::string service = uniqueService("twin");
    ASSERT_EQ(SK::write(service, "acc", toBytes("plain")), SK::statusSuccess);
    EXPECT_EQ(lookupExact(service, "acc"), "plain");
    EXPECT_EQ(lookupExact(service, "acc#app"), "<absent>");

    // Make the twin exist (as any earlier run that met a locked item would have).
    ASSERT_EQ(SK::write(service, "acc#app", toBytes("twin")), SK::statusSuccess);
    EXPECT_EQ(text(SK::read(service, "acc").value), "twin");
    EXPECT_EQ(SK::write(service, "acc", toBytes("new")), SK::statusSuccess);
    EXPECT_EQ(lookupExact(service, "acc#app"), "new");
    EXPECT_EQ(lookupExact(service, "acc"), "plain");

    // Without the twin the plain item shows again.
    EXPECT_EQ(SK::deleteItem(service, std::string("acc#app")), SK::statusSuccess);
    EXPECT_EQ(text(SK::read(service, "acc").value), "plain");
    SK::deleteItem(service, std::nullopt);
}

TEST_F(KeyringStore, LockedPlainItemMakesWritesUseTheTwin) {
    KeyringControl keyring;
    const std::string service = uniqueService("lockedplain");
    ASSERT_EQ(SK::write(service, "acc", toBytes("old")), SK::statusSuccess);

    // The plain item stays in the login collection, which gets locked; new items go to a
    // second, unlocked collection made the default.
    const std::string second = keyring.create("Second");
    ASSERT_FALSE(second.empty()) << keyring.lastError();
    ASSERT_TRUE(keyring.setDefault(second)) << keyring.lastError();
    ASSERT_TRUE(keyring.lock(KeyringControl::loginCollection)) << keyring.lastError();

    auto locked = SK::read(service, "acc");
    EXPECT_EQ(locked.status, SK::statusInteractionNotAllowed);
    EXPECT_FALSE(locked.value);

    EXPECT_EQ(SK::write(service, "acc", toBytes("fresh")), SK::statusSuccess);
    EXPECT_EQ(text(SK::read(service, "acc").value), "fresh");
    EXPECT_EQ(SK::write(service, "acc", toBytes("fresher")), SK::statusSuccess);

    // After unlocking, the plain item still holds its old value: writes never touched it.
    ASSERT_TRUE(keyring.unlock(KeyringControl::loginCollection)) << keyring.lastError();
    ASSERT_TRUE(keyring.setDefault(KeyringControl::loginCollection)) << keyring.lastError();
    EXPECT_EQ(lookupExact(service, "acc"), "old");
    EXPECT_EQ(text(SK::read(service, "acc").value), "fresher");
    SK::deleteItem(service, std::nullopt);
}

TEST_F(KeyringStore, LockedCollectionAnswersLockedWithoutPrompting) {
    KeyringControl keyring;
    const std::string service = uniqueService("locked");
    ASSERT_EQ(SK::write(service, "acc", toBytes("v")), SK::statusSuccess);
    SystemVault vault;
    const std::string key = service.substr(std::string("tavremul-test-").size());
    vault.write(key, "token");
    ASSERT_TRUE(keyring.lock(KeyringControl::loginCollection)) << keyring.lastError();

    // Every answer comes at once from the store (a prompt would have ended in the time-out,
    // which reports statusIOError instead).
    auto read = SK::read(service, "acc");
    EXPECT_EQ(read.status, SK::statusInteractionNotAllowed);
    EXPECT_FALSE(read.value);
    EXPECT_EQ(SK::write(service, "acc", toBytes("w")), SK::statusInteractionNotAllowed);
    EXPECT_EQ(SK::write(service, "never-written", toBytes("w")), SK::statusInteractionNotAllowed);
    EXPECT_EQ(SK::deleteItem(service, std::string("acc")), SK::statusInteractionNotAllowed);

    // The vault reads a locked item as absent and deletes without failing; a write fails.
    EXPECT_EQ(vault.read(key), std::nullopt);
    EXPECT_NO_THROW(vault.remove(key));
    try {
        vault.write(key, "other");
        ADD_FAILURE() << "write into a locked keyring succeeded";
    } catch (const SecretVaultError& e) {
        EXPECT_EQ(e.operation(), "write");
        EXPECT_EQ(e.status(), SK::statusInteractionNotAllowed);
    }

    ASSERT_TRUE(keyring.unlock(KeyringControl::loginCollection)) << keyring.lastError();
    EXPECT_EQ(text(SK::read(service, "acc").value), "v");
    EXPECT_EQ(vault.read(key), "token");
    vault.remove(key);
    SK::deleteItem(service, std::nullopt);
}

TEST_F(KeyringStore, SystemVaultTrimsReadsAndEmptyWriteRemovesBothItems) {
    SystemVault vault;
    const std::string key = uniqueService("vault");
    const std::string service = SystemVault::service(key);
    EXPECT_EQ(service, "tavremul-masa-" + key);
    EXPECT_EQ(vault.read(key), std::nullopt);

    vault.write(key, "  refresh-token\n");
    EXPECT_EQ(lookupExact(service, SystemVault::account()), "  refresh-token\n");
    EXPECT_EQ(vault.read(key), "refresh-token");

    // A twin as well; an empty write removes both.
    ASSERT_EQ(SK::write(service, SystemVault::account() + "#app", toBytes("twin")),
              SK::statusSuccess);
    EXPECT_EQ(vault.read(key), "twin");
    vault.write(key, "");
    EXPECT_EQ(vault.read(key), std::nullopt);
    EXPECT_EQ(lookupExact(service, SystemVault::account()), "<absent>");
    EXPECT_EQ(lookupExact(service, SystemVault::account() + "#app"), "<absent>");

    // Blanks and line breaks only read as absent; invalid UTF-8 is replaced, not refused.
    vault.write(key, " \t\r\n\u00A0");
    EXPECT_EQ(vault.read(key), std::nullopt);
    ASSERT_EQ(SK::write(service, SystemVault::account(), Bytes{'a', 0xFF, 'b'}), SK::statusSuccess);
    EXPECT_EQ(vault.read(key),
              "a\xEF\xBF\xBD"
              "b");
    vault.remove(key);
    EXPECT_EQ(vault.read(key), std::nullopt);
}

// A bus without that Secret Service, and a Secret Service that never answers (libsecret takes
// the service's bus name from SECRET_SERVICE_BUS_NAME).
TEST_F(KeyringStore, MissingOrSilentServiceFailsWithinTheTimeOut) {
    {
        ScopedEnv name("SECRET_SERVICE_BUS_NAME", "org.tavremul.NoSuchSecretService");
        EXPECT_EQ(SK::read("tavremul-test", "acc").status, SK::statusNotAvailable);
        EXPECT_EQ(SK::write("tavremul-test", "acc", toBytes("v")), SK::statusNotAvailable);
    }

    // A second connection owns a name and swallows every call addressed to it.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(address) << (error ? error->message : "");
    GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_TRUE(silent) << (error ? error->message : "");
    g_dbus_connection_set_exit_on_close(silent, FALSE);
    const guint filter = g_dbus_connection_add_filter(
        silent,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
            if (incoming &&
                g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(message);
                return nullptr;  // never answered
            }
            return message;
        },
        nullptr, nullptr);
    const std::string busName = "org.tavremul.SilentSecretService" + std::to_string(::getpid());
    GVariant* owned = g_dbus_connection_call_sync(
        silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", busName.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    ASSERT_TRUE(owned) << (error ? error->message : "");
    g_variant_unref(owned);

    {
        ScopedEnv name("SECRET_SERVICE_BUS_NAME", busName);
        SK::setTimeout(std::chrono::milliseconds(300));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(SK::read("tavremul-test", "acc").status, SK::statusIOError);
        EXPECT_EQ(SK::write("tavremul-test", "acc", toBytes("v")), SK::statusIOError);
        // Generous bound: the point is that the calls end, not how fast the machine is.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        SK::setTimeout(std::chrono::seconds(5));
    }
    g_dbus_connection_remove_filter(silent, filter);
    g_dbus_connection_close_sync(silent, nullptr, nullptr);
    g_object_unref(silent);
    // The real service still works afterwards.
    const std::string service = uniqueService("after");
    EXPECT_EQ(SK::write(service, "acc", toBytes("ok")), SK::statusSuccess);
    EXPECT_EQ(text(SK::read(service, "acc").value), "ok");
    SK::deleteItem(service, std::nullopt);
}

// Runs in its own process under CTest (each case does), so no earlier bus connection exists.
TEST(KeychainWithoutService, FailsFastWithItsOwnStatus) {
    if (test::realKeyringAvailable()) GTEST_SKIP() << "needs a process without a session bus";
    test::TempDir dir;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    ScopedEnv display("DISPLAY", std::nullopt);
    SK::setTimeout(std::chrono::seconds(60));  // a failure must not come from the time-out

    auto read = SK::read("tavremul-test", "acc");
    EXPECT_EQ(read.status, SK::statusNotAvailable);
    EXPECT_FALSE(read.value);
    EXPECT_EQ(SK::write("tavremul-test", "acc", toBytes("v")), SK::statusNotAvailable);
    EXPECT_EQ(SK::deleteItem("tavremul-test", std::string("acc")), SK::statusNotAvailable);
    KeychainStatus listed = SK::statusSuccess;
    EXPECT_TRUE(SK::items("tavremul-", &listed).empty());
    EXPECT_EQ(listed, SK::statusNotAvailable);  // told apart from an empty list
    EXPECT_FALSE(SK::isLocked(SK::statusNotAvailable));

    SystemVault vault;
    try {
        vault.read("token");
        ADD_FAILURE() << "read without a secret store succeeded";
    } catch (const SecretVaultError& e) {
        EXPECT_EQ(e.operation(), "read");
        EXPECT_EQ(e.status(), SK::statusNotAvailable);
        EXPECT_EQ(e.message(),
                  "Keychain read failed (-25291): " + SK::statusMessage(SK::statusNotAvailable));
        EXPECT_STREQ(e.what(), e.message().c_str());
    }
    try {
        vault.remove("token");
        ADD_FAILURE() << "delete without a secret store succeeded";
    } catch (const SecretVaultError& e) {
        EXPECT_EQ(e.operation(), "delete");
        EXPECT_EQ(e.status(), SK::statusNotAvailable);
    }
    SK::setTimeout(std::chrono::seconds(5));
}

TEST(MemoryVault, StoresReadsAndRemoves) {
    MemoryVault vault;
    SecretVault& v = vault;
    EXPECT_EQ(v.read("k"), std::nullopt);
    v.write("k", " value ");
    EXPECT_EQ(v.read("k"), " value ");
    v.write("k", "");
    EXPECT_EQ(v.read("k"), std::nullopt);
    v.write("k", "x");
    v.remove("k");
    v.remove("never");
    EXPECT_EQ(v.read("k"), std::nullopt);
}

TEST(SecretVaultError, DescriptionNamesOperationAndStatus) {
    SecretVaultError e("delete", -36);
    EXPECT_EQ(e.message().rfind("Keychain delete failed (-36): ", 0), 0u) << e.message();
    EXPECT_EQ(SecretVaultError("read", 12345).message(), "Keychain read failed (12345): ");
}
