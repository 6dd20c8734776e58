/*
 * Runs gpg as a child process for key generation, export and signing, passing GNUPGHOME each time
 * so the user's own keyring stays untouched. The constructor fills both fingerprints before
 * exporting, so sign() and settings() depend on its having finished.
 */
#include "ReleaseKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

namespace tavremul::test {

namespace {

std::map<std::string, std::string> gpgEnvironment(const std::filesystem::path& home) {
    return {{"GNUPGHOME", home.string()}, {"LC_ALL", "C"}};
}

}  // namespace

// dir_ is declared before home_, so it already exists when this path is built from it.
ReleaseKeys::ReleaseKeys() : home_(dir_ / "gnupg") {
    std::filesystem::create_directories(home_);
    ::chmod(home_.c_str(), 0700);
    good = generate();
    other = generate();
    keyring = dir_ / "release-keyring.gpg";
    runOk({"gpg", "--batch", "--yes", "--output", keyring.string(), "--export", good, other}, {},
          gpgEnvironment(home_));
}

ReleaseKeys::~ReleaseKeys() {
    // Runs before the members are destroyed, while the agent's home folder still exists.
    run({"gpgconf", "--kill", "gpg-agent"}, {}, gpgEnvironment(home_), 20);
}

// A new key with the shared user id; its fingerprint is the last one gpg lists.
std::string ReleaseKeys::generate() const {
    runOk({"gpg", "--batch", "--yes", "--passphrase", "", "--quick-gen-key", userId, "ed25519",
           "sign", "never"},
          {}, gpgEnvironment(home_));
    const ProcessResult listing =
        runOk({"gpg", "--batch", "--with-colons", "--list-secret-keys"}, {}, gpgEnvironment(home_));
    std::istringstream lines(listing.out);
    std::string line, last;
    bool primary = false;
    while (std::getline(lines, line)) {
        // Only the first fpr record after a sec record is taken; those of subkeys follow ssb
        // records and are skipped.
        if (line.starts_with("sec:"))
            primary = true;
        else if (line.starts_with("fpr:") && primary) {
            last = line.substr(12, 40);  // "fpr:::::::::" then the fingerprint
            primary = false;
        }
    }
    if (last.size() != 40) throw std::runtime_error("no fingerprint in: " + listing.out);
    return last;
}

void ReleaseKeys::sign(const std::filesystem::path& file, const std::string& fingerprint) const {
    // Appends rather than replacing the extension: "a.deb" gives "a.deb.sig".
    std::filesystem::path signature = file;
    signature += ".sig";
    // Both keys share a user id, so the fingerprint selects one; the "!" makes gpg use exactly
    // that key.
    runOk({"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", "",
           "--local-user", fingerprint + "!", "--output", signature.string(), "--detach-sign",
           file.string()},
          {}, gpgEnvironment(home_));
}

std::map<std::string, std::string> ReleaseKeys::settings() const {
    return {{"TAVREMUL_TEST_UPDATE_KEYRING", keyring.string()},
            {"TAVREMUL_TEST_UPDATE_SIGNER", good}};
}

}  // namespace tavremul::test
