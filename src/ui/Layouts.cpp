/*
 * Creates a vertical layout whose margins and spacing replace the style's defaults.
 */
#include "ui/Layouts.h"

namespace tavremul::ui {

QVBoxLayout* bareColumn(QWidget* owner, int spacing, QMargins margins) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace tavremul::ui
