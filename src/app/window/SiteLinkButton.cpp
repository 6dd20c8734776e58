/*
 * A link label whose click handler holds its own copy of the address, independent of the caller's
 * string.
 */
#include "app/window/SiteLinkButton.h"

#include "ui/UI.h"

namespace tavremul::app {

SiteLinkButton::SiteLinkButton(const QString& title, const QString& address, QWidget* parent)
    : ui::LinkLabel(
          title, {.size = 13, .wraps = false}, [address] { ui::openAddress(address); }, parent),
      address_(address) {
    setToolTip(address);
}

}  // namespace tavremul::app
