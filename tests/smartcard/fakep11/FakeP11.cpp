// A tiny PKCS#11 module for the card-layer tests: it shows the token states a software token
// cannot (final try, locked PIN, PIN length range, entries left empty, an answer that does not
// verify). Its behaviour comes from the key=value file named by TAVREMUL_FAKEP11_CONFIG, read at
// C_Initialize; every call is appended to the file named by "log" (never a PIN).
//
// Keys (a copy of the module reads "<path>.conf" first): serials (comma list, default FAKE0001;
// empty: no token), label, pin, pin_masked (the PIN as hexadecimal of its bytes XOR 0x5A, so
// that the module itself holds no copy of it), min_pin, max_pin, flags (token flags), wrong_pin_rv
// (C_Login answer for a wrong PIN, default 0xa0), flags_after_wrong (token flags after a refused
// PIN), token_info_fails_after_wrong, key (PEM private key), cert (DER certificate),
// always_authenticate, empty (comma list of entries left null), initialize_rv,
// get_function_list_rv, no_function_list, setpin_rv, bad_signature, filler_certs (certificate
// objects without a value before the real one), slot_list_ms (each C_GetSlotList waits this
// long), tries (wrong PINs in a row that lock the PIN,
// telling nothing of the counter before; 0: never), log.
//
// A slot listing that is held: with slot_list_gate (a folder), a C_GetSlotList that finds the
// file "hold" there creates "inside" and waits until "hold" is gone, or at most
// slot_list_hold_ms when that is set. C_Finalize or the unloading of the module while a slot
// listing runs is the fault a caller must never commit: the module then writes "violation"
// into that folder and aborts.

#include <p11-kit/pkcs11.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> config;
std::vector<std::string> serials;
constexpr CK_FLAGS defaultFlags =
    CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
CK_FLAGS tokenFlags = defaultFlags;
bool tokenInfoFails = false;
bool userLoggedIn = false;
bool contextLoggedIn = false;
bool signActive = false;
CK_MECHANISM_TYPE signMechanism = 0;
bool findActive = false;
std::vector<CK_OBJECT_HANDLE> found;
std::size_t foundPos = 0;
EVP_PKEY* key = nullptr;
std::vector<unsigned char> certificate;
CK_FUNCTION_LIST functionList;

std::string get(const std::string& name, const std::string& fallback = {}) {
    auto it = config.find(name);
    return it == config.end() ? fallback : it->second;
}

unsigned long number(const std::string& name, unsigned long fallback) {
    auto it = config.find(name);
    return it == config.end() ? fallback : std::strtoul(it->second.c_str(), nullptr, 0);
}

void log(const std::string& line) {
    const std::string path = get("log");
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

void readConfig() {
    config.clear();
    // A copy of the module reads "<its own path>.conf" when there is one, so that several
    // copies can behave differently in one process.
    std::string path;
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&readConfig), &self) && self.dli_fname) {
        path = std::string(self.dli_fname) + ".conf";
    }
    std::ifstream in(path);
    if (!in) {
        const char* env = std::getenv("TAVREMUL_FAKEP11_CONFIG");
        if (!env) return;
        in = std::ifstream(env);
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#') continue;
        config[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

void fill(unsigned char* field, std::size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

CK_OBJECT_HANDLE keyHandle() {
    return 1000;
}
std::size_t fillerCount() {
    return number("filler_certs", 0);
}

// Object handles: 1..filler are empty certificates, filler+1 the certificate, 1000 the key.
bool isCertificate(CK_OBJECT_HANDLE h) {
    return h >= 1 && h <= fillerCount() + 1;
}

bool validSlot(CK_SLOT_ID slot) {
    return slot < serials.size();
}

bool pinMatches(CK_UTF8CHAR* pin, CK_ULONG len) {
    if (!pin) return false;
    const std::string masked = get("pin_masked");
    if (!masked.empty()) {
        // Compared byte by byte without ever forming the PIN.
        if (masked.size() != 2 * len) return false;
        for (CK_ULONG i = 0; i < len; ++i) {
            const unsigned long want = std::strtoul(masked.substr(2 * i, 2).c_str(), nullptr, 16);
            if ((pin[i] ^ 0x5A) != want) return false;
        }
        return true;
    }
    const std::string expected = get("pin", "1234");
    return len == expected.size() && std::memcmp(pin, expected.data(), len) == 0;
}

int wrongInARow = 0;

CK_RV refusePin() {
    tokenFlags |= number("flags_after_wrong", 0);
    const unsigned long tries = number("tries", 0);
    if (tries > 0 && static_cast<unsigned long>(++wrongInARow) >= tries) {
        tokenFlags |= CKF_USER_PIN_LOCKED;
        return CKR_PIN_LOCKED;
    }
    if (number("token_info_fails_after_wrong", 0)) tokenInfoFails = true;
    return number("wrong_pin_rv", CKR_PIN_INCORRECT);
}

void forgetKey() {
    if (key) EVP_PKEY_free(key);
    key = nullptr;
}

// Slot listings under way, on any thread.
std::atomic<int> listingsInFlight{0};

void refuseWhileListing(const char* what) {
    if (listingsInFlight.load() == 0) return;
    const std::string gate = get("slot_list_gate");
    if (!gate.empty()) {
        std::ofstream out(gate + "/violation", std::ios::app);
        out << what << " while C_GetSlotList runs\n";
    }
    std::abort();
}

// Holds the slot listing while the gate's "hold" file exists (see the top of the file).
void holdAtGate() {
    const std::string gate = get("slot_list_gate");
    if (gate.empty() || ::access((gate + "/hold").c_str(), F_OK) != 0) return;
    log("C_GetSlotList held");
    const int fd = ::open((gate + "/inside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    const unsigned long limit = number("slot_list_hold_ms", 0);
    const auto start = std::chrono::steady_clock::now();
    while (::access((gate + "/hold").c_str(), F_OK) == 0) {
        const auto spent = std::chrono::steady_clock::now() - start;
        if (limit && spent >= std::chrono::milliseconds(limit)) break;
        if (spent >= std::chrono::minutes(2)) break;  // never for ever
        usleep(5000);
    }
    log("C_GetSlotList released");
}

CK_RV initialize(void*) {
    readConfig();
    log("C_Initialize");
    serials = split(get("serials", "FAKE0001"));
    tokenFlags = number("flags", defaultFlags);
    wrongInARow = 0;
    tokenInfoFails = false;
    userLoggedIn = contextLoggedIn = signActive = findActive = false;
    forgetKey();
    if (const std::string k = get("key"); !k.empty()) {
        if (FILE* f = std::fopen(k.c_str(), "r")) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
    }
    certificate.clear();
    if (const std::string c = get("cert"); !c.empty()) {
        std::ifstream in(c, std::ios::binary);
        certificate.assign(std::istreambuf_iterator<char>(in), {});
    }
    return number("initialize_rv", CKR_OK);
}

CK_RV finalize(void*) {
    refuseWhileListing("C_Finalize");
    log("C_Finalize");
    forgetKey();
    return CKR_OK;
}

// A driver that is unloaded without C_Finalize (a failed start, a restart) leaves no key behind
// either: the leak checker of the sanitizer build sees the module's memory, not its globals.
[[gnu::destructor]] void unloaded() {
    refuseWhileListing("unloading");
    forgetKey();
}

CK_RV getInfo(CK_INFO* info) {
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    fill(info->manufacturerID, sizeof info->manufacturerID, "Tavremul Test");
    fill(info->libraryDescription, sizeof info->libraryDescription, "fake module");
    info->libraryVersion = {1, 2};
    return CKR_OK;
}

CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
    struct InFlight {
        InFlight() { ++listingsInFlight; }
        ~InFlight() { --listingsInFlight; }
    } inFlight;
    holdAtGate();
    // A slow reader: every slot listing takes this long.
    if (const unsigned long ms = number("slot_list_ms", 0))
        usleep(static_cast<useconds_t>(ms * 1000));
    if (!count) return CKR_ARGUMENTS_BAD;
    if (list) {
        if (*count < serials.size()) return CKR_BUFFER_TOO_SMALL;
        for (std::size_t i = 0; i < serials.size(); ++i) list[i] = i;
    }
    *count = serials.size();
    return CKR_OK;
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    if (!validSlot(slot)) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    fill(info->slotDescription, sizeof info->slotDescription,
         "Fake Reader " + std::to_string(slot));
    fill(info->manufacturerID, sizeof info->manufacturerID, "Tavremul Test");
    info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    if (!validSlot(slot)) return CKR_SLOT_ID_INVALID;
    if (tokenInfoFails) return CKR_DEVICE_ERROR;
    std::memset(info, 0, sizeof *info);
    fill(info->label, sizeof info->label, get("label", "Fake Card"));
    fill(info->manufacturerID, sizeof info->manufacturerID, "Tavremul Test");
    fill(info->model, sizeof info->model, "Fake");
    fill(info->serialNumber, sizeof info->serialNumber, serials[slot]);
    info->flags = tokenFlags;
    info->ulMinPinLen = number("min_pin", 4);
    info->ulMaxPinLen = number("max_pin", 8);
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    if (!validSlot(slot)) return CKR_SLOT_ID_INVALID;
    log("C_OpenSession");
    *session = 100 + slot;
    return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE) {
    log("C_CloseSession");
    userLoggedIn = false;
    return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len) {
    log("C_Login " + std::to_string(user));
    if (tokenFlags & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
    if (len < number("min_pin", 4) || len > number("max_pin", 8)) return CKR_PIN_LEN_RANGE;
    if (!pinMatches(pin, len)) return refusePin();
    // A right PIN resets the card's retry counter.
    tokenFlags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    wrongInARow = 0;
    if (user == CKU_CONTEXT_SPECIFIC) {
        if (!signActive) return CKR_OPERATION_NOT_INITIALIZED;
        contextLoggedIn = true;
    } else {
        userLoggedIn = true;
    }
    return CKR_OK;
}

CK_RV logout(CK_SESSION_HANDLE) {
    log("C_Logout");
    userLoggedIn = false;
    return CKR_OK;
}

CK_RV setPin(CK_SESSION_HANDLE, CK_UTF8CHAR* oldPin, CK_ULONG oldLen, CK_UTF8CHAR* newPin,
             CK_ULONG newLen) {
    log("C_SetPIN");
    if (config.count("setpin_rv")) return number("setpin_rv", CKR_OK);
    if (!pinMatches(oldPin, oldLen)) return refusePin();
    config["pin"] = std::string(reinterpret_cast<char*>(newPin), newLen);
    return CKR_OK;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* templ, CK_ULONG count) {
    found.clear();
    foundPos = 0;
    CK_OBJECT_CLASS wanted = ~0UL;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (templ[i].type == CKA_CLASS && templ[i].ulValueLen == sizeof wanted) {
            std::memcpy(&wanted, templ[i].pValue, sizeof wanted);
        }
    }
    if (wanted == CKO_CERTIFICATE && !certificate.empty()) {
        for (CK_OBJECT_HANDLE h = 1; h <= fillerCount() + 1; ++h) found.push_back(h);
    }
    if (wanted == CKO_PRIVATE_KEY && key && userLoggedIn) found.push_back(keyHandle());
    findActive = true;
    return CKR_OK;
}

CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
    if (!findActive) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    while (n < max && foundPos < found.size()) out[n++] = found[foundPos++];
    *count = n;
    return CKR_OK;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE) {
    findActive = false;
    return CKR_OK;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                        CK_ULONG count) {
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        std::vector<unsigned char> value;
        bool known = true;
        const unsigned char id = 0x42;
        if (isCertificate(object) && templ[i].type == CKA_VALUE) {
            if (object == fillerCount() + 1) value = certificate;
        } else if (templ[i].type == CKA_ID && (isCertificate(object) || object == keyHandle())) {
            value.assign(&id, &id + 1);
        } else if (object == keyHandle() && templ[i].type == CKA_KEY_TYPE) {
            CK_KEY_TYPE type = EVP_PKEY_base_id(key) == EVP_PKEY_EC ? CKK_EC : CKK_RSA;
            value.assign(reinterpret_cast<unsigned char*>(&type),
                         reinterpret_cast<unsigned char*>(&type) + sizeof type);
        } else if (object == keyHandle() && templ[i].type == CKA_ALWAYS_AUTHENTICATE) {
            CK_BBOOL flag = number("always_authenticate", 0) ? CK_TRUE : CK_FALSE;
            value.assign(&flag, &flag + 1);
        } else {
            known = false;
        }
        if (!known) {
            templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (templ[i].pValue) {
            if (templ[i].ulValueLen < value.size()) {
                rv = CKR_BUFFER_TOO_SMALL;
            } else if (!value.empty()) {
                std::memcpy(templ[i].pValue, value.data(), value.size());
            }
        }
        templ[i].ulValueLen = value.size();
    }
    return rv;
}

CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE object) {
    log("C_SignInit " + std::to_string(mechanism->mechanism));
    if (object != keyHandle() || !userLoggedIn) return CKR_KEY_HANDLE_INVALID;
    signActive = true;
    contextLoggedIn = false;
    signMechanism = mechanism->mechanism;
    return CKR_OK;
}

std::vector<unsigned char> makeSignature(const unsigned char* data, CK_ULONG len) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::vector<unsigned char> sig;
    if (!ctx || EVP_PKEY_sign_init(ctx) != 1) return sig;
    if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::size_t n = 0;
    EVP_PKEY_sign(ctx, nullptr, &n, data, len);
    sig.resize(n);
    if (EVP_PKEY_sign(ctx, sig.data(), &n, data, len) != 1) sig.clear();
    sig.resize(sig.empty() ? 0 : n);
    EVP_PKEY_CTX_free(ctx);
    if (EVP_PKEY_base_id(key) == EVP_PKEY_EC && !sig.empty()) {
        // The card answers r || s, each as wide as the curve order.
        const unsigned char* p = sig.data();
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        const int width = (EVP_PKEY_get_bits(key) + 7) / 8;
        std::vector<unsigned char> raw(2 * width, 0);
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed), raw.data(), width);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed), raw.data() + width, width);
        ECDSA_SIG_free(parsed);
        sig = raw;
    }
    return sig;
}

CK_RV signData(CK_SESSION_HANDLE, CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
    log(std::string(out ? "C_Sign " : "C_Sign length ") + std::to_string(len));
    if (!signActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (number("always_authenticate", 0) && !contextLoggedIn) return CKR_USER_NOT_LOGGED_IN;
    std::vector<unsigned char> sig = makeSignature(data, len);
    if (sig.empty()) return CKR_FUNCTION_FAILED;
    if (number("bad_signature", 0)) sig[sig.size() / 2] ^= 0x01;
    if (!out) {
        *outLen = sig.size();
        return CKR_OK;
    }
    if (*outLen < sig.size()) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(out, sig.data(), sig.size());
    *outLen = sig.size();
    signActive = false;
    contextLoggedIn = false;
    return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    readConfig();
    if (number("no_function_list", 0)) {
        *list = nullptr;
        return CKR_OK;
    }
    std::memset(&functionList, 0, sizeof functionList);
    functionList.version = {2, 40};
    functionList.C_Initialize = initialize;
    functionList.C_Finalize = finalize;
    functionList.C_GetInfo = getInfo;
    functionList.C_GetFunctionList = C_GetFunctionList;
    functionList.C_GetSlotList = getSlotList;
    functionList.C_GetSlotInfo = getSlotInfo;
    functionList.C_GetTokenInfo = getTokenInfo;
    functionList.C_OpenSession = openSession;
    functionList.C_CloseSession = closeSession;
    functionList.C_Login = login;
    functionList.C_Logout = logout;
    functionList.C_SetPIN = setPin;
    functionList.C_FindObjectsInit = findObjectsInit;
    functionList.C_FindObjects = findObjects;
    functionList.C_FindObjectsFinal = findObjectsFinal;
    functionList.C_GetAttributeValue = getAttributeValue;
    functionList.C_SignInit = signInit;
    functionList.C_Sign = signData;
    for (const auto& name : split(get("empty"))) {
        if (name == "C_SetPIN") functionList.C_SetPIN = nullptr;
        if (name == "C_Logout") functionList.C_Logout = nullptr;
        if (name == "C_GetSlotList") functionList.C_GetSlotList = nullptr;
        if (name == "C_GetInfo") functionList.C_GetInfo = nullptr;
        if (name == "C_OpenSession") functionList.C_OpenSession = nullptr;
        if (name == "C_Initialize") functionList.C_Initialize = nullptr;
        if (name == "C_SignInit") functionList.C_SignInit = nullptr;
    }
    *list = &functionList;
    return number("get_function_list_rv", CKR_OK);
}
