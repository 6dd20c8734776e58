#pragma once

// STAND-INS until the desk pages are built (src/app/desk/pages): there is no envelope detail to
// close yet. Only what the main window calls.

namespace tavremul::app::DeskUI {

// Closes an open envelope detail, so the list shows again. (None can be open yet.)
inline void closeDetail() {}

}  // namespace tavremul::app::DeskUI
