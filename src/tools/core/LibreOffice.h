#pragma once

// The installed LibreOffice, found once per process, and headless conversions with it. Each
// conversion gets its own output folder and its own user profile (both 0700 in the temporary
// folder, removed when it ends), so conversions may run side by side and never touch the user's
// own LibreOffice profile. Blocking; never call it on the GUI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavremul::LibreOffice {

// Where "soffice" is looked for, in order.
const std::vector<std::filesystem::path>& places();

// The path of a working "soffice": the first read runs the discovery over places() (under a
// lock, probes included), later reads return the cached answer, also when none was found.
std::optional<std::filesystem::path> path();

// The discovery itself: the first candidate that exists and whose "--headless --version" run
// exits 0 within 30 seconds with "LibreOffice" in its output.
std::optional<std::filesystem::path> working(const std::vector<std::filesystem::path>& candidates);

// Converts `input` headless into `folder` (created when missing): target format `to` for
// LibreOffice ("odt", "pdf" ...), `ext` the produced file's extension with its dot, `inFilter`
// an optional import filter ("writer_pdf_import"). The produced file is moved to the input's
// base name + ext in the folder, with (2), (3) ... when taken. Absent on any failure (no
// LibreOffice, time-out after 120 seconds, nothing produced, folder not writable); never
// throws and never leaves a partial file.
std::optional<std::filesystem::path> convert(const std::filesystem::path& input,
                                             const std::filesystem::path& folder,
                                             const std::string& to, const std::string& ext,
                                             const std::optional<std::string>& inFilter);

}  // namespace tavremul::LibreOffice
