#pragma once

// Decides whether a downloaded installer package may be handed to the desktop's package
// installer. The package is a ".deb" with a detached OpenPGP signature beside it ("<package>.sig").
// It passes only when its SHA-256 equals the digest the update feed announced and `gpgv`, run
// against the release keyring shipped with the application, exits with 0 and reports a valid
// signature (VALIDSIG) whose key, or that key's primary key, has the pinned fingerprint. A key
// with the same user id but another fingerprint is refused, even when it sits in the keyring.
//
// The keyring and the fingerprint are build settings (TAVREMUL_UPDATE_KEYRING,
// TAVREMUL_UPDATE_SIGNER). Builds made with TAVREMUL_TEST_SETTINGS also honour the test-only
// environment variables "TAVREMUL_TEST_UPDATE_KEYRING" and "TAVREMUL_TEST_UPDATE_SIGNER", so that
// tests can sign with throw-away keys; release builds use the pinned values only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavremul::UpdateVerification {

// Who must have signed a package.
struct Signer {
    std::filesystem::path keyring;  // OpenPGP public keys, as `gpg --export` writes them
    std::string fingerprint;        // 40 hexadecimal digits, upper case
};

// The pinned signer, or the test signer where the build honours test settings and both
// variables are set.
Signer signer();

// Empty when the package passes; otherwise the user text of the first check that failed: no
// expected digest, an unreadable file, another digest (the actual one in the text), a signature
// that is missing, bad, or not by the pinned key. Blocks while it hashes and while gpgv runs:
// never call it on the GUI thread. Writes and deletes nothing.
std::optional<std::string> verify(const std::filesystem::path& package,
                                  const std::optional<std::string>& expectedSHA256);
std::optional<std::string> verify(const std::filesystem::path& package,
                                  const std::optional<std::string>& expectedSHA256,
                                  const Signer& signer);

// The detached signature that belongs to a package: its path followed by ".sig".
std::filesystem::path signatureFile(const std::filesystem::path& package);

// Whether gpgv's status lines (from --status-fd) hold a VALIDSIG for `fingerprint` (letter case
// ignored), as the signing key or as its primary key. The exit status is checked apart.
bool gpgvOutputValid(std::string_view statusLines, std::string_view fingerprint);

// False without an expected digest, for an expected digest that is empty after trimming blanks
// and line ends, or an empty computed one; else both trimmed and lower-cased are equal.
bool hashMatches(std::string_view computed, const std::optional<std::string>& expected);

// The file's SHA-256 in lower-case hexadecimal, read in chunks of 1 MiB. Throws
// std::filesystem::filesystem_error when the file cannot be opened or read.
std::string sha256Hex(const std::filesystem::path& file);

}  // namespace tavremul::UpdateVerification
