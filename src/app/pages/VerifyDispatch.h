#pragma once

// Which verifier runs for a file, chosen by its extension: PDF, detached CAdES (".p7s" beside
// the file it signs, or "a.pdf (2).p7s" beside "a.pdf"), XML (".xsig"), OpenDocument, and UYAP
// ".udf" files, whose signature is an ".xsig" or ".p7s" companion beside them or inside the
// package. Stateless; any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "verify/SignatureVerifier.h"

namespace tavremul::pages::VerifyDispatch {

// The extensions the verification page accepts, each with its dot, in this order: ".pdf",
// ".p7s", ".xsig", ".odt", ".ods", ".odp", ".odg", ".udf".
const std::vector<std::string>& verifiableExtensions();

// "." and the file's extension in ASCII lower case ("Belge.P7S" gives ".p7s"), or an empty text
// when the name has none.
std::string extensionOf(const std::filesystem::path& file);

// Whether the file's extension is one of verifiableExtensions().
bool isVerifiable(const std::filesystem::path& file);

// Verifies the file with the verifier its extension calls for; anything unknown goes to the PDF
// verifier. Blocks while the verifier runs; never throws: problems are in the result's error.
SignatureVerifier::Result verify(const std::filesystem::path& file);

}  // namespace tavremul::pages::VerifyDispatch
