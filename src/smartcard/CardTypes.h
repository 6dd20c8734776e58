#pragma once

// Recognises the signing card from its ATR (the answer-to-reset the reader reports) and names
// the vendor driver that belongs to it: the AKİS cards of the national public certificate
// authority, whose driver is Akia. Any other AKİS card is recognised by a family rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul::CardTypes {

struct Driver {
    std::string name;    // driver name and version
    std::string os;      // "Linux" or "Windows"
    std::string arch;    // "x64" or "x86"
    std::string url;     // the authority's download address (https)
    std::string sha256;  // the digest the authority publishes, lower-case hex; empty when unknown
    std::int64_t bytes = 0;  // the archive's size; 0 when unknown

    bool operator==(const Driver&) const = default;
};

struct CardType {
    std::string atr;  // upper-case hex; in the family entry "??" stands for one byte
    std::string name;
    std::string issuer;
    std::string source;
    std::vector<Driver> drivers;

    bool operator==(const CardType&) const = default;
};

// The known card types, in matching order.
const std::vector<CardType>& all();

// The family entry returned for any other AKİS card (not part of all()).
const CardType& akisFamily();

// The card type of an ATR written in any case, with any separators; absent when unknown.
std::optional<CardType> find(std::string_view atr);

// The driver installer for the system this program runs on; absent for an absent type.
std::optional<Driver> driverForThisSystem(const std::optional<CardType>& type);

// Whether a suitable driver is among the PKCS#11 libraries found: for an unknown card any
// library counts; for a known one a library whose file name contains "akis" (any case).
bool driverInstalled(const std::optional<CardType>& type,
                     const std::vector<std::string>& libraries);

// Upper-cases and keeps only the hexadecimal digits.
std::string normalize(std::string_view atr);

// A normalized ATR of the AKİS family: "3B9F", any third byte, then "8131FE4580655443".
bool isAkis(std::string_view normalizedAtr);

}  // namespace tavremul::CardTypes
