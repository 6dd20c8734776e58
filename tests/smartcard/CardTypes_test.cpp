/*
 * Checks how a card type is found from its ATR text, and how that type leads to a driver and to
 * the test for an installed one. Lookup reduces the text to hex digits, then tries the exact rows
 * and a broader family pattern. The driver checks also take an absent type, the result of a failed
 * lookup.
 */
#include <gtest/gtest.h>

#include "smartcard/CardTypes.h"

using namespace tavremul;

TEST(CardTypes, FindsRowsFamilyAndNothing) {
    struct Case {
        const char* atr;
        const char* name;  // nullptr: absent
    };
    // The first three ATRs fit the family pattern as well, so an exact row has to win over it.
    // Case and separators are ignored, even a newline that splits a byte, and text without hex
    // digits finds nothing, like an empty string.
    const Case cases[] = {
        {"3b 9f 97 81 31 fe 45 80 65 54 43 d2 21 08 31 c0 73 f6 21 80 81 05 5b",
         "AKİS 2.2.8 (INF)"},
        {"3B:9F:96:81:31:FE:45:80:65:54:43:D3:21:08:31:C0:73:F6:21:80:81:05:5B",
         "AKİS 2.2.8 (NXP)"},
        {"3B9F978131FE4580655443E4210831C073F6218081056D", "AKİS 2.2.8 (UKTUM)"},
        // Family rule: any third byte, exactly 22 characters, or longer with anything after.
        {"3B9F118131FE4580655443", "AKİS e-imza kartı"},
        {"3B9F958131FE4580655443FFFF00", "AKİS e-imza kartı"},
        {"3B9F11-8131FE45-8065544\n3", "AKİS e-imza kartı"},
        {"3B9F118131FE458065544", nullptr},   // 21 characters
        {"3B8F118131FE4580655443", nullptr},  // not 3B9F
        {"", nullptr},
        {"xyz ---", nullptr},
        {"3B9F118131FE4580655444", nullptr},  // wrong tail
    };
    for (const Case& c : cases) {
        auto type = CardTypes::find(c.atr);
        if (c.name) {
            ASSERT_TRUE(type) << c.atr;
            EXPECT_EQ(type->name, c.name) << c.atr;
        } else {
            // The streamed text is evaluated only on failure, when type does hold a value to
            // dereference.
            EXPECT_FALSE(type) << c.atr << " found " << type->name;
        }
    }
    auto family = CardTypes::find("3B9F118131FE4580655443");
    EXPECT_EQ(family->issuer, "TÜBİTAK BİLGEM");
    EXPECT_EQ(family->atr, "3B9F??8131FE4580655443");
    EXPECT_EQ(CardTypes::all().size(), 3u);
    for (const auto& row : CardTypes::all()) EXPECT_EQ(row.issuer, "Kamu SM");
}

TEST(CardTypes, DriverForThisSystemAndInstalledCheck) {
    for (const auto& type : {CardTypes::all()[0], CardTypes::all()[2], CardTypes::akisFamily()}) {
        // Stops the test before the fixed indexes below could run past a shorter list.
        ASSERT_EQ(type.drivers.size(), 3u);
        auto driver = CardTypes::driverForThisSystem(type);
        ASSERT_TRUE(driver);
        EXPECT_EQ(driver->name, "Akia 6.5.4");
        EXPECT_EQ(driver->os, "Linux");
        EXPECT_EQ(driver->url.rfind("https://", 0), 0u);
        EXPECT_EQ(type.drivers[1].os, "Windows");
        EXPECT_EQ(type.drivers[1].arch, "x64");
        EXPECT_EQ(type.drivers[2].arch, "x86");
    }
    EXPECT_FALSE(CardTypes::driverForThisSystem(std::nullopt));

    EXPECT_FALSE(CardTypes::driverInstalled(std::nullopt, {}));
    // With no known type, any library counts as installed.
    EXPECT_TRUE(CardTypes::driverInstalled(std::nullopt, {"/usr/lib/softhsm/libsofthsm2.so"}));
    const auto row = CardTypes::all()[0];
    EXPECT_FALSE(CardTypes::driverInstalled(row, {}));
    // A known type needs a matching file name, whatever its case or position in the list. The last
    // check shows that a folder called AKIS is not enough.
    EXPECT_TRUE(CardTypes::driverInstalled(row, {"/x/libsofthsm2.so", "/usr/lib/libAkisP11.so"}));
    EXPECT_TRUE(CardTypes::driverInstalled(row, {"libakis.so"}));
    EXPECT_FALSE(CardTypes::driverInstalled(row, {"/opt/AKIS/lib/libp11.so"}));
}
