// The tiles of the image, conversion and archive groups until their actions land: each says in
// the strip that the tool is not there yet, so that no tile is a dead button.

#include "app/tools/page/PageTexts.h"
#include "app/tools/page/ToolsModel.h"

namespace tavremul::tools {

namespace {
void notAvailable(ToolsModel& model) {
    model.show(toolText("tools_not_available"), ToolsModel::Tone::red);
}
}  // namespace

void ToolsModel::compressImages() {
    notAvailable(*this);
}
void ToolsModel::targetSize() {
    notAvailable(*this);
}
void ToolsModel::cleanUpScans() {
    notAvailable(*this);
}
void ToolsModel::convertImages() {
    notAvailable(*this);
}
void ToolsModel::pdfToOdt() {
    notAvailable(*this);
}
void ToolsModel::udfToPdf() {
    notAvailable(*this);
}
void ToolsModel::pdfToUdf() {
    notAvailable(*this);
}
void ToolsModel::udfToOdt() {
    notAvailable(*this);
}
void ToolsModel::odtToUdf() {
    notAvailable(*this);
}
void ToolsModel::createZip() {
    notAvailable(*this);
}
void ToolsModel::extract() {
    notAvailable(*this);
}

}  // namespace tavremul::tools
