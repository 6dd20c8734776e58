#pragma once

// The colour of a status dot or line as a value the page models can hand over and tests can
// compare; the views turn it into the shared colour.

#include "ui/UI.h"

namespace tavremul::pages {

enum class Tone { green, orange, red, gray };

inline ui::DynamicColor colorOf(Tone tone) {
    switch (tone) {
        case Tone::green:
            return ui::UI::green;
        case Tone::orange:
            return ui::UI::orange;
        case Tone::red:
            return ui::UI::red;
        case Tone::gray:
            break;
    }
    return ui::UI::gray;
}

}  // namespace tavremul::pages
