/*
 * Lists the PC/SC readers with their card state and ATR over one context that is kept between
 * calls. slots() takes the lock, makes sure a context exists and lets read() query it; when read()
 * reports the service as gone, the context is dropped and the query runs once more. The private
 * helpers take no lock themselves, so their caller must hold it.
 */
#include "smartcard/ReaderSource.h"

#include <winscard.h>

#include <cstring>

namespace tavremul {

namespace {

// Errors after which a new context is worth a try; any other error leaves the present one in
// place.
bool serviceLost(LONG rv) {
    return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED ||
           rv == SCARD_E_INVALID_HANDLE || rv == SCARD_E_INVALID_PARAMETER ||
           rv == SCARD_F_COMM_ERROR;
}

}  // namespace

PcscReaderSource::PcscReaderSource() = default;

PcscReaderSource::~PcscReaderSource() {
    std::scoped_lock lock(lock_);
    release();
}

bool PcscReaderSource::establish() {
    if (hasContext_) return true;
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    context_ = static_cast<long>(context);
    hasContext_ = true;
    return true;
}

void PcscReaderSource::release() {
    if (!hasContext_) return;
    SCardReleaseContext(static_cast<SCARDCONTEXT>(context_));
    hasContext_ = false;
    context_ = 0;
}

std::vector<ReaderSlotEntry> PcscReaderSource::read(bool& serviceGone) {
    serviceGone = false;
    const auto context = static_cast<SCARDCONTEXT>(context_);
    DWORD length = 0;
    LONG rv = SCardListReaders(context, nullptr, nullptr, &length);
    // A length of 1 is just the NUL that ends an empty list.
    if (rv == SCARD_E_NO_READERS_AVAILABLE || (rv == SCARD_S_SUCCESS && length <= 1)) return {};
    if (rv != SCARD_S_SUCCESS) {
        serviceGone = serviceLost(rv);
        return {};
    }
    std::vector<char> buffer(length + 1, '\0');
    rv = SCardListReaders(context, nullptr, buffer.data(), &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return {};
    if (rv != SCARD_S_SUCCESS) {
        serviceGone = serviceLost(rv);
        return {};
    }
    // The second call may have changed the length. The NUL added below guarantees that the loop
    // and the string constructor stop inside the buffer.
    buffer.resize(std::min<std::size_t>(length, buffer.size() - 1));
    buffer.push_back('\0');

    std::vector<std::string> names;
    // Names are NUL-separated: for "A\0B\0\0" i goes 0, 2, 4 and stops at the empty name.
    for (std::size_t i = 0; i < buffer.size() && buffer[i] != '\0';) {
        std::string name(&buffer[i]);
        i += name.size() + 1;
        names.push_back(std::move(name));
    }
    if (names.empty()) return {};

    std::vector<SCARD_READERSTATE> states(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::memset(&states[i], 0, sizeof(SCARD_READERSTATE));
        // Points into names, which must therefore stay unchanged until the status call is done.
        states[i].szReader = names[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // With time-out 0 and SCARD_STATE_UNAWARE the call reports the current states instead of
    // waiting for a change.
    rv = SCardGetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size()));
    std::vector<ReaderSlotEntry> result;
    result.reserve(names.size());
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) {
        serviceGone = serviceLost(rv);
        // The readers exist but their state is unknown: report them without a card.
        for (const std::string& name : names) result.push_back({name, std::nullopt});
        return result;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const DWORD event = states[i].dwEventState;
        if (event & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) {
            result.push_back({names[i], std::nullopt});  // vanished meanwhile
            continue;
        }
        ReaderSlot slot;
        // Mute is tested first because such a card can have the present bit set too.
        if (event & SCARD_STATE_MUTE)
            slot.state = SlotState::muteCard;
        else if (event & SCARD_STATE_PRESENT)
            slot.state = SlotState::validCard;
        else if (event & SCARD_STATE_EMPTY)
            slot.state = SlotState::empty;
        else
            slot.state = SlotState::missing;
        const std::size_t atrLength = std::min<std::size_t>(states[i].cbAtr, MAX_ATR_SIZE);
        if (atrLength > 0) slot.atr = Bytes(states[i].rgbAtr, states[i].rgbAtr + atrLength);
        result.push_back({names[i], std::move(slot)});
    }
    return result;
}

std::vector<ReaderSlotEntry> PcscReaderSource::slots() {
    std::scoped_lock lock(lock_);
    // A context made before pcscd stopped (or restarted) is dead; make a new one and try once
    // more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!establish()) return {};
        bool serviceGone = false;
        auto result = read(serviceGone);
        if (!serviceGone) return result;
        // Without this, establish() would see hasContext_ still set and the second attempt would
        // reuse the dead context.
        release();
    }
    return {};
}

}  // namespace tavremul
