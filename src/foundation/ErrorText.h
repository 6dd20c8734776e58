#pragma once

// The words a person is shown for a failure, always in the interface language: errors that
// carry a localized message give it; file-system and system errors become a sentence of ours
// with the cause in our words (never the C library's text, which follows the process locale,
// not the interface language); the engine's errors give their localized message, except the
// readers' English descriptions (PDF syntax, DER, zip reading), which become the sentence for
// their kind; anything else gives the generic "unexpected error" sentence.
// The original text goes to standard error, for a bug report. Engine code (folder watch) and
// every page word their failures through this one function.

#include <exception>
#include <string>
#include <system_error>

#include "foundation/Localization.h"

namespace tavremul {

// The sentence for `error`. A file-system error names its file through `fileFormat`, a text key
// with the file's name and the cause as its two placeholders.
std::string errorText(std::exception_ptr error, const char* fileFormat = "tools_err_file");

}  // namespace tavremul
