#pragma once

// Drawing the symbols of `Symbols.h`.

#include <QColor>
#include <QPixmap>
#include <QString>

#include "ui/Symbols.h"

namespace tavremul::ui {

// The resource path of a symbol's icon, ":/tavremul/icons/<name>.svg".
QString symbolResource(std::string_view name);

// The symbol drawn `size` pixels square in one colour (the icons are one-colour shapes; their
// own colour is replaced). `devicePixelRatio` scales the pixels for high-density screens.
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);

}  // namespace tavremul::ui
