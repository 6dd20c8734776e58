#pragma once

// The words a person is shown for a failure: the engine's one function, by the names the
// application's code has always used.

#include "foundation/ErrorText.h"

namespace tavremul::app {

using tavremul::errorText;
using tavremul::systemErrorText;

}  // namespace tavremul::app
