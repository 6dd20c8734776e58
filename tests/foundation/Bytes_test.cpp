// The strict Base64 reader shared by the loopback services and the XML signature verifier.

#include <gtest/gtest.h>

#include "foundation/Bytes.h"

using namespace tavremul;

TEST(Bytes, StrictBase64ReadsPaddedGroupsAndRefusesEverythingElse) {
    // The vectors of RFC 4648, the two last characters of the alphabet, and unused low bits of
    // the last character, which are ignored as before.
    const std::pair<std::string, std::string> read[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/8=", "\xFB\xFF"},
        {"Zh==", "f"},
    };
    for (const auto& [text, bytes] : read) {
        const auto decoded = parseBase64(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(toString(*decoded), bytes) << text;
    }
    for (const char* text : {"Zg", "Zg=", "Zm9vY", "Z===", "====", "=Zm9", "Zm=v",
                             "Zg==Zm8=", "Zm9v\n", " Zm9v", "Zm9v ", "Zm9-", "Zm9_", "Zm\x80v"})
        EXPECT_FALSE(parseBase64(text)) << text;
}
