#pragma once
// The application's way of signing a file of the watched folder: the format by extension (PDF
// embedded, OpenDocument embedded, a detached ".p7s" with a copy of the source beside it for
// everything else), the card identity from the session PIN and the signing dispatcher.
#include <filesystem>
#include <string>

#include "folderwatch/FolderWatch.h"
#include "signing/SignatureFormat.h"

namespace tavremul::FolderWatch {

// The format folder watch uses for a file, from its lower-cased extension.
SignatureFormat formatFor(const std::filesystem::path& source);

// The plan for one source: the card identity is built from the session PIN now (its failure is
// the plan's failure, so a card error pauses the watcher), the output name is the dispatcher's.
Plan signingPlan(const std::filesystem::path& source);

// The session PIN, empty when none is held.
std::string sessionPin();

}  // namespace tavremul::FolderWatch
