#pragma once

// The document-tools page: the result strip, then the 21 tools as tiles in four groups (PDF,
// images, conversions, archives). Pressing a tile starts its action on the page's own model;
// tiles are never disabled.

#include <QWidget>
#include <memory>

#include "app/tools/page/ToolsModel.h"

namespace tavremul::tools {

class ResultStrip;

class DocumentToolsPage : public QWidget {
    Q_OBJECT

public:
    // One group of tiles: its header and (title, description, action) for each tool.
    struct Tool {
        QString title;
        QString detail;
        std::function<void()> action;
    };
    struct Group {
        QString header;
        std::vector<Tool> tools;
    };

    explicit DocumentToolsPage(std::unique_ptr<ToolPanels> panels = desktopToolPanels(),
                               QWidget* parent = nullptr);

    ToolsModel& model() { return *model_; }
    ResultStrip* strip() const { return strip_; }

    // The catalogue of the page in page order, the texts in the interface language.
    static std::vector<Group> catalogue(ToolsModel& model);

private:
    std::unique_ptr<ToolsModel> model_;
    ResultStrip* strip_ = nullptr;
};

}  // namespace tavremul::tools
