#include <gtest/gtest.h>

#include "foundation/Utf8.h"

using namespace tavremul;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Utf8, LenientReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ÇĞİÖŞÜ çğıöşü", "ÇĞİÖŞÜ çğıöşü"},  // well-formed text is unchanged
        {"a\x80"
         "b",
         "a" + R + "b"},  // stray continuation byte
        {"\xE2\x82", R},  // cut short: one replacement
        {"\xE2\x82"
         "A",
         R + "A"},
        {"\xE0\x80", R + R},                  // overlong: the lead alone, then the stray byte
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xC0\xAF", R + R},                  // never-valid lead bytes
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lenient(c.in), c.out) << c.in;
        EXPECT_EQ(utf8::isValid(c.in), c.in == c.out) << c.in;
        std::string reencoded;
        for (char32_t cp : utf8::decode(c.in)) utf8::append(reencoded, cp);
        EXPECT_EQ(reencoded, c.out) << c.in;
    }
}

TEST(Utf8, DecodeAtGivesTheCodePointAndItsLength) {
    EXPECT_EQ(utf8::decodeAt("A", 0).codePoint, U'A');
    EXPECT_EQ(utf8::decodeAt("xı", 1).codePoint, U'ı');
    EXPECT_EQ(utf8::decodeAt("xı", 1).length, 2u);
    EXPECT_EQ(utf8::decodeAt("\xF0\x9F\x98\x80", 0).length, 4u);
    EXPECT_EQ(utf8::decodeAt("\xE2\x82", 0).length, 0u);
    EXPECT_EQ(utf8::decodeAt("A", 1).length, 0u);  // past the end
}

TEST(Utf8, AppendReplacesWhatIsNoScalarValue) {
    std::string out;
    utf8::append(out, 0xD800);
    utf8::append(out, 0x110000);
    utf8::append(out, U'İ');
    EXPECT_EQ(out, R + R + "İ");
}

// Extensions and hex digits fold the same under every locale: under tr_TR.UTF-8 (which the
// suite also runs under) std::tolower leaves 'I' alone, and bytes of other letters stay as they
// are.
TEST(Utf8, AsciiCaseFoldingChangesOnlyLatinLetters) {
    EXPECT_EQ(tavremul::utf8::asciiLower(".PDF.ODT.XSIG.P7S"), ".pdf.odt.xsig.p7s");
    EXPECT_EQ(tavremul::utf8::asciiUpper("0af9e7"), "0AF9E7");
    EXPECT_EQ(tavremul::utf8::asciiLower("İŞ.ÖZ"), "İŞ.Öz");  // multi-byte letters untouched
    EXPECT_EQ(tavremul::utf8::asciiUpper("ıi"), "ıI");
}
