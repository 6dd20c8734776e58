/*
 * Checks the rules for a PIN change and the character count behind the length limits. Each case
 * passes the current PIN, the new one, its repetition and the limits, and expects the text of the
 * first broken rule or no value. Inputs that break several rules at once fix the order in which
 * the rules are tested.
 */
#include <gtest/gtest.h>

#include "foundation/Localization.h"
#include "smartcard/PinRules.h"

using namespace tavremul;

TEST(PinRules, FirstBrokenRuleInOrder) {
    struct Case {
        const char* current;
        const char* newPin;
        const char* repeat;
        std::uint64_t min, max;
        std::optional<std::string> expected;
    };
    const auto key = [](const char* k) { return std::optional(localizedFormat(k)); };
    // The order is empty current PIN, empty new PIN, mismatch, same as current, blanks at either
    // end, then length. Blanks inside are allowed, and a maximum of 0 sets no upper limit, so nine
    // digits pass.
    const std::vector<Case> cases = {
        {"", "", "x", 4, 8, key("core_pin_rule_current_empty")},
        {"1234", "", "", 4, 8, key("core_pin_rule_new_empty")},
        {"1234", "5678", "5679", 4, 8, key("core_pin_rule_mismatch")},
        // Equal to the current PIN but not to its repetition: the mismatch comes first.
        {"1234", "1234", "12345", 4, 8, key("core_pin_rule_mismatch")},
        {"1234", "1234", "1234", 4, 8, key("core_pin_rule_same_as_current")},
        {"1234", "5678 ", "5678 ", 4, 8, key("core_pin_rule_whitespace")},
        {"1234", "\t5678", "\t5678", 4, 8, key("core_pin_rule_whitespace")},
        {"1234", "\u00A05678", "\u00A05678", 4, 8, key("core_pin_rule_whitespace")},
        {"1234", "5678\n", "5678\n", 4, 8, std::nullopt},  // a line break is not a blank
        {"1234", " 56", " 56", 6, 8, key("core_pin_rule_whitespace")},  // before the length
        {"1234", "5678", "5678", 6, 8,
         std::optional(localizedFormat("core_pin_rule_too_short", std::string("6")))},
        {"1234", "123456789", "123456789", 4, 8,
         std::optional(localizedFormat("core_pin_rule_too_long", std::string("8")))},
        {"1234", "123456789", "123456789", 4, 0, std::nullopt},
        {"1234", "123456789", "123456789", 4, 1024, std::nullopt},
        {"1234", "12345678", "12345678", 4, 8, std::nullopt},
        {"1234", "5 6 7 8", "5 6 7 8", 4, 8, std::nullopt},
        // Characters, not bytes: six Turkish letters are six characters.
        {"1234", "çşğıöü", "çşğıöü", 6, 6, std::nullopt},
        // A letter with a combining accent is one character.
        {"1234", "e\u0301e\u0301e\u0301", "e\u0301e\u0301e\u0301", 4, 8,
         std::optional(localizedFormat("core_pin_rule_too_short", std::string("4")))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PinRules::check(c.current, c.newPin, c.repeat, c.min, c.max), c.expected)
            << "new PIN \"" << c.newPin << "\" min " << c.min << " max " << c.max;
    }
    // The argument really reaches the text.
    const auto tooShort = PinRules::check("1", "12", "12", 6, 8);
    ASSERT_TRUE(tooShort);
    // The table formats its expected texts with the same function, so a lost argument would go
    // unnoticed there; here the minimum 6 must appear and no placeholder may remain.
    EXPECT_NE(tooShort->find('6'), std::string::npos) << *tooShort;
    EXPECT_EQ(tooShort->find("%@"), std::string::npos);
}

TEST(PinRules, CharacterCount) {
    EXPECT_EQ(PinRules::characterCount(""), 0u);
    EXPECT_EQ(PinRules::characterCount("1234"), 4u);
    EXPECT_EQ(PinRules::characterCount("İıŞ"), 3u);
    // Carriage return and line feed form one grapheme cluster, so two bytes count as one
    // character.
    EXPECT_EQ(PinRules::characterCount("\r\n"), 1u);
    EXPECT_EQ(PinRules::characterCount("\U0001F1F9\U0001F1F7"), 1u);  // a flag
    // Woman, joiner and laptop make one character and the digit another: five code points in
    // all... counted as 2.
    EXPECT_EQ(PinRules::characterCount("\U0001F469\u200D\U0001F4BB"
                                       "1"),
              2u);                                        // ZWJ emoji
    EXPECT_EQ(PinRules::characterCount("\xFF\xFE"), 2u);  // invalid bytes count one each
}
