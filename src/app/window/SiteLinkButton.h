#pragma once

// A text-only link to an address: the title in the link colour at 13 pixels, the whole address as
// its tooltip, the pointing hand under the pointer, and a click (or Space or Return) hands the
// address to the desktop, which reports one it cannot open. The help, about and support pages
// link to the product web site and the maker with it.

#include <QString>

#include "ui/Text.h"

namespace tavremul::app {

class SiteLinkButton : public ui::LinkLabel {
    Q_OBJECT

public:
    SiteLinkButton(const QString& title, const QString& address, QWidget* parent = nullptr);

    const QString& address() const { return address_; }

private:
    QString address_;
};

}  // namespace tavremul::app
