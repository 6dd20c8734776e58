#include "pages/PinAcceptance.h"

namespace tavremul::pages {

void userPinAccepted() {
    // The local services' PIN gate is opened here (WebPinGate::userEnteredPin()) once the
    // services keep one; until then web PINs are never held back and there is nothing to open.
}

}  // namespace tavremul::pages
