#include "smartcard/CertificateProvider.h"

#include <cstdint>

#include "foundation/Utf8.h"

namespace tavremul {

namespace {

// The default (not Turkish) upper-case mapping of one character; 0 for "unchanged". ß becomes
// two letters and is handled by the caller.
char32_t upper(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c == 0xB5) return 0x39C;                                  // µ → Μ
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;     // à … þ
    if (c == 0xFF) return 0x178;                                  // ÿ → Ÿ
    if (c == 0x131) return U'I';                                  // ı → I
    if (c == 0x17F) return U'S';                                  // ſ → S
    if (c >= 0x100 && c <= 0x12F) return (c & 1) ? c - 1 : 0;     // Ā ā … Į į
    if (c >= 0x132 && c <= 0x137) return (c & 1) ? c - 1 : 0;     // Ĳ ĳ … Ķ ķ
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? 0 : c - 1;     // Ĺ ĺ … Ň ň
    if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : 0;     // Ŋ ŋ … Ŷ ŷ (ğ ş ...)
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? 0 : c - 1;     // Ź ź … Ž ž
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // α … ω
    if (c == 0x3C2) return 0x3A3;                                 // ς → Σ
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // а … я
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;                // ѐ … џ
    return 0;
}

// Settings: each provider's public addresses. Where a provider publishes no separate page for
// a purpose its web site fills the field; a telephone number or e-mail address that could not
// be confirmed from the provider's own publications is left empty rather than guessed.
CertificateProvider provider(const char* name, std::vector<std::string> keywords, const char* web,
                             const char* key, const char* driverURL, const char* support,
                             const char* phone, std::optional<std::string> phoneKey,
                             const char* email, const char* renewal) {
    const std::string k(key);
    return {name,
            std::move(keywords),
            web,
            "core_brand_" + k + "_driver",
            driverURL,
            support,
            phone,
            std::move(phoneKey),
            email,
            renewal,
            "core_brand_" + k + "_note"};
}

}  // namespace

const std::vector<CertificateProvider>& CertificateProvider::all() {
    static const std::vector<CertificateProvider> table = {
        provider("Kamu SM (TÜBİTAK BİLGEM)",
                 {"Kamu SM", "Kamu Sertifikasyon", "KamuSM", "TUBITAK", "TÜBİTAK", "BILGEM",
                  "BILGEM Kamu"},
                 "https://kamusm.bilgem.tubitak.gov.tr", "kamusm",
                 "https://kamusm.bilgem.tubitak.gov.tr/islemler/surucu_yukleme_servis/",
                 "https://kamusm.bilgem.tubitak.gov.tr", "444 5 576", std::nullopt,
                 "bilgi@kamusm.gov.tr", "https://kamusm.bilgem.tubitak.gov.tr"),
        provider("TÜRKTRUST", {"TURKTRUST", "TÜRKTRUST", "TURK TRUST"},
                 "https://www.turktrust.com.tr", "turktrust", "https://www.turktrust.com.tr",
                 "https://www.turktrust.com.tr", "", std::nullopt, "destek@turktrust.com.tr",
                 "https://www.turktrust.com.tr"),
        provider("E-Tuğra (EBG Bilişim)", {"E-Tugra", "E-Tuğra", "ETUGRA", "E TUGRA", "EBG"},
                 "https://www.e-tugra.com.tr", "etugra", "https://www.e-tugra.com.tr",
                 "https://www.e-tugra.com.tr", "", std::string("core_brand_etugra_phone"), "",
                 "https://www.e-tugra.com.tr"),
        provider("E-Güven (Elektronik Bilgi Güvenliği A.Ş.)",
                 {"E-Guven", "E-Güven", "EGUVEN", "Elektronik Bilgi"}, "https://www.e-guven.com",
                 "eguven", "https://www.e-guven.com", "https://www.e-guven.com", "", std::nullopt,
                 "", "https://www.e-guven.com"),
        provider(
            "ArkSigner (Ark İmza)",
            {"ArkSigner", "ARKSIGNER", "Ark Imza", "Arkİmza", "Arkimza", "ARKIMZA", "ARK IMZA"},
            "https://www.arksigner.com", "arksigner", "https://www.arksigner.com",
            "https://www.arksigner.com", "0312 484 79 33", std::nullopt, "",
            "https://www.arksigner.com"),
        provider("EİMZATR (E-İmzaTR Bilgi Güvenliği)",
                 {"EIMZATR", "EİMZATR", "E-IMZATR", "E-İMZATR", "EIMZA TR", "E-IMZA TR"},
                 "https://www.eimzatr.com", "eimzatr", "https://www.eimzatr.com",
                 "https://www.eimzatr.com", "0312 242 01 11", std::nullopt, "",
                 "https://www.eimzatr.com"),
        provider("Ayyıldız İmza (Ayyıldız Bilgi Güvenliği)",
                 {"AYYILDIZ", "Ayyıldız", "Ayyildiz", "AYYILDIZ IMZA", "AYYILDIZ E"},
                 "https://www.ayyildizimza.com.tr", "ayyildiz", "https://www.ayyildizimza.com.tr",
                 "https://www.ayyildizimza.com.tr", "", std::nullopt, "",
                 "https://www.ayyildizimza.com.tr"),
    };
    return table;
}

std::string CertificateProvider::uppercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Bytes that are not well-formed UTF-8 are kept as they are.
        const utf8::Decoded d = utf8::decodeAt(text, i);
        const char32_t c = d.codePoint;
        const std::size_t length = d.length;
        if (length == 0) {
            out += text[i];
            ++i;
            continue;
        }
        if (c == 0xDF) {
            out += "SS";  // ß
        } else if (char32_t u = upper(c)) {
            utf8::append(out, u);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::optional<CertificateProvider> CertificateProvider::detect(std::string_view issuer) {
    if (issuer.empty()) return std::nullopt;
    const std::string name = uppercased(issuer);
    for (const CertificateProvider& p : all())
        for (const std::string& keyword : p.keywords)
            if (name.find(uppercased(keyword)) != std::string::npos) return p;
    return std::nullopt;
}

}  // namespace tavremul
