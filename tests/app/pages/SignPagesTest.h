#pragma once

// What the tests of the PIN dialog and the sign lists share: an application model whose card
// reads find nothing, the text of a key, and light and dark screenshots of a window.

#include <QCoreApplication>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include "../Screenshots.h"
#include "app/model/AppModel.h"
#include "foundation/Localization.h"

namespace tavremul::test {

inline app::CardAccess noCardAccess() {
    return app::CardAccess{
        [] { return std::vector<ReaderState>{}; },
        [] { return nlohmann::json::object(); },
        [] { return std::vector<Pkcs11::CardInfo>{}; },
        []() -> CardCertificate { throw CardError("no certificate", "NO_CERT"); },
        [] {},
    };
}

inline QString keyText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

// The window as it is painted once pending events have run.
inline QImage picture(QWidget* window) {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return window->grab().toImage();
}

}  // namespace tavremul::test
