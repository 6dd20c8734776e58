#pragma once

// Where the card monitor learns which smart-card readers exist, whether a card sits in each and
// the card's ATR. It only looks at reader slots: it never opens a session on a card. The real
// source is pcsc-lite; tests use a fake one.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

enum class SlotState { missing = 0, empty = 1, probing = 2, muteCard = 3, validCard = 4 };

struct ReaderSlot {
    SlotState state = SlotState::missing;
    std::optional<Bytes> atr;  // absent when the platform gives none
};

struct ReaderSlotEntry {
    std::string name;
    std::optional<ReaderSlot> slot;  // absent: the reader vanished while it was being read
};

class ReaderSource {
public:
    virtual ~ReaderSource() = default;
    // Every reader with its slot, in the platform's order; empty when there is no reader or no
    // reader service. Never fails; may be called from any thread.
    virtual std::vector<ReaderSlotEntry> slots() = 0;
};

// pcsc-lite: reader names from SCardListReaders, states and ATRs from one SCardGetStatusChange
// with time-out 0. Without pcscd the list is empty; the context is established again after the
// service stopped or restarted.
class PcscReaderSource : public ReaderSource {
public:
    PcscReaderSource();
    ~PcscReaderSource() override;
    PcscReaderSource(const PcscReaderSource&) = delete;
    PcscReaderSource& operator=(const PcscReaderSource&) = delete;

    std::vector<ReaderSlotEntry> slots() override;

private:
    bool establish();
    void release();
    std::vector<ReaderSlotEntry> read(bool& serviceGone);

    std::mutex lock_;
    long context_ = 0;  // SCARDCONTEXT
    bool hasContext_ = false;
};

}  // namespace tavremul
