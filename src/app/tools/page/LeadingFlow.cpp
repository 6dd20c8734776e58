#include "app/tools/page/LeadingFlow.h"

#include <algorithm>
#include <limits>

namespace tavremul::tools {

QSize LeadingFlow::measure(const std::vector<QSize>& sizes, int spacing, int width) {
    const bool bounded = width >= 0;
    const auto rows = arrange(sizes, spacing, bounded ? width : std::numeric_limits<int>::max());
    int height = 0;
    int widest = 0;
    for (const Row& row : rows) {
        height += row.height;
        widest = std::max(widest, row.width);
    }
    if (sizes.empty()) return QSize(bounded ? width : 0, 0);
    height += spacing * (static_cast<int>(rows.size()) - 1);
    return QSize(bounded ? width : widest, height);
}

}  // namespace tavremul::tools
