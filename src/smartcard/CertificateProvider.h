#pragma once

// The qualified certificate service providers whose cards this system serves, with the contact
// details a user needs to install, renew or repair a card, and the rule that finds the provider
// of a card from the issuer name of its certificate. Data only: nothing here accepts or refuses
// a certificate.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul {

struct CertificateProvider {
    std::string name;
    std::vector<std::string> keywords;  // searched for in the issuer name
    std::string web;
    std::string driverNameKey;  // text key naming the provider's card driver software
    std::string driverURL;
    std::string support;
    std::string phoneNumber;              // several numbers separated by " · "; empty when none
    std::optional<std::string> phoneKey;  // a text key shown instead of a number
    std::string email;                    // empty when none
    std::string renewal;
    std::string noteKey;

    // The table, in detection order.
    static const std::vector<CertificateProvider>& all();

    // The first provider (in table order) with a keyword contained in the issuer name, both
    // upper-cased without any locale; absent for an empty or unknown issuer.
    static std::optional<CertificateProvider> detect(std::string_view issuer);

    // Upper-cases UTF-8 text with the locale-independent Unicode mapping: both the dotted small
    // i and the dotless ı become I, and the dotted capital İ stays as it is. Letters outside the
    // Latin, Greek and Cyrillic ranges are kept unchanged.
    static std::string uppercased(std::string_view text);
};

}  // namespace tavremul
