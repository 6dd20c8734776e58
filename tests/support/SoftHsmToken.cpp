#include "SoftHsmToken.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tavremul::test {

SoftHsmToken::SoftHsmToken() {
    std::filesystem::create_directories(dir_.path() / "tokens");
    writeFile(dir_.path() / "softhsm2.conf",
              "directories.tokendir = " + (dir_.path() / "tokens").string() +
                  "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    conf_ = std::make_unique<ScopedEnv>("SOFTHSM2_CONF", (dir_.path() / "softhsm2.conf").string());
    lib_ = std::make_unique<ScopedEnv>("EIMZA_PKCS11_LIB", std::string(module));
}

SoftHsmToken::~SoftHsmToken() = default;

std::string SoftHsmToken::addToken(const std::string& label, const std::string& pin,
                                   const std::string& soPin) {
    runOk({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin, "--so-pin",
           soPin});
    return serialOf(label);
}

void SoftHsmToken::importKey(const std::string& label, const std::string& pin,
                             const std::filesystem::path& keyPem, const std::string& idHex,
                             bool alwaysAuthenticate) {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", module, "--token-label", label,
                                     "--login",     "--pin",    pin,    "--write-object",
                                     keyPem.string(), "--type", "privkey", "--id", idHex,
                                     "--label", "key-" + idHex, "--usage-sign"};
    if (alwaysAuthenticate) argv.push_back("--always-auth");
    runOk(argv);
}

void SoftHsmToken::importCertificate(const std::string& label, const std::string& pin,
                                     const std::filesystem::path& certDer,
                                     const std::string& idHex) {
    runOk({"pkcs11-tool", "--module", module, "--token-label", label, "--login", "--pin", pin,
           "--write-object", certDer.string(), "--type", "cert", "--id", idHex, "--label",
           "cert-" + idHex});
}

std::string SoftHsmToken::serialOf(const std::string& label) const {
    const auto shown = run({"softhsm2-util", "--show-slots"});
    std::istringstream in(shown.out);
    std::string line, serial;
    auto value = [](const std::string& l) {
        std::string v = l.substr(l.find(':') + 1);
        const auto b = v.find_first_not_of(' ');
        const auto e = v.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        if (line.find("Serial number:") != std::string::npos) serial = value(line);
        if (line.find("Label:") != std::string::npos && value(line) == label) return serial;
    }
    return {};
}

}  // namespace tavremul::test
