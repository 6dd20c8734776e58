/*
 * Drives the smart card through its PKCS#11 library: lists cards, reads the signing certificate,
 * signs hashes, checks and changes the PIN, and collects diagnostics. An operation takes the card
 * lock, obtains the function list from library(), chooses a slot and works in a session on it.
 * Driver return codes become CardError through cardFailure() or pinError(). Signing, PIN and
 * certificate operations unload the driver after a failure that concerns neither the PIN nor a
 * pending card choice, so that the next call starts afresh. The helpers in the unnamed namespace
 * expect the caller to hold the card lock.
 */
#include "smartcard/Pkcs11.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/CertificateValidity.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "foundation/Owned.h"
#include "foundation/X509Cert.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11Internal.h"
#include "smartcard/Pkcs11Session.h"

namespace tavremul {

using namespace pkcs11detail;

namespace {

// ---- small driver helpers (card lock held) ----

std::string tokenSerial(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot) {
    // A token that cannot be read gives an empty serial instead of an error, so the other tokens
    // can still be listed. PKCS#11 text fields have a fixed width and no terminating zero, which
    // is why the size goes along.
    CK_TOKEN_INFO info{};
    if (TAVREMUL_P11_CALL(fl, C_GetTokenInfo, slot, &info) != CKR_OK) return {};
    return tokenText(info.serialNumber, sizeof info.serialNumber);
}

std::vector<CK_SLOT_ID> presentSlots(CK_FUNCTION_LIST* fl) {
    try {
        // A driver that fails to list its slots is treated like one without a card: activeSlot()
        // then reports NO_TOKEN and listCards() marks its result stale.
        return Pkcs11::slotList(fl, true);
    } catch (const CardError&) {
        return {};
    }
}

// Chooses the slot that operations on a single card use, from the tokens present and the serial
// the user selected. Throws when no slot can be chosen, so a returned slot came from the current
// list.
CK_SLOT_ID activeSlot(CK_FUNCTION_LIST* fl) {
    const auto slots = presentSlots(fl);
    if (slots.empty()) throw CardError::fromKey("NO_TOKEN", "core_pkcs11_no_card");
    std::vector<std::string> serials;
    // serials[i] has to belong to slots[i], because the choice comes back as a position. An
    // unreadable serial therefore stays in the list as an empty string.
    for (CK_SLOT_ID slot : slots) serials.push_back(tokenSerial(fl, slot));
    const auto choice = CardSelection::slotIndex(serials, CardSelection::selectedSerial());
    if (choice.index >= 0) return slots[static_cast<std::size_t>(choice.index)];
    // A pending choice keeps its own code because callers test for it: it is a question for the
    // user, not a driver fault, and the driver stays loaded.
    if (choice.error == "CARD_SELECTION_REQUIRED") {
        throw CardError::fromKey("CARD_SELECTION_REQUIRED", "core_pkcs11_card_selection_required");
    }
    throw CardError::fromKey("NO_TOKEN", "core_pkcs11_no_card");
}

// Collects the handles of all objects of one class, in batches of up to 32 until a batch comes
// back empty. With 40 objects the calls deliver 32, 8 and 0. The handles are only meaningful while
// the session is open.
std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session,
                                          CK_OBJECT_CLASS objectClass) {
    CK_ATTRIBUTE templ{CKA_CLASS, &objectClass, sizeof objectClass};
    CK_RV rv = TAVREMUL_P11_CALL(fl, C_FindObjectsInit, session, &templ, 1);
    if (rv != CKR_OK) throw Pkcs11::cardFailure(rv);
    std::vector<CK_OBJECT_HANDLE> found;
    for (;;) {
        CK_OBJECT_HANDLE batch[32];
        CK_ULONG count = 0;
        rv = TAVREMUL_P11_CALL(fl, C_FindObjects, session, batch, 32, &count);
        if (rv != CKR_OK) {
            // The search has to be ended on the error path too, since a session allows one active
            // search and the next C_FindObjectsInit would be refused.
            TAVREMUL_P11_CALL(fl, C_FindObjectsFinal, session);
            throw Pkcs11::cardFailure(rv);
        }
        if (count == 0) break;
        // The count comes from the driver, so it is capped at the size of the batch array before
        // it is used as a range.
        found.insert(found.end(), batch, batch + std::min<CK_ULONG>(count, 32));
    }
    TAVREMUL_P11_CALL(fl, C_FindObjectsFinal, session);
    return found;
}

// Reads one attribute in two calls: the first, without a buffer, asks for the length, and the
// second fills a buffer of that size. A failed call, an empty value or an implausible length all
// give an absent result, so callers need not tell them apart.
std::optional<Bytes> attribute(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE templ{type, nullptr, 0};
    if (TAVREMUL_P11_CALL(fl, C_GetAttributeValue, session, object, &templ, 1) != CKR_OK) {
        return std::nullopt;
    }
    // No attribute the card layer reads comes near this size; a larger claim is a driver fault.
    constexpr CK_ULONG maxAttributeBytes = 1 << 20;
    if (templ.ulValueLen == 0 || templ.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        templ.ulValueLen > maxAttributeBytes) {
        return std::nullopt;
    }
    Bytes value(templ.ulValueLen);
    templ.pValue = value.data();
    if (TAVREMUL_P11_CALL(fl, C_GetAttributeValue, session, object, &templ, 1) != CKR_OK) {
        return std::nullopt;
    }
    // The second call may report another length than the first. A shorter one trims the value, and
    // a longer one cannot stretch it past the bytes that were allocated.
    value.resize(std::min<std::size_t>(templ.ulValueLen, value.size()));
    return value;
}

// A certificate as found on the token, with its CKA_ID. The ID links it to its private key; when
// it is absent, privateKey() falls back to the first key.
struct CertificateObject {
    Bytes der;
    std::optional<Bytes> id;
};

// The certificate with the non-repudiation key usage, else the first one on the token.
std::optional<CertificateObject> signingCertificate(CK_FUNCTION_LIST* fl,
                                                    CK_SESSION_HANDLE session) {
    std::optional<CertificateObject> first;
    for (CK_OBJECT_HANDLE object : findObjects(fl, session, CKO_CERTIFICATE)) {
        auto value = attribute(fl, session, object, CKA_VALUE);
        if (!value || value->empty()) continue;
        CertificateObject found{*value, attribute(fl, session, object, CKA_ID)};
        // The first certificate with a value is remembered as the fallback before it is parsed, so
        // it may be one that CardCertificate::make() cannot read. Callers check for that again.
        if (!first) first = found;
        if (auto cert = CardCertificate::make(found.der); cert && cert->hasNonRepudiation()) {
            return found;
        }
    }
    return first;
}

// Finds the private key that belongs to the certificate by comparing CKA_ID values. Without an ID,
// or when none matches, the token's first private key is used. Many tokens show private keys only
// after login, so signHash() calls this once the PIN has been accepted.
CK_OBJECT_HANDLE privateKey(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session,
                            const std::optional<Bytes>& certificateID) {
    const auto keys = findObjects(fl, session, CKO_PRIVATE_KEY);
    if (keys.empty()) throw CardError::fromKey(std::nullopt, "core_pkcs11_no_private_key");
    if (certificateID) {
        for (CK_OBJECT_HANDLE key : keys) {
            // A key without a readable ID compares as absent and so cannot equal the certificate's
            // ID, which is present here.
            if (attribute(fl, session, key, CKA_ID) == certificateID) return key;
        }
    }
    return keys.front();
}

// Turns the result of a PIN operation into an error that is marked as a PIN error, with a hint
// about the remaining tries where the token gives one. The token information is read after the
// refusal, so its flags already reflect the failed try.
CardError pinError(CK_RV rv, CK_FUNCTION_LIST* fl, CK_SLOT_ID slot) {
    // The PIN codes are consecutive, from CKR_PIN_INCORRECT (0xA0) to CKR_PIN_LOCKED (0xA4). A
    // result outside that range is not about the PIN and gets the general translation.
    if (rv < CKR_PIN_INCORRECT || rv > CKR_PIN_LOCKED) return Pkcs11::cardFailure(rv);
    CK_TOKEN_INFO info{};
    const bool readable = TAVREMUL_P11_CALL(fl, C_GetTokenInfo, slot, &info) == CKR_OK;
    switch (rv) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID: {
            // Without token information the number of tries left is unknown; the details record
            // that the counter could not be read instead of claiming that there is no warning.
            if (!readable) {
                return CardError::fromKey("PIN_INCORRECT", "core_pkcs11_pin_incorrect")
                    .withDetails({{"sayac_hatasi", true}})
                    .withPinError(true);
            }
            const bool finalTry = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
            const bool countLow = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
            // A token may set both flags at once. The final-try message takes precedence, while
            // the details carry both values.
            return CardError::fromKey("PIN_INCORRECT",
                                      finalTry   ? "core_pkcs11_pin_incorrect_final_try"
                                      : countLow ? "core_pkcs11_pin_incorrect_count_low"
                                                 : "core_pkcs11_pin_incorrect")
                .withDetails({{"son_deneme", finalTry}, {"az_deneme", countLow}})
                .withPinError(true);
        }
        case CKR_PIN_LEN_RANGE:
            // The limits are named only when they are plausible. A token reporting 4 and 8 gets a
            // message with both numbers; a minimum of 0, a minimum above the maximum or a maximum
            // of 256 or more gives the message without numbers.
            if (readable && info.ulMinPinLen >= 1 && info.ulMinPinLen <= info.ulMaxPinLen &&
                info.ulMaxPinLen < 256) {
                return CardError::fromKey("PIN_LENGTH", "core_pkcs11_pin_length_range",
                                          static_cast<unsigned long long>(info.ulMinPinLen),
                                          static_cast<unsigned long long>(info.ulMaxPinLen))
                    .withPinError(true);
            }
            return CardError::fromKey("PIN_LENGTH", "core_pkcs11_pin_length").withPinError(true);
        case CKR_PIN_EXPIRED:
            return CardError::fromKey("PIN_EXPIRED", "core_pkcs11_pin_expired").withPinError(true);
        // After the range check above, only CKR_PIN_LOCKED is left for this branch.
        default:
            return CardError::fromKey("PIN_LOCKED", "core_pkcs11_pin_locked").withPinError(true);
    }
}

// Runs one complete signature: start, the optional login for this key use, a call for the length,
// then the signature itself. The order is fixed by PKCS#11, where a context-specific login is
// valid only between C_SignInit and the signing call. contextPin is null for keys that do not ask
// for the PIN each time.
Bytes sign(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
           CK_MECHANISM_TYPE mechanismType, const Bytes& data, const std::string* contextPin,
           CK_SLOT_ID slot) {
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    CK_RV rv = TAVREMUL_P11_CALL(fl, C_SignInit, session, &mechanism, key);
    if (rv != CKR_OK) throw Pkcs11::cardFailure(rv);
    if (contextPin) {
        // A key that wants the PIN for every use gets it right before the signature.
        rv =
            TAVREMUL_P11_CALL(fl, C_Login, session, CKU_CONTEXT_SPECIFIC,
                              reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(contextPin->data())),
                              contextPin->size());
        if (rv != CKR_OK) throw pinError(rv, fl, slot);
    }
    // C_Sign takes a pointer to non-const data, so it is given a copy of its own.
    Bytes input = data;
    CK_ULONG length = 0;
    // With a null buffer the driver only reports the size needed and the signing operation stays
    // active, so the second call needs no new C_SignInit.
    rv = TAVREMUL_P11_CALL(fl, C_Sign, session, input.data(), input.size(), nullptr, &length);
    if (rv != CKR_OK) throw Pkcs11::cardFailure(rv);
    // The length is the driver's claim and is limited before memory is allocated for it.
    if (length > 64 * 1024) throw Pkcs11::cardFailure(CKR_GENERAL_ERROR);
    Bytes signature(length);
    rv = TAVREMUL_P11_CALL(fl, C_Sign, session, input.data(), input.size(), signature.data(),
                           &length);
    if (rv != CKR_OK) throw Pkcs11::cardFailure(rv);
    // The first call may report an upper bound; the signature is cut to the length actually
    // written.
    signature.resize(std::min<std::size_t>(length, signature.size()));
    return signature;
}

// The ECDSA signature as the X9.62 DER structure: raw r || s is split into halves.
std::optional<Bytes> ecdsaAsDER(const Bytes& signature) {
    {
        const unsigned char* p = signature.data();
        const Owned<ECDSA_SIG> parsed(
            d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
        // d2i_ECDSA_SIG moves p past what it parsed. Raw bytes can happen to begin like a DER
        // structure, so the input counts as DER only when it was consumed to its end.
        if (parsed && p == signature.data() + signature.size()) return signature;
    }
    // Both halves have equal length, so 64 bytes split into 32 for r and 32 for s. An empty or
    // odd-sized value cannot be split this way.
    if (signature.empty() || signature.size() % 2) return std::nullopt;
    const int half = static_cast<int>(signature.size() / 2);
    Owned<BIGNUM> r(BN_bin2bn(signature.data(), half, nullptr));
    Owned<BIGNUM> s(BN_bin2bn(signature.data() + half, half, nullptr));
    const Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership only when it succeeds. The owners are therefore released
    // after this check, and on failure they still free both numbers.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
    // The signature owns both halves now.
    (void)r.release();
    (void)s.release();
    unsigned char* encoded = nullptr;
    const int n = i2d_ECDSA_SIG(sig.get(), &encoded);
    const OpenSslBytes out(encoded);
    if (n <= 0) return std::nullopt;
    return Bytes(out.get(), out.get() + n);
}

// True when `signature` is a valid signature of `hash` by the certificate's public key.
bool signatureMatches(const CardCertificate& cert, ByteView hash, const Bytes& signature) {
    // The key is borrowed from the certificate and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert.ref());
    if (!key) return false;
    Bytes value = signature;
    // Tokens return ECDSA signatures as raw r and s, whereas OpenSSL verifies the DER form. RSA
    // signatures are used unchanged.
    if (EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
        auto der = ecdsaAsDER(signature);
        if (!der) return false;
        value = *der;
    }
    const Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
    }
    // Naming the digest makes OpenSSL expect a SHA-256 value, so a hash of another length does not
    // verify.
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return false;
    return EVP_PKEY_verify(ctx.get(), value.data(), value.size(), hash.data(), hash.size()) == 1;
}

// Expects 0 to 99: 7 becomes "07" and 31 becomes "31".
std::string twoDigits(int v) {
    return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

bool selectionPending(const CardError& e) {
    return e.code() == "CARD_SELECTION_REQUIRED";
}

// What an operation that presented `pin` does with a card failure before passing it on: a
// failure that is not about the PIN or the choice of card unloads the driver, and a wrong PIN
// is reported to the PIN-rejected handler, outside the card lock.
void afterPinFailure(const CardError& e, std::unique_lock<std::timed_mutex>& guard,
                     const std::string& serial, const std::string& pin) {
    // Unloading happens while the lock is still held, because the driver state is shared by all
    // card operations.
    if (!e.isPinError() && !selectionPending(e)) unload();
    // The handler is copied under the lock, so replacing it at the same time cannot disturb the
    // call below.
    const Pkcs11::PinRejectedHandler notify =
        e.code() == "PIN_INCORRECT" ? state().pinRejected : Pkcs11::PinRejectedHandler();
    // The lock is a plain timed mutex, not a recursive one. A handler that calls back into this
    // class would block on it if it were still held. The caller must not touch the driver state
    // after this point.
    guard.unlock();
    if (notify) notify(serial, pin);
}

}  // namespace

const Bytes& Pkcs11::sha256DigestInfoPrefix() {
    static const Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    return prefix;
}

// Translates return codes that are not about a refused PIN. Codes without a case become CARD_ERROR
// with a general message.
CardError Pkcs11::cardFailure(CK_RV rv) {
    switch (rv) {
        case CKR_DEVICE_ERROR:
            return CardError::fromKey("DEVICE_ERROR", "core_pkcs11_device_error");
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
            return CardError::fromKey("DEVICE_REMOVED", "core_pkcs11_device_removed");
        // Cancelling the PIN entry is marked as a PIN error, so the operation fails without the
        // driver being unloaded.
        case CKR_FUNCTION_CANCELED:
            return CardError::fromKey("PIN_CANCELLED", "core_pkcs11_pin_cancelled")
                .withPinError(true);
        case CKR_KEY_FUNCTION_NOT_PERMITTED:
            return CardError::fromKey("KEY_NOT_PERMITTED", "core_pkcs11_key_not_permitted");
        case CKR_MECHANISM_INVALID:
            return CardError::fromKey("MECHANISM_INVALID", "core_pkcs11_mechanism_invalid");
        case CKR_TOKEN_NOT_RECOGNIZED:
            return CardError::fromKey("TOKEN_NOT_RECOGNIZED", "core_pkcs11_token_not_recognized");
        default:
            return CardError::fromKey("CARD_ERROR", "core_pkcs11_card_operation_failed");
    }
}

// Replaces the earlier handler; an empty one turns the notification off. Waits for a running card
// operation, because the handler belongs to the state the card lock protects.
void Pkcs11::setPinRejectedHandler(PinRejectedHandler handler) {
    std::scoped_lock guard(cardLock());
    state().pinRejected = std::move(handler);
}

// Joins the known parts with a middle dot, as in "owner (issuer) · label · reader". Empty parts
// are left out together with their separator, and a card without a readable owner starts with the
// localized text for an unknown card.
std::string Pkcs11::CardInfo::displayName() const {
    std::vector<std::string> parts;
    if (!certificateOwner.empty()) {
        parts.push_back(certificateIssuer.empty()
                            ? certificateOwner
                            : certificateOwner + " (" + certificateIssuer + ")");
    } else {
        parts.push_back(localizedFormat("main_card_select_unknown"));
    }
    if (!label.empty()) parts.push_back(label);
    if (!reader.empty()) parts.push_back(reader);
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += " \u00b7 ";
        out += p;
    }
    return out;
}

std::vector<Pkcs11::CardInfo> Pkcs11::cards() {
    std::scoped_lock guard(cardLock());
    // A driver may keep the token list it found when it started: a token that was taken away
    // stays listed without a session, and one that comes back is not seen. When the list looks
    // like that (no token, or a token without a session) the driver starts afresh once.
    const bool wasLoaded = state().functions != nullptr;
    bool stale = false;
    std::vector<CardInfo> list = listCards(stale);
    // A driver that was loaded only by this call has just built its token list, so starting it
    // again would gain nothing. The second listing is returned even if it is stale too, which
    // limits the work to one restart.
    if (!wasLoaded || !stale) return list;
    unload();
    return listCards(stale);
}

// Describes each token present and reports through stale whether the driver's view looks outdated.
// Failures on a single token leave its fields empty but keep its entry, so one bad card does not
// hide the others.
std::vector<Pkcs11::CardInfo> Pkcs11::listCards(bool& stale) {
    stale = false;
    CK_FUNCTION_LIST* fl = nullptr;
    try {
        fl = library();
    } catch (const CardError&) {
        // When the driver cannot be loaded, stale stays false and cards() does not try a second
        // time.
        unload();
        return {};
    }
    const auto slots = presentSlots(fl);
    stale = slots.empty();
    std::vector<std::string> serials;
    for (CK_SLOT_ID slot : slots) serials.push_back(tokenSerial(fl, slot));
    const auto choice = CardSelection::slotIndex(serials, CardSelection::selectedSerial());
    std::vector<CardInfo> list;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        CardInfo card;
        card.serial = serials[i];
        CK_SLOT_INFO slotInfo{};
        if (TAVREMUL_P11_CALL(fl, C_GetSlotInfo, slots[i], &slotInfo) == CKR_OK) {
            card.reader = tokenText(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
        }
        CK_TOKEN_INFO info{};
        if (TAVREMUL_P11_CALL(fl, C_GetTokenInfo, slots[i], &info) == CKR_OK) {
            card.label = tokenText(info.label, sizeof info.label);
            card.model = tokenText(info.model, sizeof info.model);
            card.maxPinLength = info.ulMaxPinLen;
            card.minPinLength = info.ulMinPinLen;
        }
        // The index is negative when no card could be chosen, and then no entry is marked as in
        // use. It is tested before the cast, which would turn it into a huge position.
        card.inUse = choice.index >= 0 && static_cast<std::size_t>(choice.index) == i;
        const auto session = Pkcs11Session::tryOpen(fl, slots[i], CKF_SERIAL_SESSION);
        if (!session) stale = true;
        if (session) {
            std::optional<CertificateObject> found;
            try {
                // Done without a login, so only certificates the token shows publicly are found; a
                // card that has none visible is listed without an owner.
                found = signingCertificate(fl, session->handle());
            } catch (const CardError&) {
                // A session that opens but cannot be searched also points to a token the driver
                // has lost.
                stale = true;
            }
            if (found) {
                if (auto cert = CardCertificate::make(found->der)) {
                    card.certificateOwner = cert->subjectSummary();
                    card.certificateIssuer = cert->issuerName();
                }
            }
        }
        list.push_back(std::move(card));
    }
    return list;
}

CardCertificate Pkcs11::certificate() {
    std::scoped_lock guard(cardLock());
    // A started driver that lost its token answers from its old view: it starts afresh once
    // before the failure is believed (see cards()).
    for (bool retry = state().functions != nullptr;; retry = false) {
        try {
            CK_FUNCTION_LIST* fl = library();
            const CK_SLOT_ID slot = activeSlot(fl);
            Pkcs11Session session(fl, slot, CKF_SERIAL_SESSION);
            const auto found = signingCertificate(fl, session.handle());
            // The session is closed before the certificate is parsed, since the bytes in found are
            // a copy and need no open session.
            session.close();
            if (found) {
                if (auto cert = CardCertificate::make(found->der)) return *cert;
            }
            throw CardError::fromKey("NO_CERT", "core_pkcs11_no_signing_certificate");
        } catch (const CardError& e) {
            // Restarting the driver cannot settle which card the user wants, so this error goes
            // out at once and the driver stays loaded.
            if (selectionPending(e)) throw;
            unload();
            // retry is true only on the first round and only if the driver was already running.
            // NO_CERT is final, because the token did answer and simply holds no usable
            // certificate.
            if (!retry || e.code() == "NO_CERT") throw;
        }
    }
}

// Throws CERT_EXPIRED when the certificate's end has passed. The beginning of its validity is not
// tested here.
void Pkcs11::ensureValid(ByteView certificateDER, std::chrono::system_clock::time_point now) {
    std::chrono::system_clock::time_point notAfter;
    try {
        notAfter = SignatureVerifier::validity(X509Cert(certificateDER)).second;
    } catch (const DER::DERError&) {
        return;  // an unreadable certificate is the login's business, not ours
    }
    // The end moment itself still counts as valid.
    if (now <= notAfter) return;
    const std::time_t end = std::chrono::system_clock::to_time_t(notAfter);
    // localtime_r fills a local structure, where localtime would share one buffer between threads.
    // The date in the message is therefore in the local time zone.
    std::tm local{};
    localtime_r(&end, &local);
    // tm_mon counts from 0 and tm_year from 1900, hence the two additions.
    const std::string date = twoDigits(local.tm_mday) + "." + twoDigits(local.tm_mon + 1) + "." +
                             std::to_string(local.tm_year + 1900);
    throw CardError::fromKey("CERT_EXPIRED", "core_cert_expired", date);
}

// Signs a SHA-256 hash with the selected card. Everything that can refuse the request without the
// PIN comes first, because a wrong PIN costs one of the card's limited tries. The lock is a
// unique_lock so that afterPinFailure() can release it before the handler runs.
Bytes Pkcs11::signHash(ByteView hash, const std::string& pin) {
    if (hash.empty()) throw CardError::fromKey(std::nullopt, "core_pkcs11_hash_empty");
    if (pin.empty()) throw CardError::fromKey("PIN_REQUIRED", "core_pkcs11_pin_required");
    std::unique_lock guard(cardLock());
    std::string serial;
    try {
        CK_FUNCTION_LIST* fl = library();
        const CK_SLOT_ID slot = activeSlot(fl);
        // Kept outside the try block's scope so that the catch below can tell the handler which
        // card refused the PIN. It is still empty if the failure came earlier.
        serial = tokenSerial(fl, slot);
        // A PIN known to belong to another card stops here, before a session is opened. Marking it
        // as a PIN error keeps the driver loaded.
        if (CardSelection::pinDecision(pin, serial) == "PIN_CARD_MISMATCH") {
            throw CardError::fromKey("PIN_CARD_MISMATCH", "core_pkcs11_pin_other_card")
                .withPinError(true);
        }
        Pkcs11Session session(fl, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        std::optional<CertificateObject> before;
        // This lookup serves only the expiry check. A failure is not final, since the certificate
        // is looked up again after login.
        try {
            before = signingCertificate(fl, session.handle());
        } catch (const CardError&) {
        }
        // An expired certificate is refused before the PIN is presented: no try is spent.
        if (before) ensureValid(before->der, std::chrono::system_clock::now());
        const CK_RV rv = session.logIn(pin);
        if (rv != CKR_OK) throw pinError(rv, fl, slot);
        // Some objects may become visible only after login, so the certificate whose ID selects
        // the key is taken from this second search.
        const auto found = signingCertificate(fl, session.handle());
        const CK_OBJECT_HANDLE key =
            privateKey(fl, session.handle(), found ? found->id : std::nullopt);
        // RSA is assumed when the key type cannot be read.
        CK_ULONG keyType = CKK_RSA;
        bool typeKnown = false;
        if (auto value = attribute(fl, session.handle(), key, CKA_KEY_TYPE);
            value && value->size() >= sizeof(CK_ULONG)) {
            // The attribute arrives as plain bytes holding a CK_ULONG in the machine's own layout.
            // Copying avoids a misaligned read, and the size test above keeps the copy inside the
            // value.
            std::memcpy(&keyType, value->data(), sizeof keyType);
            typeKnown = true;
        }
        bool alwaysAuthenticate = false;
        if (auto value = attribute(fl, session.handle(), key, CKA_ALWAYS_AUTHENTICATE)) {
            // CK_BBOOL is a single byte, and any value other than zero means true. If the
            // attribute is missing, the one login is taken to be enough.
            alwaysAuthenticate = !value->empty() && (*value)[0] != 0;
        }
        Bytes data;
        CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
        // CKM_ECDSA signs the bare hash. CKM_RSA_PKCS only pads what it is given, so for RSA the
        // prefix that names the digest has to be put in front of the hash first.
        if (typeKnown && keyType == CKK_EC) {
            mechanism = CKM_ECDSA;
            data.assign(hash.begin(), hash.end());
        } else {
            data = sha256DigestInfoPrefix();
            data.insert(data.end(), hash.begin(), hash.end());
        }
        Bytes signature = sign(fl, session.handle(), key, mechanism, data,
                               alwaysAuthenticate ? &pin : nullptr, slot);
        // A signature that does not verify with the certificate would make every file signed
        // with it worthless; it never leaves the card layer.
        if (found) {
            auto cert = CardCertificate::make(found->der);
            // Besides a faulty driver, this catches a key that does not belong to the certificate,
            // which can happen when privateKey() had to fall back to the first key.
            if (cert && !signatureMatches(*cert, hash, signature)) {
                throw CardError::fromKey("SIGNATURE_MISMATCH", "core_pkcs11_signature_mismatch");
            }
        }
        session.close();
        return signature;
    } catch (const CardError& e) {
        // The session was closed by its scope before we get here.
        afterPinFailure(e, guard, serial, pin);
        throw;
    }
}

// Checks the PIN by logging in and closing the session again; nothing is signed. A wrong PIN costs
// a try just as it does in signHash() and is reported to the same handler.
void Pkcs11::verifyPin(const std::string& pin) {
    if (pin.empty()) throw CardError::fromKey("PIN_REQUIRED", "core_pkcs11_pin_required");
    std::unique_lock guard(cardLock());
    std::string serial;
    try {
        CK_FUNCTION_LIST* fl = library();
        const CK_SLOT_ID slot = activeSlot(fl);
        serial = tokenSerial(fl, slot);
        // A read-only session is enough for a login, while changePIN() needs a read-write one for
        // C_SetPIN.
        Pkcs11Session session(fl, slot, CKF_SERIAL_SESSION);
        const CK_RV rv = session.logIn(pin);
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) throw pinError(rv, fl, slot);
        session.close();
    } catch (const CardError& e) {
        afterPinFailure(e, guard, serial, pin);
        throw;
    }
}

// Gives the serial of the card that operations would use now. An empty result covers a missing
// driver, no card, a pending choice and an unreadable serial alike; the driver is left loaded in
// every case.
std::string Pkcs11::activeSerial() {
    std::scoped_lock guard(cardLock());
    try {
        CK_FUNCTION_LIST* fl = library();
        return tokenSerial(fl, activeSlot(fl));
    } catch (const CardError&) {
        return {};
    }
}

// Returns the serial of the card whose PIN was changed, read under the same lock as the change so
// that both concern the same slot. A refused old PIN is thrown to the caller without calling the
// PIN-rejected handler.
std::string Pkcs11::changePIN(const std::string& oldPin, const std::string& newPin) {
    if (oldPin.empty() || newPin.empty()) {
        throw CardError::fromKey(std::nullopt, "core_pkcs11_old_new_pin_required");
    }
    std::scoped_lock guard(cardLock());
    try {
        CK_FUNCTION_LIST* fl = library();
        const CK_SLOT_ID slot = activeSlot(fl);
        const std::string serial = tokenSerial(fl, slot);
        Pkcs11Session session(fl, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        const CK_RV rv = TAVREMUL_P11_CALL(
            fl, C_SetPIN, session.handle(),
            reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(oldPin.data())), oldPin.size(),
            reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(newPin.data())), newPin.size());
        // The session is no longer needed: the result is already in rv, and pinError() asks the
        // slot for its token information, not the session.
        session.close();
        if (rv == CKR_OK) return serial;
        // Here this code is about the new PIN, so it is handled before pinError(), which would
        // report it as an incorrect PIN.
        if (rv == CKR_PIN_INVALID) {
            throw CardError::fromKey("PIN_NEW_INVALID", "core_pkcs11_new_pin_rejected")
                .withPinError(true);
        }
        throw pinError(rv, fl, slot);
    } catch (const CardError& e) {
        if (!e.isPinError() && !selectionPending(e)) unload();
        throw;
    }
}

// Gathers what can be learned about drivers and tokens without a PIN. Failures become entries in
// the report instead of ending it, so a driver that does not load still yields the candidate list
// and its error.
nlohmann::json Pkcs11::diagnose() {
    nlohmann::json report = nlohmann::json::object();
    report["libraries"] = candidates();
    const char* env = std::getenv("EIMZA_PKCS11_LIB");
    report["env_library"] = env ? env : "";
    std::scoped_lock guard(cardLock());
    DriverState& s = state();
    nlohmann::json tokens = nlohmann::json::array();
    CK_FUNCTION_LIST* fl = nullptr;
    try {
        fl = library();
    } catch (const CardError& e) {
        report["library"] = nullptr;
        report["library_error"] = e.message();
        report["library_error_code"] = e.codeOr("CARD_ERROR");
        // fl stays null after this, so the driver queries below are skipped and the token list
        // remains empty.
        unload();
    }
    if (fl) {
        report["library"] = s.libraryPath.value_or("");
        CK_INFO info{};
        if (TAVREMUL_P11_CALL(fl, C_GetInfo, &info) == CKR_OK) {
            report["library_manufacturer"] =
                tokenText(info.manufacturerID, sizeof info.manufacturerID);
            report["library_version"] = std::to_string(info.libraryVersion.major) + "." +
                                        std::to_string(info.libraryVersion.minor);
        }
        // Kept apart from the token loop, because a pending card choice makes activeSlot() throw
        // although every token can still be described.
        try {
            report["active_serial"] = tokenSerial(fl, activeSlot(fl));
        } catch (const CardError& e) {
            report["active_serial"] = "";
            report["active_error"] = e.codeOr(e.message());
        }
        report["selected_serial"] = CardSelection::selectedSerial().value_or("");
        for (CK_SLOT_ID slot : presentSlots(fl)) {
            CK_TOKEN_INFO t{};
            // A token that gives no information is left out entirely, whereas a missing reader
            // name only leaves that field empty.
            if (TAVREMUL_P11_CALL(fl, C_GetTokenInfo, slot, &t) != CKR_OK) continue;
            CK_SLOT_INFO slotInfo{};
            std::string reader;
            if (TAVREMUL_P11_CALL(fl, C_GetSlotInfo, slot, &slotInfo) == CKR_OK) {
                reader = tokenText(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
            }
            tokens.push_back(nlohmann::json{
                {"reader", reader},
                {"label", tokenText(t.label, sizeof t.label)},
                {"manufacturer", tokenText(t.manufacturerID, sizeof t.manufacturerID)},
                {"model", tokenText(t.model, sizeof t.model)},
                {"serial", tokenText(t.serialNumber, sizeof t.serialNumber)},
                {"pin_pad", (t.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0},
                {"pin_count_low", (t.flags & CKF_USER_PIN_COUNT_LOW) != 0},
                {"pin_final_try", (t.flags & CKF_USER_PIN_FINAL_TRY) != 0},
                {"pin_locked", (t.flags & CKF_USER_PIN_LOCKED) != 0},
                {"pin_to_be_changed", (t.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0},
                {"pin_min", static_cast<std::uint64_t>(t.ulMinPinLen)},
                {"pin_max", static_cast<std::uint64_t>(t.ulMaxPinLen)},
            });
        }
    }
    // Each of these keys appears only when something was recorded, so an absent key means an empty
    // list.
    if (!s.loadErrors.empty()) report["load_errors"] = s.loadErrors;
    if (!s.initErrors.empty()) report["init_errors"] = s.initErrors;
    if (!s.withoutCard.empty()) report["libraries_without_card"] = s.withoutCard;
    report["tokens"] = tokens;
    return report;
}

}  // namespace tavremul
