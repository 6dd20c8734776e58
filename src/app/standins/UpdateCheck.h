#pragma once

// STAND-IN until the update prompt is built: no update check runs at launch.

namespace tavremul {

namespace UpdatePrompt {
// The update check with its dialog, GUI thread; `manual` false says nothing when current.
inline void check(bool /*manual*/) {}
}  // namespace UpdatePrompt


}  // namespace tavremul
