/*
 * Issues a root and a localhost server certificate for TLS over loopback, keeps both with the
 * server's private key in a secret vault, and gets the root trusted in NSS databases by running
 * certutil. storedMaterial returns a stored set that is complete, parses and is not close to
 * expiry; makeMaterial clears the vault accounts, builds a new set and stores it.
 * requestTrustIfNeeded takes such a set, tests it with isTrusted and, after the confirm callback
 * agrees, hands it to trustRoot; a refusal is remembered in a JSON settings file. Vault, clock,
 * signer and callbacks come from a mutex-guarded environment, copied before use.
 */
#include "localservices/LocalTLS.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/AtomicFile.h"
#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/Oids.h"
#include "foundation/Owned.h"
#include "foundation/SupportFolder.h"
#include "foundation/TemporaryNames.h"
#include "foundation/X509Cert.h"

namespace tavremul {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// The status the key store reports for a bad parameter; a key that cannot be made or whose
// public point cannot be exported is reported with it.
constexpr KeychainStatus statusParameter = -50;

const Bytes ipv4Loopback = {0x7F, 0x00, 0x00, 0x01};
const Bytes ipv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Guards `installed`. It is held just long enough to move or copy the environment, so vault access
// and user callbacks run without it.
std::mutex environmentLock;
LocalTLS::Environment installed;

Bytes concat(std::initializer_list<ByteView> pieces) {
    Bytes out;
    for (const auto piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

Bytes utf8(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Owned<EVP_PKEY> newP256Key() {
    // Yields an empty owner when generation fails, so callers must test the result before they use
    // the key.
    return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// The uncompressed public point (04, X, Y) of a P-256 key; empty when it cannot be exported.
Bytes publicPoint(EVP_PKEY* key) {
    // 65 bytes are the 04 marker plus 32 bytes each for X and Y. Any other length or first byte,
    // such as a compressed point, is refused below.
    Bytes point(65);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &length) != 1 ||
        length != 65 || point[0] != 0x04) {
        return {};
    }
    return point;
}

Bytes ecdsaSign(ByteView toBeSigned, EVP_PKEY* key) {
    const Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) return {};
    Bytes signature;
    std::size_t length = 0;
    // The first EVP_DigestSign call has no output buffer and reports just an upper bound for the
    // length; the second one signs. A DER-encoded ECDSA signature varies in length, so with a
    // bound of 72 and an actual length of 70 the buffer is cut to 70 afterwards. Left uncut, the
    // stray bytes would end up inside the certificate. An empty result means failure.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx.get(), nullptr, &length, toBeSigned.data(), toBeSigned.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(ctx.get(), signature.data(), &length, toBeSigned.data(),
                           toBeSigned.size()) == 1) {
            signature.resize(length);
        } else {
            signature.clear();
        }
    }
    return signature;
}

// PKCS #8 PEM of a private key; the intermediate buffer is wiped.
std::optional<std::string> privateKeyPem(EVP_PKEY* key) {
    const Owned<BIO> bio(BIO_new(BIO_s_secmem()));
    if (!bio) return std::nullopt;
    std::optional<std::string> out;
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        // `data` points into the BIO's own buffer, so the text has to be copied before `bio` is
        // destroyed. The returned copy is outside that wiped buffer, and the caller has to cleanse
        // it.
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        if (length > 0 && data) out = std::string(data, static_cast<std::size_t>(length));
    }
    return out;
}

Owned<EVP_PKEY> privateKeyFromPem(const std::string& pem) {
    // The BIO reads straight from `pem` without copying it, so the string must outlive the parse.
    const Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::shared_ptr<X509> platformCertificate(ByteView der) {
    const unsigned char* p = der.data();
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves `p` past what it parsed. Requiring it to land exactly at the end refuses a
    // valid certificate followed by even one extra byte.
    if (!cert || p != der.data() + der.size()) return nullptr;
    return std::shared_ptr<X509>(std::move(cert));
}

// ---- the two certificates, byte by byte ----

Bytes name(const std::string& commonName) {
    // Each attribute sits in a SET of its own, with its value as a UTF8String (0x0C). Verifiers
    // link a certificate to its issuer by comparing names, so the leaf's issuer and the root's
    // subject must both come from this function with the same common name.
    auto rdn = [](const char* oid, const std::string& value) {
        return DER::set({DER::sequence({DER::oid(oid), DER::tlv(0x0C, utf8(value))})});
    };
    return DER::sequence(
        {rdn(Oid::organizationName, "Tavremul"), rdn(Oid::commonName, commonName)});
}

// `value` must already be DER; it is wrapped in the OCTET STRING (0x04) that X.509 requires. The
// critical flag is written only when true, because DER leaves out a field that holds its default,
// here FALSE.
Bytes ext(const char* oid, bool critical, const Bytes& value) {
    std::vector<Bytes> parts = {DER::oid(oid)};
    if (critical) parts.push_back(Bytes{0x01, 0x01, 0xFF});
    parts.push_back(DER::tlv(0x04, value));
    return DER::sequence(parts);
}

// "localhost", 127.0.0.1 and ::1 as general names; addresses followed by a full mask of their
// own length when `mask` (for name constraints).
std::vector<Bytes> generalNames(bool mask) {
    auto address = [mask](const Bytes& ip) {
        return DER::tlv(0x87, mask ? concat({ip, Bytes(ip.size(), 0xFF)}) : ip);
    };
    return {DER::tlv(0x82, utf8("localhost")), address(ipv4Loopback), address(ipv6Loopback)};
}

// Builds the permitted list (tag 0xA0) of the root's name constraints. A verifier that honours
// them rejects a certificate under this root whose DNS name falls outside localhost or whose
// address is not one of the two loopback addresses. The names added to the leaf therefore have to
// stay within this list, which is why both come from generalNames.
Bytes nameConstraints() {
    Bytes subtrees;
    for (const auto& general : generalNames(true)) {
        const Bytes subtree = DER::sequence({general});
        subtrees.insert(subtrees.end(), subtree.begin(), subtree.end());
    }
    return DER::sequence({DER::tlv(0xA0, subtrees)});
}

Bytes bitString(ByteView content) {
    // The leading zero byte is the number of unused bits at the end; keys and signatures are whole
    // bytes, so none are unused.
    return DER::tlv(0x03, concat({Bytes{0x00}, content}));
}

// One certificate; empty when signing failed (a certificate is never stored unsigned).
Bytes certificate(const std::string& subject, const std::string& issuer, const Bytes& point,
                  EVP_PKEY* signer, system_clock::time_point notBefore,
                  system_clock::time_point notAfter, const std::vector<Bytes>& extensions,
                  const LocalTLS::Signer& sign) {
    Bytes serial(16);
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return {};
    // Clearing the top bit keeps the serial positive, and setting the lowest bit of the first byte
    // keeps that byte from being zero, so the number stays a full 16 bytes. For example 0x80
    // becomes 0x01 and 0xFE becomes 0x7F.
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x01);

    // Used twice, inside the signed part and beside the signature. X.509 requires the two to be
    // equal, so they share one value.
    const Bytes algorithm = DER::sequence({DER::oid(Oid::ecdsaWithSHA256)});
    const Bytes publicKeyInfo = DER::sequence(
        {DER::sequence({DER::oid(Oid::ecPublicKey), DER::oid(Oid::prime256v1)}), bitString(point)});
    // The order of the fields is fixed by X.509. The value 2 in the first one means version 3,
    // which a certificate must declare to carry extensions.
    const Bytes tbs = DER::sequence({
        DER::tlv(0xA0, DER::integer(2)),
        DER::unsignedInteger(serial),
        algorithm,
        name(issuer),
        DER::sequence({DER::utcTime(notBefore), DER::utcTime(notAfter)}),
        name(subject),
        publicKeyInfo,
        DER::tlv(0xA3, DER::sequence(extensions)),
    });
    // The signature covers exactly the bytes of `tbs`, so the same buffer is placed in the final
    // sequence instead of being encoded again.
    const Bytes signature = sign(tbs, signer);
    if (signature.empty()) return {};
    return DER::sequence({tbs, algorithm, bitString(signature)});
}

// ---- the settings file ----

fs::path settingsPath(const LocalTLS::Environment& env) {
    if (!env.settingsFile.empty()) return env.settingsFile;
    return supportFolder() / "local-tls.json";
}

nlohmann::json readSettings(const fs::path& path) {
    const auto bytes = readFileBytes(path, 65536);
    if (!bytes) return nlohmann::json::object();
    // Exceptions are off, so malformed text gives a discarded value that is not an object. Callers
    // thus receive an object in every case and can look up keys without further checks.
    auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

void writeSettings(const LocalTLS::Environment& env, const nlohmann::json& settings) {
    try {
        ensurePrivateFolder(settingsPath(env).parent_path());
        writeFileAtomically(settingsPath(env), std::string_view(settings.dump()), 0600);
    } catch (const std::exception&) {
        // The refusal date is a convenience; without it the user is simply asked again.
    }
}

std::optional<system_clock::time_point> readDeclined(const LocalTLS::Environment& env) {
    const auto settings = readSettings(settingsPath(env));
    const auto it = settings.find(LocalTLS::declinedKey);
    // A value of another type, such as a string or a fraction, counts as no refusal on record.
    if (it == settings.end() || !it->is_number_integer()) return std::nullopt;
    return system_clock::time_point(std::chrono::seconds(it->get<std::int64_t>()));
}

void storeDeclined(const LocalTLS::Environment& env,
                   std::optional<system_clock::time_point> moment) {
    // The whole object is read, changed in one key and written back, so other settings in the same
    // file survive.
    auto settings = readSettings(settingsPath(env));
    if (moment) {
        settings[LocalTLS::declinedKey] =
            std::chrono::duration_cast<std::chrono::seconds>(moment->time_since_epoch()).count();
    } else {
        // With nothing to erase the file is left alone, so clearing a refusal that was never
        // recorded does not create it.
        if (!settings.contains(LocalTLS::declinedKey)) return;
        settings.erase(LocalTLS::declinedKey);
    }
    writeSettings(env, settings);
}

// ---- the identity: the stored key paired with the service certificate ----

struct Identity {
    // Set only when `status` is success; otherwise `status` tells why there is no identity.
    std::optional<LocalHTTPTLSOptions> options;
    KeychainStatus status = SilentKeychain::statusSuccess;
};

// Reads the private key from the vault and pairs it with `leaf`. A key that is absent, does not
// parse or belongs to another certificate is reported as item not found, while a vault error keeps
// its own status so that makeMaterial can pass the reason on.
Identity formIdentity(const LocalTLS::Environment& env, const Bytes& leaf) {
    std::optional<std::string> pem;
    try {
        pem = env.vault->read(LocalTLS::keyAccount);
    } catch (const SecretVaultError& e) {
        return {std::nullopt, e.status()};
    } catch (const std::exception&) {
        return {std::nullopt, SilentKeychain::statusIOError};
    }
    if (!pem) return {std::nullopt, SilentKeychain::statusItemNotFound};
    const std::shared_ptr<EVP_PKEY> key = privateKeyFromPem(*pem);
    // The parsed key no longer needs the text, so the plain PEM is wiped before the checks that
    // may return early.
    OPENSSL_cleanse(pem->data(), pem->size());
    const auto cert = platformCertificate(leaf);
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) {
        return {std::nullopt, SilentKeychain::statusItemNotFound};
    }
    LocalHTTPTLSOptions options;
    options.certificateChain = leaf;
    // The lambda holds shared ownership of key and certificate, so they live as long as any copy
    // of the options does. The certificate is installed before the key, and the last call confirms
    // that the context holds a matching pair; the first step to fail makes the result false.
    options.configure = [key, cert](SSL_CTX* ctx) {
        return SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
               SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    };
    return {std::move(options), SilentKeychain::statusSuccess};
}

// ---- certutil ----

struct ChildResult {
    // Stays -1 when the child could not be started, timed out or was ended by a signal. 127 is
    // also what the child returns when its set-up or execv fails, so callers treat only 0 as
    // success.
    int exitCode = -1;
    std::string out;
};

// Runs `program` with `args` (never through a shell): stdin and stderr on /dev/null, every
// other descriptor closed, stdout captured; killed after `timeout`.
ChildResult runChild(const fs::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ChildResult result;
    std::vector<std::string> argvText = {program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // These pointers refer to the strings in `argvText`, which must not change from here on. Both
    // vectors are filled before fork because allocating memory in the child of a multithreaded
    // process can deadlock.
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps the pipe from leaking into a program that another thread starts at the
    // same time. The dup2 copy on descriptor 1 does not inherit that flag, so the child's output
    // survives execv.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return result;
    }
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(pipeFds[1], 1) < 0 ||
            dup2(devnull, 2) < 0) {
            // _exit skips the exit handlers and stream flushing that belong to the parent's copied
            // state.
            _exit(127);
        }
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its write end, or read would never report end of file once the child
    // has finished.
    close(pipeFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        // The remaining time is worked out anew on each turn, so the limit covers the whole
        // reading phase and not each wait. After 12 of 30 seconds, poll may wait 18000 ms at most.
        // The steady clock keeps changes to the system time from stretching or cutting it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past 1 MiB the output is still read but dropped, because a child facing a full pipe
        // would block. The size is tested before appending, so the text can exceed the limit by
        // less than one buffer.
        if (result.out.size() < (1u << 20)) result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped after a kill as well, so it does not remain as a zombie; a signal that
    // interrupts the wait just repeats it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string sqlDatabase(const fs::path& folder) {
    // The prefix selects the SQLite form of an NSS database, the one whose certificate file is
    // cert9.db.
    return "sql:" + folder.string();
}

// Whether `certutil -L` of the database lists the nickname as a trusted TLS root.
bool listsTrusted(const fs::path& certutil, const fs::path& database, const std::string& nick) {
    if (!fs::exists(database / "cert9.db")) return false;
    const auto listing = runChild(certutil, {"-L", "-d", sqlDatabase(database)});
    if (listing.exitCode != 0) return false;
    std::size_t start = 0;
    while (start < listing.out.size()) {
        std::size_t end = listing.out.find('\n', start);
        if (end == std::string::npos) end = listing.out.size();
        const std::string_view line(listing.out.data() + start, end - start);
        // The nickname opens the line and the flags follow after blanks, as three comma-separated
        // fields for TLS, e-mail and code signing. For a rest of "   C,," the flags are "C,," and
        // the TLS field is "C", which counts as trusted. A lower-case "c" marks a valid but
        // untrusted CA and does not match.
        if (line.rfind(nick, 0) == 0) {
            const std::string_view rest = line.substr(nick.size());
            const std::size_t flagsAt = rest.find_first_not_of(" \t");
            if (flagsAt != std::string_view::npos) {
                const std::string_view flags = rest.substr(flagsAt);
                const std::string_view ssl = flags.substr(0, flags.find(','));
                if (ssl.find('C') != std::string_view::npos) return true;
            }
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

// ---- errors ----

namespace {

// What went wrong with the secret store, as this system sees it (the status numbers are only
// our own labels and mean nothing to a reader).
std::string storeReason(KeychainStatus status) {
    switch (status) {
        case SilentKeychain::statusInteractionNotAllowed:
            return localizedFormat("srv_tls_store_locked");
        case SilentKeychain::statusNotAvailable:
            return localizedFormat("srv_tls_store_unavailable");
        case SilentKeychain::statusAuthFailed:
            return localizedFormat("srv_tls_store_refused");
        case SilentKeychain::statusItemNotFound:
            return localizedFormat("srv_tls_store_missing");
        case statusParameter:
            return localizedFormat("srv_tls_store_bad_material");
        default:
            return localizedFormat("srv_tls_store_no_answer");
    }
}

// Builds the message before the TLSError object exists, since the base class needs it at
// construction. The certificate kind has no store status, so its message carries no reason.
Error tlsFailure(LocalTLS::TLSError::Kind kind, KeychainStatus status) {
    switch (kind) {
        case LocalTLS::TLSError::Kind::keychain:
            return Error::fromKey("srv_tls_keychain_failed", storeReason(status));
        case LocalTLS::TLSError::Kind::identity:
            return Error::fromKey("srv_tls_identity_failed", storeReason(status));
        case LocalTLS::TLSError::Kind::certificate:
            break;
    }
    return Error::fromKey("srv_tls_certificate_failed");
}

}  // namespace

LocalTLS::TLSError::TLSError(Kind kind, KeychainStatus status)
    : Error(tlsFailure(kind, status)),
      kind_(kind),
      status_(kind == Kind::certificate ? 0 : status) {}

// ---- environment ----

void LocalTLS::setEnvironment(Environment environment) {
    std::scoped_lock lock(environmentLock);
    installed = std::move(environment);
}

LocalTLS::Environment LocalTLS::environment() {
    Environment env;
    {
        // The inner scope frees the lock right after the copy. The defaults below are filled into
        // that copy, so `installed` keeps its empty members.
        std::scoped_lock lock(environmentLock);
        env = installed;
    }
    if (!env.vault) {
        // One default vault is created on first use and shared by later calls.
        static const auto keychain = std::make_shared<KeychainVault>();
        env.vault = keychain;
    }
    if (!env.now) env.now = [] { return system_clock::now(); };
    if (!env.nssDatabases) env.nssDatabases = [] { return defaultNssDatabases(); };
    if (!env.sign) env.sign = ecdsaSign;
    return env;
}

// ---- the product's secret store ----

std::optional<std::string> LocalTLS::KeychainVault::read(const std::string& key) {
    const auto result = SilentKeychain::read(service, key);
    // Three outcomes are kept apart: a value, no item (nullopt) and a throw for any other status.
    // A locked store is therefore not mistaken for an empty one.
    if (result.value) return std::string(result.value->begin(), result.value->end());
    if (result.status == SilentKeychain::statusItemNotFound) return std::nullopt;
    throw SecretVaultError("read", result.status);
}

void LocalTLS::KeychainVault::write(const std::string& key, const std::string& value) {
    const auto status = SilentKeychain::write(
        service, key, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    if (status != SilentKeychain::statusSuccess) throw SecretVaultError("write", status);
}

void LocalTLS::KeychainVault::remove(const std::string& key) {
    // Two items are deleted for a key, the one with the "#app" suffix and the plain one. Neither
    // outcome is looked at, so removing something absent is not an error.
    SilentKeychain::deleteItem(service, key + "#app");
    SilentKeychain::deleteItem(service, key);
}

// ---- material ----

std::optional<LocalTLS::Material> LocalTLS::storedMaterial() {
    // Nothing partial is returned: a missing item, unreadable data, a lifetime close to its end or
    // a vault error all give nullopt.
    try {
        const Environment env = environment();
        const auto leaf = env.vault->read("leaf");
        const auto root = env.vault->read("root");
        if (!leaf || !root) return std::nullopt;
        const Bytes leafDer(leaf->begin(), leaf->end());
        const Bytes rootDer(root->begin(), root->end());
        if (!platformCertificate(leafDer) || !platformCertificate(rootDer)) return std::nullopt;
        // Built only for the check: bytes this parser cannot read make the constructor throw,
        // which ends in the handler below.
        X509Cert checkLeaf(leafDer);
        X509Cert checkRoot(rootDer);

        const auto expires = env.vault->read("expires");
        if (!expires || expires->empty()) return std::nullopt;
        std::int64_t seconds = 0;
        // The whole text must be a number; "1700000000x" stops at the x, leaves `end` short and is
        // refused.
        const auto [end, ec] =
            std::from_chars(expires->data(), expires->data() + expires->size(), seconds);
        if (ec != std::errc() || end != expires->data() + expires->size()) return std::nullopt;
        const auto left = system_clock::time_point(std::chrono::seconds(seconds)) - env.now();
        // The bound itself counts as too late: a certificate with exactly `renewBefore` left is no
        // longer handed out.
        if (left <= renewBefore) return std::nullopt;

        auto identity = formIdentity(env, leafDer);
        if (!identity.options) return std::nullopt;
        return Material{std::move(*identity.options), leafDer, rootDer};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

LocalTLS::Material LocalTLS::makeMaterial() {
    const Environment env = environment();
    // The old set goes before anything new is made, so a failure further down leaves the caller
    // without stored material unless the removal itself failed.
    removeKeys();

    const Owned<EVP_PKEY> key = newP256Key();
    if (!key) throw TLSError(TLSError::Kind::keychain, statusParameter);
    const Bytes leafPoint = publicPoint(key.get());
    if (leafPoint.empty()) throw TLSError(TLSError::Kind::keychain, statusParameter);

    // The root's key exists only until this function returns.
    const Owned<EVP_PKEY> rootKey = newP256Key();
    const Bytes rootPoint = rootKey ? publicPoint(rootKey.get()) : Bytes();
    if (rootPoint.empty()) throw TLSError(TLSError::Kind::certificate, 0);

    // Both lifetimes are counted from one reading of the clock. The start is moved back by
    // `backdate`, so a client whose clock runs a little behind does not find the certificates not
    // yet valid.
    const auto now = env.now();
    const auto notBefore = now - backdate;
    const auto rootNotAfter = now + rootLifetime;
    const auto leafNotAfter = now + serviceLifetime;

    // The same identifier goes into the root as subject key and into the leaf as authority key.
    // Verifiers use it to find the issuer, so the two must stay equal.
    const Bytes rootKeyId = Digest::sha1(rootPoint);
    // Subject and issuer are the same and the root signs itself. Basic constraints say CA with a
    // path length of 0, so it can issue end certificates but no further CA. The last key usage
    // byte, 0x06, sets the bits for signing certificates and revocation lists, with 1 bit unused.
    const Bytes root = certificate(
        rootCommonName, rootCommonName, rootPoint, rootKey.get(), notBefore, rootNotAfter,
        {
            ext(Oid::basicConstraints, true,
                DER::sequence({Bytes{0x01, 0x01, 0xFF}, DER::integer(0)})),
            ext(Oid::keyUsage, true, Bytes{0x03, 0x02, 0x01, 0x06}),
            ext(Oid::subjectKeyIdentifier, false, DER::tlv(0x04, rootKeyId)),
            ext(Oid::nameConstraints, true, nameConstraints()),
        },
        env.sign);
    // Signed with the root's key but carrying the service's own public point. The empty basic
    // constraints mean "not a CA", because the default is left out; key usage 0x80 with 7 unused
    // bits is digital signature alone. Clients match the host they connect to against the
    // alternative names, not the common name.
    const Bytes leaf = certificate(
        serviceCommonName, rootCommonName, leafPoint, rootKey.get(), notBefore, leafNotAfter,
        {
            ext(Oid::basicConstraints, true, DER::sequence({})),
            ext(Oid::keyUsage, true, Bytes{0x03, 0x02, 0x07, 0x80}),
            ext(Oid::extendedKeyUsage, false, DER::sequence({DER::oid(Oid::serverAuth)})),
            ext(Oid::subjectAltName, false, DER::sequence(generalNames(false))),
            ext(Oid::subjectKeyIdentifier, false, DER::tlv(0x04, Digest::sha1(leafPoint))),
            ext(Oid::authorityKeyIdentifier, false, DER::sequence({DER::tlv(0x80, rootKeyId)})),
        },
        env.sign);
    // An unsigned certificate is never stored: nothing has been written yet.
    if (root.empty() || leaf.empty()) throw TLSError(TLSError::Kind::certificate, 0);
    // Both results are parsed back by OpenSSL and then by X509Cert, the two parsers storedMaterial
    // applies later, so a set it would reject as unreadable is not written.
    if (!platformCertificate(leaf) || !platformCertificate(root)) {
        throw TLSError(TLSError::Kind::certificate, 0);
    }
    try {
        X509Cert checkLeaf(leaf);
        X509Cert checkRoot(root);
    } catch (const DER::DERError&) {
        throw TLSError(TLSError::Kind::certificate, 0);
    }

    auto pem = privateKeyPem(key.get());
    if (!pem) throw TLSError(TLSError::Kind::keychain, statusParameter);
    // Kept as decimal seconds since the epoch, the form storedMaterial parses back, which spares
    // it from reading the date out of the certificate.
    const auto expires =
        std::chrono::duration_cast<std::chrono::seconds>(leafNotAfter.time_since_epoch()).count();
    const std::vector<std::pair<std::string, std::string>> items = {
        {"leaf", std::string(leaf.begin(), leaf.end())},
        {"root", std::string(root.begin(), root.end())},
        {"expires", std::to_string(expires)},
    };
    try {
        // The key is written first and its text wiped at once. The handlers wipe it too, because a
        // throw from this very write skips the next line.
        env.vault->write(keyAccount, *pem);
        OPENSSL_cleanse(pem->data(), pem->size());
        for (const auto& [account, value] : items) env.vault->write(account, value);
    } catch (const SecretVaultError& e) {
        OPENSSL_cleanse(pem->data(), pem->size());
        throw TLSError(TLSError::Kind::keychain, e.status());
    } catch (const std::exception&) {
        OPENSSL_cleanse(pem->data(), pem->size());
        throw TLSError(TLSError::Kind::keychain, SilentKeychain::statusIOError);
    }

    // New material means a new root: offer it for trust at once.
    storeDeclined(env, std::nullopt);

    // The key is read back from the vault instead of reusing the one in memory, so success also
    // shows that the stored copy can be read and fits the new leaf.
    auto identity = formIdentity(env, leaf);
    if (!identity.options) throw TLSError(TLSError::Kind::identity, identity.status);
    return Material{std::move(*identity.options), leaf, root};
}

void LocalTLS::removeKeys() {
    const Environment env = environment();
    for (const char* account : {keyAccount, "leaf", "root", "expires"}) {
        // Each account has its own try, so one that fails does not keep the others from being
        // removed.
        try {
            env.vault->remove(account);
        } catch (const std::exception&) {
            // Missing or locked items stay; the next material replaces them.
        }
    }
}

// ---- trust ----

std::string LocalTLS::nickname(ByteView rootDer) {
    const Bytes digest = Digest::sha256(rootDer);
    // Four digest bytes give the 8 hexadecimal digits that removeTrustedRoots expects after the
    // common name; changing the length here means changing it there. A new root gets a different
    // name, so an older entry is not taken for it.
    return std::string(rootCommonName) + " " + hexString(ByteView(digest).first(4));
}

std::vector<std::string> LocalTLS::removeTrustedRoots(const std::vector<fs::path>& databases,
                                                      const fs::path& certutil) {
    const std::string prefix = std::string(rootCommonName) + " ";
    std::vector<std::string> removed;
    for (const auto& database : databases) {
        std::error_code ec;
        if (!fs::exists(database / "cert9.db", ec)) continue;
        const auto listing = runChild(certutil, {"-L", "-d", sqlDatabase(database)});
        if (listing.exitCode != 0) continue;
        std::vector<std::string> nicknames;
        std::size_t start = 0;
        while (start < listing.out.size()) {
            std::size_t end = listing.out.find('\n', start);
            if (end == std::string::npos) end = listing.out.size();
            const std::string line = listing.out.substr(start, end - start);
            start = end + 1;
            // Our nickname: the prefix, 8 hexadecimal digits, then the blanks before the flags.
            const std::size_t size = prefix.size() + 8;
            // The length test comes before `line[size]` is read, so a line that ends right after
            // the digits is skipped and not read past its end.
            if (line.rfind(prefix, 0) != 0 || line.size() <= size ||
                (line[size] != ' ' && line[size] != '\t'))
                continue;
            const std::string hex = line.substr(prefix.size(), 8);
            if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
            nicknames.push_back(line.substr(0, size));
        }
        for (const auto& nick : nicknames) {
            // An entry is reported only when certutil confirms the deletion; a failure leaves it
            // out and the loop goes on.
            if (runChild(certutil, {"-D", "-d", sqlDatabase(database), "-n", nick}).exitCode == 0)
                removed.push_back(database.string() + ": " + nick);
        }
    }
    return removed;
}

std::optional<system_clock::time_point> LocalTLS::declinedAt() {
    return readDeclined(environment());
}

std::vector<fs::path> LocalTLS::defaultNssDatabases() {
    std::vector<fs::path> out;
    const char* home = std::getenv("HOME");
    // Without an absolute home path there is nothing to search, and the list stays empty.
    if (!home || home[0] != '/') return out;
    // Listed even if it does not exist yet, unlike the Firefox profiles below, which need a
    // cert9.db. trustRoot creates it when needed, and until then isTrusted answers false.
    out.push_back(fs::path(home) / ".pki" / "nssdb");
    for (const fs::path& profiles :
         {fs::path(home) / ".mozilla" / "firefox",
          fs::path(home) / "snap" / "firefox" / "common" / ".mozilla" / "firefox"}) {
        std::error_code ec;
        // A missing profile folder sets `ec`, which skips the loop, and an error while advancing
        // ends it, so neither throws.
        for (fs::directory_iterator it(profiles, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (it->is_directory(e2) && !it->is_symlink(e2) &&
                fs::exists(it->path() / "cert9.db", e2)) {
                out.push_back(it->path());
            }
        }
    }
    return out;
}

bool LocalTLS::isTrusted(const Material& material) {
    // Two things must hold: the leaf verifies against this root, and each database lists the root
    // as trusted. The first is checked in a store holding just this root, so the system's own
    // trusted certificates play no part.
    const Environment env = environment();
    const auto leaf = platformCertificate(material.leaf);
    const auto root = platformCertificate(material.root);
    if (!leaf || !root) return false;

    // The store takes a reference of its own to the root; the context goes before the store.
    const Owned<X509_STORE> store(X509_STORE_new());
    const Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    bool chainOk = false;
    if (store && ctx && X509_STORE_add_cert(store.get(), root.get()) == 1 &&
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) == 1) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
        X509_VERIFY_PARAM_set_time(param, system_clock::to_time_t(env.now()));
        X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1");
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        chainOk = X509_verify_cert(ctx.get()) == 1;
    }
    if (!chainOk) return false;

    const std::string nick = nickname(material.root);
    for (const auto& database : env.nssDatabases()) {
        // One database without the root is enough for false. With an empty list, the chain check
        // alone decides.
        if (!listsTrusted(env.certutil, database, nick)) return false;
    }
    return true;
}

bool LocalTLS::trustRoot(const Material& material, const std::vector<fs::path>& databases,
                         const fs::path& certutil) {
    if (!platformCertificate(material.root)) return false;
    // The root (public) goes to certutil through a file of a private temporary folder.
    fs::path folder;
    try {
        folder = TemporaryNames::createFolder(fs::temp_directory_path());
    } catch (const std::exception&) {
        return false;
    }
    const fs::path rootFile = folder / "root.der";
    bool ok = true;
    try {
        writeFileAtomically(rootFile, ByteView(material.root), 0600);
        const std::string nick = nickname(material.root);
        for (const auto& database : databases) {
            std::error_code ec;
            if (!fs::exists(database / "cert9.db", ec)) {
                // A database that does not exist is created first, in a folder open to its owner
                // only. The empty password lets certutil run without a prompt, which it could not
                // get answered with its input on /dev/null.
                fs::create_directories(database, ec);
                fs::permissions(database, fs::perms::owner_all, ec);
                if (runChild(certutil, {"-N", "--empty-password", "-d", sqlDatabase(database)})
                        .exitCode != 0) {
                    // A failure here makes the final result false, but the remaining databases are
                    // still served.
                    ok = false;
                    continue;
                }
            }
            // "C,," marks the root as a trusted CA for TLS servers and leaves the e-mail and code
            // signing fields empty. The "C" is what listsTrusted looks for.
            const auto added = runChild(certutil, {"-A", "-d", sqlDatabase(database), "-n", nick,
                                                   "-t", "C,,", "-i", rootFile.string()});
            if (added.exitCode != 0) ok = false;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    std::error_code ec;
    // Reached after success and failure alike because exceptions were caught above; a failed
    // clean-up does not change the result.
    fs::remove_all(folder, ec);
    return ok;
}

void LocalTLS::requestTrustIfNeeded(const Material& material) {
    const Environment env = environment();
    if (isTrusted(material)) return;
    const auto now = env.now();
    // A recent refusal suppresses the question. Once exactly `askAgainAfter` has passed the user
    // is asked again, and makeMaterial clears the record so that a new root is offered at once.
    if (const auto declined = readDeclined(env); declined && now - *declined < askAgainAfter) {
        return;
    }
    // With no way to ask, nothing is installed and no refusal is recorded.
    if (!env.confirmTrust) return;
    bool trusted = false;
    try {
        // The && keeps trustRoot from running unless the user agreed.
        trusted =
            env.confirmTrust(material) && trustRoot(material, env.nssDatabases(), env.certutil);
    } catch (const std::exception&) {
        trusted = false;
    }
    // A refusal, a failed installation and an exception are recorded alike, so each of them
    // postpones the next question. The moment stored is the one taken before the question was
    // shown.
    if (!trusted) storeDeclined(env, now);
}

}  // namespace tavremul
