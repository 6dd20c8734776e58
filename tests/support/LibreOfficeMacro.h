#pragma once

// LibreOffice as a test peer: Basic code run as a macro in a headless soffice with a private
// profile, and OpenDocument files that LibreOffice itself signs.

#include <filesystem>
#include <map>
#include <string>

#include "TestPki.h"
#include "TestSupport.h"

namespace tavremul::test {

// Runs the Basic sub `sub` of `code` as Standard.Module1 of the profile folder `profile` in a
// headless soffice, with `env` added to its environment, and waits for it.
ProcessResult runLibreOfficeBasic(const std::filesystem::path& profile, const std::string& code,
                                  const std::string& sub,
                                  const std::map<std::string, std::string>& env = {});

// A text document made and signed by LibreOffice with the test PKI's RSA key ("rsa.odt") and
// with its P-256 key ("ec.odt"), through LibreOffice's own signing service over an NSS database
// that holds the two keys. Made once per build tree; the folder is read-only for callers.
std::filesystem::path libreOfficeSignedDocuments();

}  // namespace tavremul::test
