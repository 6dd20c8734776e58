/*
 * Checks how a token is picked by serial number, how that choice is kept on disk, and which cards
 * a PIN may be used with. Serials are compared after trimming in both the slot choice and the PIN
 * bindings. The stored choice lives in a support folder that the test replaces, while the bindings
 * are shared static state and have to be reset around their test.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "smartcard/CardSelection.h"

using namespace std::string_literals;

using namespace tavremul;
using tavremul::test::ScopedSupportFolder;

TEST(CardSelection, SlotChoice) {
    struct Case {
        std::vector<std::string> serials;
        std::optional<std::string> selected;
        int index;
        std::optional<std::string> error;
    };
    // Padding does not count: "BBBB" finds the space-filled second serial at index 1, and the s
    // suffix keeps the NUL inside " BBBB\0" so that it is trimmed too. A lone token is taken even
    // if another serial was selected, so "CCCC" gives 0 with one token but -1 and an error with
    // two.
    const std::vector<Case> cases = {
        {{}, "A", -1, "NO_TOKEN"},
        {{"AAAA            ", "BBBB            "}, "BBBB", 1, std::nullopt},
        {{"AAAA", "BBBB"}, " BBBB\0"s, 1, std::nullopt},
        {{"AAAA", "BBBB"}, "CCCC", -1, "CARD_SELECTION_REQUIRED"},
        {{"AAAA", "BBBB"}, std::nullopt, -1, "CARD_SELECTION_REQUIRED"},
        {{"AAAA"}, "CCCC", 0, std::nullopt},
        {{"AAAA"}, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = CardSelection::slotIndex(c.serials, c.selected);
        EXPECT_EQ(r.index, c.index);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(CardSelection, SelectionFileIsTrimmedAndEmptyRemovesIt) {
    ScopedSupportFolder support;
    EXPECT_EQ(CardSelection::selectedSerial(), std::nullopt);
    CardSelection::setSelectedSerial("  1234ABCD  ");
    EXPECT_EQ(tavremul::test::readText(support.folder() / "secili-kart.txt"), "1234ABCD");
    EXPECT_EQ(CardSelection::selectedSerial(), "1234ABCD");
    // Blanks trim to nothing, which clears the choice instead of storing an empty serial.
    CardSelection::setSelectedSerial("   ");
    EXPECT_FALSE(std::filesystem::exists(support.folder() / "secili-kart.txt"));
    EXPECT_EQ(CardSelection::selectedSerial(), std::nullopt);
    CardSelection::setSelectedSerial(std::nullopt);  // removing a missing file is fine
}

TEST(CardSelection, PinBindings) {
    CardSelection::resetBindingsForTesting();
    EXPECT_EQ(CardSelection::pinDecision("1234", "A"), std::nullopt);  // never bound: allowed
    CardSelection::bind("1234", "A   ");
    EXPECT_EQ(CardSelection::pinDecision("1234", "A"), std::nullopt);
    EXPECT_EQ(CardSelection::pinDecision("1234", "B"), "PIN_CARD_MISMATCH");
    // An empty PIN is never reported as a mismatch, even for a card that has no binding.
    EXPECT_EQ(CardSelection::pinDecision("", "B"), std::nullopt);
    CardSelection::bind("1234", "B");  // cards that share a PIN
    EXPECT_EQ(CardSelection::pinDecision("1234", "B"), std::nullopt);
    EXPECT_EQ(CardSelection::pinDecision("5678", "B"), std::nullopt);
    CardSelection::bind("", "C");
    CardSelection::resetBindingsForTesting();
    // Only A and B had been bound to this PIN, so C is accepted here because the reset forgot
    // them.
    EXPECT_EQ(CardSelection::pinDecision("1234", "C"), std::nullopt);
}
