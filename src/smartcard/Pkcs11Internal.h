#pragma once

// Process-wide driver state shared by the driver search and the card operations. Everything
// here is read and changed only while the card lock is held.

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bytes.h"
#include "smartcard/Pkcs11.h"

namespace tavremul::pkcs11detail {

struct DriverState {
    CK_FUNCTION_LIST* functions = nullptr;
    void* handle = nullptr;
    std::optional<std::string> libraryPath;
    std::map<std::string, std::string> loadErrors;
    std::map<std::string, std::string> initErrors;
    std::vector<std::string> withoutCard;
    Pkcs11::PinRejectedHandler pinRejected;
    // Set once the application ends: no operation reaches the driver any more. The error they
    // all fail with is made beforehand (texts may be gone while the process ends) and never
    // freed. Atomic, so that closing never waits for an operation stuck in the driver.
    std::atomic<const CardError*> closed{nullptr};
};

// The card lock and the state it guards. Timed, so that the stop at quit can give up on an
// operation that does not come back from the driver.
std::timed_mutex& cardLock();
DriverState& state();

// The search tables in use (the defaults unless a test replaced them). Needs no card lock.
Pkcs11::SearchTables searchTables();

// The started driver, searching and starting one when none is loaded; after close() it fails
// with the closing error and starts nothing. Card lock held.
CK_FUNCTION_LIST* library();

// Finalizes and closes the loaded driver, if any; after close() it leaves the driver to
// finish(). Card lock held.
void unload();

// A fixed-width token text decoded as UTF-8 with NUL and space stripped at both ends.
std::string tokenText(const unsigned char* field, std::size_t width);

}  // namespace tavremul::pkcs11detail

// Calls a function-list entry; an entry the driver leaves empty counts as unsupported.
#define TAVREMUL_P11_CALL(list, name, ...) \
    ((list) && (list)->name ? (list)->name(__VA_ARGS__) : CKR_FUNCTION_NOT_SUPPORTED)
