/*
 * Builds the document-tools page from a table of tools. The constructor makes the model first,
 * since both the result strip and the catalogue's actions refer to it. Each catalogue group then
 * becomes a header over a flow of tiles, stacked below the strip inside a page shell. A pressed
 * tile runs its stored action, which calls straight into the model, so adding a tool here means
 * adding a catalogue entry and needs no layout code.
 */
#include "app/tools/page/DocumentToolsPage.h"

#include <QBoxLayout>

#include "app/tools/page/LeadingFlow.h"
#include "app/tools/page/PageTexts.h"
#include "app/tools/page/ToolViews.h"
#include "ui/PageBlocks.h"

namespace tavremul::tools {

namespace {

// A group: its header (13 semibold, secondary, 4 in from the left) over its tiles, 8 apart,
// with 8 above the whole group.
QWidget* group(const DocumentToolsPage::Group& g) {
    // Created without a parent; the layout it is added to by the constructor gives it one, and
    // with that an owner.
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("toolGroup"));
    auto* column = new QVBoxLayout(box);
    // The 8 on top adds to the page column's own spacing of 8, so 16 separates one group's tiles
    // from the next header.
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(8);
    auto* header = new ui::TextLabel(
        g.header, {.size = 13, .weight = QFont::DemiBold, .level = ui::TextLevel::secondary});
    header->setIndent(4);
    column->addWidget(header);
    auto* tiles = new QWidget;
    auto* flow = new LeadingFlow(8, tiles);
    for (const auto& tool : g.tools)
        flow->addWidget(new ToolTile(tool.title, tool.detail, tool.action));
    column->addWidget(tiles);
    return box;
}

}  // namespace

// Each action captures a bare pointer to the model, so the model must be alive whenever an action
// runs. Texts are looked up while the list is built and do not follow a later change of language.
// The order of the entries is the order on the page.
std::vector<DocumentToolsPage::Group> DocumentToolsPage::catalogue(ToolsModel& model) {
    ToolsModel* m = &model;
    // For tools whose title is itself a text key; title and description are both looked up.
    auto tool = [](const char* title, const char* detail, std::function<void()> action) {
        return Tool{toolText(title), toolText(detail), std::move(action)};
    };
    // For conversions, whose title arrives ready made from conversionTitle with the two format
    // names; only the description is a key.
    auto fixed = [](QString title, const char* detail, std::function<void()> action) {
        return Tool{std::move(title), toolText(detail), std::move(action)};
    };
    return {
        {toolText("tools_group_pdf"),
         {
             tool("tools_merge", "tools_merge_desc", [m] { m->merge(); }),
             tool("tools_images_to_pdf", "tools_images_to_pdf_desc", [m] { m->imagesToPDF(); }),
             tool("tools_rotate", "tools_rotate_desc", [m] { m->rotate(); }),
             tool("tools_split", "tools_split_desc", [m] { m->split(); }),
             tool("tools_scale_a4", "tools_scale_a4_desc", [m] { m->scaleToA4(); }),
             tool("tools_page_numbers", "tools_page_numbers_desc", [m] { m->pageNumbers(); }),
             tool("tools_watermark", "tools_watermark_desc", [m] { m->watermark(); }),
             tool("tools_signature_field", "tools_signature_field_desc",
                  [m] { m->signatureField(); }),
             tool("tools_clean_metadata", "tools_clean_metadata_desc", [m] { m->cleanMetadata(); }),
             tool("tools_size_report", "tools_size_report_desc", [m] { m->sizeReport(); }),
         }},
        {toolText("tools_group_image"),
         {
             tool("tools_compress", "tools_compress_desc", [m] { m->compressImages(); }),
             tool("tools_target_size", "tools_target_size_desc", [m] { m->targetSize(); }),
             tool("tools_sharpen", "tools_sharpen_desc", [m] { m->cleanUpScans(); }),
             tool("tools_convert_image", "tools_convert_image_desc", [m] { m->convertImages(); }),
         }},
        {toolText("tools_group_convert"),
         {
             fixed(conversionTitle("PDF", "ODT"), "tools_pdf_to_odt_desc", [m] { m->pdfToOdt(); }),
             fixed(conversionTitle("UDF", "PDF"), "tools_udf_to_pdf_desc", [m] { m->udfToPdf(); }),
             fixed(conversionTitle("PDF", "UDF"), "tools_pdf_to_udf_desc", [m] { m->pdfToUdf(); }),
             fixed(conversionTitle("UDF", "ODT"), "tools_udf_to_odt_desc", [m] { m->udfToOdt(); }),
             fixed(conversionTitle("ODT", "UDF"), "tools_odt_to_udf_desc", [m] { m->odtToUdf(); }),
         }},
        {toolText("tools_group_archive"),
         {
             tool("tools_create_zip", "tools_create_zip_desc", [m] { m->createZip(); }),
             tool("tools_extract", "tools_extract_desc", [m] { m->extract(); }),
         }},
    };
}

// Takes ownership of the panels and passes them on to the model, so a caller can supply other
// panels than the desktop ones.
DocumentToolsPage::DocumentToolsPage(std::unique_ptr<ToolPanels> panels, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<ToolsModel>(std::move(panels))) {
    setObjectName(QStringLiteral("documentTools"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // strip_ is a plain pointer for the accessor; the widget tree owns the strip once it is in the
    // layout.
    strip_ = new ResultStrip(*model_);
    column->addWidget(strip_);
    for (const Group& g : catalogue(*model_)) column->addWidget(group(g));
    // The stretch takes up spare height, keeping the groups together at the top instead of
    // spreading them over a tall window.
    column->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    // No margins here or on the content column, so the shell reaches the edges of the page.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::PageShell(toolText("main_document_tools_title"),
                                        toolText("main_document_tools_desc"), content, true));
}

}  // namespace tavremul::tools
