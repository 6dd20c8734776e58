/*
 * Checks how issuer text leads to a row of the provider table, in three steps: upper-casing,
 * keyword detection, and the shape of the table itself. The two text tests repeat every case under
 * the C and Turkish locales through a guard that restores the old locale. Detection results are
 * compared with rows of the same table, so the row order is part of what is tested.
 */
#include <clocale>

#include <gtest/gtest.h>

#include "smartcard/CertificateProvider.h"

using namespace tavremul;

namespace {

// Detection must not depend on the process locale: run each check under C and tr_TR.UTF-8.
class LocaleScope {
public:
    // The name is copied into a string because setlocale may overwrite its returned buffer on the
    // next call, which the constructor body makes at once. The null argument only queries the
    // locale.
    explicit LocaleScope(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        std::setlocale(LC_ALL, name);
    }
    ~LocaleScope() { std::setlocale(LC_ALL, previous_.c_str()); }

private:
    std::string previous_;
};

}  // namespace

TEST(CertificateProvider, UppercasingIsUnicodeDefaultNotTurkish) {
    for (const char* locale : {"C", "tr_TR.UTF-8"}) {
        LocaleScope scope(locale);
        struct Case {
            const char* in;
            const char* out;
        };
        // The invalid-byte literal is split after \xFF because a and b are hex digits, and the
        // escape would otherwise swallow them.
        const Case cases[] = {
            {"istanbul", "ISTANBUL"},  // i → I, never İ
            {"ılgaz", "ILGAZ"},        // ı → I
            {"İzmir", "İZMIR"},        // İ stays
            {"şğüöç", "ŞĞÜÖÇ"},
            {"ŞĞÜÖÇ", "ŞĞÜÖÇ"},
            {"straße", "STRASSE"},
            {"e-imza tr", "E-IMZA TR"},
            {"\xFF"
             "ab",
             "\xFF"
             "AB"},                // invalid bytes pass through unchanged
            {"ab\xC4", "AB\xC4"},  // truncated sequence at the end
        };
        for (const Case& c : cases)
            EXPECT_EQ(CertificateProvider::uppercased(c.in), c.out) << c.in << " in " << locale;
    }
}

TEST(CertificateProvider, DetectionTable) {
    for (const char* locale : {"C", "tr_TR.UTF-8"}) {
        LocaleScope scope(locale);
        struct Case {
            const char* issuer;
            int row;  // 1-based row of the table; 0: absent
        };
        // Case mapping decides several rows: "Tübitak" becomes "TÜBITAK" with a plain I, which
        // matches no keyword, while "TÜBİTAK" already holds the dotted İ and gives row 1.
        const Case cases[] = {
            {"Kamu Sertifikasyon Merkezi - Sürüm 6", 1},
            {"KAMU SERTİFİKASYON MERKEZİ", 0},  // dotted capital İ is not I
            {"kamu sertifikasyon merkezi", 1},
            {"tubitak bilgem", 1},
            {"TÜBİTAK BİLGEM Kamu SM", 1},
            {"Tübitak", 0},  // lower ü-b-i: TÜBITAK, no keyword
            {"TÜRKTRUST Nitelikli Elektronik Sertifika Hizmet Sağlayıcısı H6", 2},
            {"turk trust", 2},
            {"e-tuğra ebg nitelikli", 3},
            {"Webgate Ltd", 3},  // "EBG" inside another word
            {"E-Güven Nitelikli", 4},
            {"elektronik bilgi güvenliği", 4},
            {"Arkimza Kök", 5},
            {"ARKİMZA", 5},  // keyword "Arkİmza" keeps its İ
            {"E-İMZATR Nitelikli", 6},
            {"E-IMZATR Nitelikli", 6},
            {"e-imzatr", 6},       // i upper-cases to I
            {"Ayyıldız İmza", 7},  // ı → I: AYYILDIZ
            {"ayyildiz", 7},
            {"TÜBİTAK ve TURKTRUST", 1},  // the earlier row wins
            {"Başka Bir Sağlayıcı", 0},
            {"", 0},
        };
        const auto& table = CertificateProvider::all();
        for (const Case& c : cases) {
            auto found = CertificateProvider::detect(c.issuer);
            if (c.row == 0) {
                // The message may read found->name because gtest evaluates the streamed part only
                // when the expectation fails, which here means that a provider was found.
                EXPECT_FALSE(found) << c.issuer << " → " << found->name << " in " << locale;
            } else {
                ASSERT_TRUE(found) << c.issuer << " in " << locale;
                // Rows count from 1 in the cases, so row 3 is table[2].
                EXPECT_EQ(found->name, table[c.row - 1].name) << c.issuer << " in " << locale;
            }
        }
    }
}

TEST(CertificateProvider, TableShape) {
    const auto& table = CertificateProvider::all();
    // An assertion rather than an expectation: the code below indexes the table and the seven keys
    // up to 6.
    ASSERT_EQ(table.size(), 7u);
    const char* keys[] = {"kamusm",    "turktrust", "etugra",  "eguven",
                          "arksigner", "eimzatr",   "ayyildiz"};
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].driverNameKey, std::string("core_brand_") + keys[i] + "_driver");
        EXPECT_EQ(table[i].noteKey, std::string("core_brand_") + keys[i] + "_note");
        // Just the third row, index 2, has a localized phone key; its plain phone number must then
        // be empty, as checked below.
        EXPECT_EQ(table[i].phoneKey.has_value(), i == 2);
        for (const std::string* url :
             {&table[i].web, &table[i].driverURL, &table[i].support, &table[i].renewal})
            EXPECT_EQ(url->rfind("https://", 0), 0u) << table[i].name;
    }
    EXPECT_EQ(table[2].phoneKey, "core_brand_etugra_phone");
    for (std::size_t i : {1u, 2u, 6u}) EXPECT_TRUE(table[i].phoneNumber.empty());
    for (std::size_t i : {2u, 3u, 4u, 6u}) EXPECT_TRUE(table[i].email.empty());
    // The customer-service numbers and addresses the providers publish.
    for (std::size_t i : {0u, 4u, 5u}) EXPECT_FALSE(table[i].phoneNumber.empty()) << i;
    for (std::size_t i : {0u, 1u}) EXPECT_NE(table[i].email.find('@'), std::string::npos) << i;
}
