#pragma once

// The vertical layout every block starts from: no margins unless given, a fixed spacing.

#include <QMargins>
#include <QVBoxLayout>

namespace tavremul::ui {

// A vertical layout set on `owner` (or a free one for nesting when `owner` is null).
QVBoxLayout* bareColumn(QWidget* owner, int spacing, QMargins margins = {});

}  // namespace tavremul::ui
