/*
 * Builds SoftHSM2 tokens by running softhsm2-util and pkcs11-tool, and points the process at them
 * through two environment variables. Both constructors call configure(), which has to come before
 * any token command because the tools find their folder through SOFTHSM2_CONF. addCard() chains
 * addToken() and importSigner(), and serials() reads the result back from the tool's slot listing.
 * fromCache() has a folder filled through a temporary builder object and gives the caller a copy,
 * which is how SignerCards gets its two tokens.
 */
#include "SoftHsmToken.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>

#include "FixtureCache.h"
#include "TestPki.h"

namespace tavremul::test {

SoftHsmToken::SoftHsmToken() : folder_(dir_.path()) {
    configure();
}

// The given folder lies outside dir_, so its tokens stay on disk when the object goes, as a cached
// fixture needs.
SoftHsmToken::SoftHsmToken(const std::filesystem::path& folder) : folder_(folder) {
    configure();
}

void SoftHsmToken::configure() {
    std::filesystem::create_directories(folder_ / "tokens");
    writeFile(folder_ / "softhsm2.conf",
              "directories.tokendir = " + (folder_ / "tokens").string() +
                  "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    conf_ = std::make_unique<ScopedEnv>("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").string());
    lib_ = std::make_unique<ScopedEnv>("EIMZA_PKCS11_LIB", std::string(module));
}

std::unique_ptr<SoftHsmToken> SoftHsmToken::fromCache(
    const std::string& name, const std::function<void(SoftHsmToken&)>& prepare) {
    const std::string key = TestPki::cacheKey(name);
    const auto cached = cachedFixture(key, [&](const std::filesystem::path& folder) {
        SoftHsmToken builder(folder);
        prepare(builder);
    });
    auto copy = std::make_unique<SoftHsmToken>();
    // Only the tokens are copied. The cached configuration names the cached folder, so the copy
    // keeps the one that configure() wrote for its own folder.
    std::filesystem::copy(cached / "tokens", copy->folder_ / "tokens",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    return copy;
}

// Members are destroyed in reverse order, so both variables get their old values back before dir_
// removes the configuration.
SoftHsmToken::~SoftHsmToken() = default;

std::string SoftHsmToken::addToken(const std::string& label, const std::string& pin,
                                   const std::string& soPin) {
    runOk({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin, "--so-pin",
           soPin});
    return serialOf(label);
}

void SoftHsmToken::importSigner(const std::string& label, const std::string& pin,
                                const std::filesystem::path& keyPem, ByteView certDer,
                                const std::string& idHex, bool alwaysAuthenticate) {
    std::vector<std::string> key = {
        "pkcs11-tool", "--module", module,           "--token-label", label,         "--login",
        "--pin",       pin,        "--write-object", keyPem.string(), "--type",      "privkey",
        "--id",        idHex,      "--label",        "key-" + idHex,  "--usage-sign"};
    if (alwaysAuthenticate) key.push_back("--always-auth");
    runOk(key);
    // The certificate comes as bytes but the tool takes a file, so it passes through a folder that
    // is removed on return. The CKA_ID it shares with the key is what pairs the two on the token.
    TempDir scratch;
    const auto cert = scratch / "certificate.der";
    writeFile(cert, certDer);
    runOk({"pkcs11-tool", "--module", module, "--token-label", label, "--login", "--pin", pin,
           "--write-object", cert.string(), "--type", "cert", "--id", idHex, "--label",
           "cert-" + idHex});
}

std::string SoftHsmToken::addCard(const std::string& label, const std::string& pin,
                                  const std::filesystem::path& keyPem, ByteView certDer,
                                  const std::string& idHex, bool alwaysAuthenticate) {
    const std::string serial = addToken(label, pin);
    importSigner(label, pin, keyPem, certDer, idHex, alwaysAuthenticate);
    return serial;
}

std::string SoftHsmToken::serialOf(const std::string& label) const {
    const auto all = serials();
    const auto it = all.find(label);
    return it == all.end() ? std::string() : it->second;
}

std::map<std::string, std::string> SoftHsmToken::serials() const {
    std::map<std::string, std::string> result;
    // The configuration is passed explicitly, so the listing shows this object's tokens even while
    // another SoftHsmToken has changed the process variable.
    const auto shown = run({"softhsm2-util", "--show-slots"}, {},
                           {{"SOFTHSM2_CONF", (folder_ / "softhsm2.conf").string()}});
    std::istringstream in(shown.out);
    std::string line, serial;
    auto value = [](const std::string& l) {
        std::string v = l.substr(l.find(':') + 1);
        const auto b = v.find_first_not_of(' ');
        const auto e = v.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        // A slot's serial is printed before its label, so it is held until the label line arrives.
        // A slot with a blank serial adds nothing, and of two tokens with the same label the one
        // listed later wins.
        if (line.find("Serial number:") != std::string::npos) serial = value(line);
        if (line.find("Label:") != std::string::npos && !serial.empty()) {
            result[value(line)] = serial;
            serial.clear();
        }
    }
    return result;
}

SignerCards::SignerCards()
    : hsm(SoftHsmToken::fromCache("signer-cards", [](SoftHsmToken& t) {
          const TestPki& pki = TestPki::shared();
          t.addCard(rsaLabel, pin, pki.rsaSigner.keyPem, pki.rsaSigner.der);
          t.addCard(ecLabel, pin, pki.ecSigner.keyPem, pki.ecSigner.der);
      })) {
    const auto serials = hsm->serials();
    // at() throws std::out_of_range if a token is absent, so a failed setup does not pass on an
    // empty serial.
    rsa = serials.at(rsaLabel);
    ec = serials.at(ecLabel);
}

}  // namespace tavremul::test
