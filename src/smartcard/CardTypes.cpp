/*
 * Maps a card's ATR to a card type, and that type to the installer entry for this system. The
 * lookup first reduces the ATR to upper-case hex, since both the exact table comparison and the
 * position-based family test work on that form alone. The tables are built on first use and handed
 * out by reference, while lookups return copies. The installed-driver test needs only the lookup's
 * result and a list of library paths.
 */
#include "smartcard/CardTypes.h"

namespace tavremul::CardTypes {

namespace {

// Settings: the installer archives the authority publishes for its Akia driver. The digests and
// sizes are filled in from the authority's published list when a release is prepared; empty
// means "not known to this build".
const std::vector<Driver>& akiaDrivers() {
    static const std::vector<Driver> drivers = {
        {"Akia 6.5.4", "Linux", "x64",
         "https://kamusm.bilgem.tubitak.gov.tr/islemler/surucu_yukleme_servis/", "", 0},
        {"Akia 6.5.4", "Windows", "x64",
         "https://kamusm.bilgem.tubitak.gov.tr/islemler/surucu_yukleme_servis/", "", 0},
        {"Akia 6.5.4", "Windows", "x86",
         "https://kamusm.bilgem.tubitak.gov.tr/islemler/surucu_yukleme_servis/", "", 0},
    };
    return drivers;
}

// The operating system whose installer fits the running program.
constexpr const char* thisSystem = "Linux";

CardType row(const char* atr, const char* name) {
    return {atr, name, "Kamu SM",
            "Kamu SM duyurusu 15.02.2021 (AKİS 2.2.8 ATR'leri) + Kamu SM driver.xml (AKİS → Akia)",
            akiaDrivers()};
}

char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

const std::vector<CardType>& all() {
    static const std::vector<CardType> table = {
        row("3B9F978131FE4580655443D2210831C073F6218081055B", "AKİS 2.2.8 (INF)"),
        row("3B9F978131FE4580655443E4210831C073F6218081056D", "AKİS 2.2.8 (UKTUM)"),
        row("3B9F968131FE4580655443D3210831C073F6218081055B", "AKİS 2.2.8 (NXP)"),
    };
    return table;
}

const CardType& akisFamily() {
    // The lookup does not compare this pattern; isAkis() applies it by skipping the two digits at
    // positions 4 and 5.
    static const CardType family = {
        "3B9F??8131FE4580655443", "AKİS e-imza kartı", "TÜBİTAK BİLGEM",
        "pcsc-tools smartcard_list.txt (3B9F9x8131FE4580655443… = AKİS) + Kamu SM driver.xml "
        "(AKİS → Akia)",
        akiaDrivers()};
    return family;
}

std::string normalize(std::string_view atr) {
    std::string out;
    out.reserve(atr.size());
    for (char c : atr) {
        // Multi-byte UTF-8 characters never upper-case to a hex digit, so bytes suffice.
        char u = asciiUpper(c);
        if (isHexDigit(u)) out += u;
    }
    return out;
}

// Four digits, two skipped and sixteen more make 22, so the length test also keeps substr(6)
// inside the text. Any digits after those 22 are accepted.
bool isAkis(std::string_view a) {
    return a.size() >= 22 && a.substr(0, 4) == "3B9F" && a.substr(6, 16) == "8131FE4580655443";
}

std::optional<CardType> find(std::string_view atr) {
    const std::string a = normalize(atr);
    if (a.empty()) return std::nullopt;
    for (const CardType& type : all())
        if (type.atr == a) return type;
    // Comes after the table because the table's rows pass this test too; in the other order a
    // listed card would come back as the general family entry.
    if (isAkis(a)) return akisFamily();
    return std::nullopt;
}

std::optional<Driver> driverForThisSystem(const std::optional<CardType>& type) {
    if (!type) return std::nullopt;
    // Only os is compared, so the first fitting entry in list order wins.
    for (const Driver& d : type->drivers)
        if (d.os == thisSystem) return d;
    return std::nullopt;
}

bool driverInstalled(const std::optional<CardType>& type,
                     const std::vector<std::string>& libraries) {
    if (!type) return !libraries.empty();
    for (const std::string& library : libraries) {
        std::string_view name(library);
        // A directory name must not count: /opt/akis/libother.so is no match, /opt/x/libAKIS.so is
        // one. A path without a slash is taken whole.
        if (auto slash = name.rfind('/'); slash != std::string_view::npos)
            name = name.substr(slash + 1);
        if (asciiLower(name).find("akis") != std::string::npos) return true;
    }
    return false;
}

}  // namespace tavremul::CardTypes
