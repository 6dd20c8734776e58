#pragma once

// An open PKCS#11 session as an owning handle (the scheme is foundation/Owned.h's): logged out
// when it logged in, then closed, on every way out of the scope that opened it, exceptions
// included. Every session the card layer opens is one of these.

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>

namespace tavremul {

class Pkcs11Session {
public:
    // Opens a session on `slot`; throws the card error of the driver's refusal.
    Pkcs11Session(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, CK_FLAGS flags);

    // A session on `slot`, or nullopt when the driver refuses one (nothing is thrown).
    static std::optional<Pkcs11Session> tryOpen(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot,
                                                CK_FLAGS flags);

    Pkcs11Session(Pkcs11Session&& other) noexcept;
    Pkcs11Session(const Pkcs11Session&) = delete;
    Pkcs11Session& operator=(const Pkcs11Session&) = delete;
    Pkcs11Session& operator=(Pkcs11Session&&) = delete;
    ~Pkcs11Session();

    CK_SESSION_HANDLE handle() const { return handle_; }

    // Presents the user PIN and returns the driver's answer; once it is accepted, the session
    // logs out before it closes.
    CK_RV logIn(const std::string& pin);

    // Logs out (when logged in) and closes at once, for work that goes on after the session;
    // later calls and the destructor do nothing.
    void close() noexcept;

private:
    Pkcs11Session(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE handle);

    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE handle_ = 0;
    bool open_ = false;
    bool loggedIn_ = false;
};

}  // namespace tavremul
