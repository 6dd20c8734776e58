/*
 * Holds one PKCS#11 session reached through the driver's function list; the flags open_ and
 * loggedIn_ record what close() still has to undo, and a move hands them to the new object.
 */
#include "smartcard/Pkcs11Session.h"

#include "smartcard/Pkcs11.h"
#include "smartcard/Pkcs11Internal.h"

namespace tavremul {

Pkcs11Session::Pkcs11Session(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, CK_FLAGS flags)
    : functions_(functions) {
    const CK_RV rv =
        TAVREMUL_P11_CALL(functions, C_OpenSession, slot, flags, nullptr, nullptr, &handle_);
    // The destructor does not run after this throw; no session was opened, so none needs closing.
    if (rv != CKR_OK) throw Pkcs11::cardFailure(rv);
    open_ = true;
}

Pkcs11Session::Pkcs11Session(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE handle)
    : functions_(functions), handle_(handle), open_(true) {}

std::optional<Pkcs11Session> Pkcs11Session::tryOpen(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot,
                                                    CK_FLAGS flags) {
    CK_SESSION_HANDLE handle = 0;
    if (TAVREMUL_P11_CALL(functions, C_OpenSession, slot, flags, nullptr, nullptr, &handle) !=
        CKR_OK) {
        return std::nullopt;
    }
    return Pkcs11Session(functions, handle);
}

Pkcs11Session::Pkcs11Session(Pkcs11Session&& other) noexcept
    : functions_(other.functions_),
      handle_(other.handle_),
      open_(other.open_),
      loggedIn_(other.loggedIn_) {
    // Otherwise the moved-from object's destructor would end the session its new owner still uses.
    other.open_ = other.loggedIn_ = false;
}

Pkcs11Session::~Pkcs11Session() {
    close();
}

CK_RV Pkcs11Session::logIn(const std::string& pin) {
    const CK_RV rv = TAVREMUL_P11_CALL(
        functions_, C_Login, handle_, CKU_USER,
        reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    // Only CKR_OK counts: after CKR_USER_ALREADY_LOGGED_IN, for instance, close() sends no
    // C_Logout.
    if (rv == CKR_OK) loggedIn_ = true;
    return rv;
}

void Pkcs11Session::close() noexcept {
    // Logout needs the session still open, so it comes before the closing; both answers are
    // dropped.
    if (loggedIn_) TAVREMUL_P11_CALL(functions_, C_Logout, handle_);
    if (open_) TAVREMUL_P11_CALL(functions_, C_CloseSession, handle_);
    loggedIn_ = open_ = false;
}

}  // namespace tavremul
