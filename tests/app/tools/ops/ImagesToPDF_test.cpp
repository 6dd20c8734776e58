// Images to PDF through the image tools' decoder: JPEG files embedded as JPEG and upright,
// other images as pixels with their transparency, unreadable files listed as skipped.

#include <sstream>

#include "../../../tools/PdfToolFiles.h"
#include "GuiTestApplication.h"
#include "TestImages.h"
#include "app/tools/ops/ImageTools.h"
#include "foundation/Localization.h"
#include "tools/core/PdfTools.h"
#include "tools/core/ToolError.h"

// Puts image files, good and bad, through PdfTools::imagesToPDF with ImageTools::pageImage as the
// decoder, then judges the outcome from outside. The finished PDF is examined three ways:
// listImages parses what pdfimages reports about storage, pdfinfo gives the page size, and
// rendered pages are sampled pixel by pixel. A bad file among good ones must only end up in the
// skipped list, while a list with no good file must throw a ToolError and leave nothing on disk.
TAVREMUL_GUI_TEST_APPLICATION;

namespace tavremul {
namespace {

using namespace test;
namespace fs = std::filesystem;

// One row of `pdfimages -list`.
struct ListedImage {
    int page = 0;
    std::string type;  // image, smask
    int width = 0;
    int height = 0;
    std::string color;  // rgb, gray
    std::string encoding;
};

// Skips two heading lines, then reads each row as whitespace-separated columns; num, comp and bpc
// are read only to reach the columns behind them. A row that does not parse as far as the encoding
// is dropped, so callers should check the number of rows before indexing.
std::vector<ListedImage> listImages(const fs::path& pdf) {
    const ProcessResult r = run({"pdfimages", "-list", pdf.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<ListedImage> rows;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // header
    std::getline(lines, line);  // rule
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        ListedImage row;
        int num = 0, comp = 0, bpc = 0;
        fields >> row.page >> num >> row.type >> row.width >> row.height >> row.color >> comp >>
            bpc >> row.encoding;
        if (fields) rows.push_back(row);
    }
    return rows;
}

// Compares the first three bytes at p, so p must point to at least that many. The default of 40
// leaves room for JPEG loss; callers pass a smaller tolerance where the colour should be nearly
// exact.
bool imagesToPDFNear(const std::uint8_t* p, int r, int g, int b, int tolerance = 40) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
           std::abs(p[2] - b) <= tolerance;
}

TEST(ImagesToPDF, PlacesEachReadableImageUprightAndListsTheRest) {
    TempDir dir;
    // Stored 40 x 20 with red on the left; shown turned clockwise, red on top.
    writeFile(dir / "telefon.jpg",
              withExifOrientation(encoded(halves(40, 20, 20, Qt::red, Qt::blue), "jpeg", 95), 6));
    // Columns 0 to 15 are fully transparent and 16 to 31 opaque blue, so the PDF needs a soft mask
    // to keep the transparency.
    saved(dir / "logo.png", halves(32, 32, 16, QColor(0, 0, 0, 0), QColor(0, 0, 255)), "png");
    QImage grey(30, 10, QImage::Format_Grayscale8);
    grey.fill(90);
    saved(dir / "gri.bmp", grey, "bmp");
    writeFile(dir / "metin.png", std::string("not an image"));
    // At 4 bytes a pixel the claimed size would need 40,000,000,000 bytes, though the file itself
    // is tiny. It has to be refused with the same reason as the other unreadable files.
    writeFile(dir / "bomba.png", pngClaiming(100000, 100000));
    // Bad files stand between the good ones: pages 1, 2 and 3 must go to telefon.jpg, logo.png and
    // gri.bmp without gaps, and skipped must keep the order of this list. yok.jpg is never
    // written, so it stands for a missing file.
    const std::vector<fs::path> images{dir / "telefon.jpg", dir / "metin.png", dir / "logo.png",
                                       dir / "yok.jpg",     dir / "bomba.png", dir / "gri.bmp"};

    std::vector<std::string> skipped;
    const fs::path pdf = dir / "gorseller.pdf";
    EXPECT_EQ(PdfTools::imagesToPDF(images, pdf, skipped, ImageTools::pageImage), pdf);

    const std::string reason = localizedFormat("tools_err_image_open");
    EXPECT_EQ(skipped, (std::vector<std::string>{"metin.png: " + reason, "yok.jpg: " + reason,
                                                 "bomba.png: " + reason}));
    expectQpdfClean(pdf);
    EXPECT_EQ(pageCount(pdf), 3);
    EXPECT_EQ(pdfinfo(pdf)["Page size"].substr(0, 13), "595 x 842 pts");

    const std::vector<ListedImage> listed = listImages(pdf);
    // Three pages give four rows, because the logo is listed as an image and again as its soft
    // mask. This has to be an ASSERT, since the fixed indices below would otherwise run past the
    // end.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].page, 1);
    EXPECT_EQ(listed[0].encoding, "jpeg");
    EXPECT_EQ(listed[0].color, "rgb");
    // The source was stored 40 x 20, so 20 x 40 here shows that the embedded pixels themselves
    // were turned, not just the way the page draws them.
    EXPECT_EQ(std::pair(listed[0].width, listed[0].height), std::pair(20, 40));
    EXPECT_EQ(listed[1].page, 2);
    EXPECT_EQ(listed[1].type, "image");
    EXPECT_EQ(listed[1].color, "rgb");
    EXPECT_EQ(listed[2].page, 2);
    EXPECT_EQ(listed[2].type, "smask");
    EXPECT_EQ(listed[3].page, 3);
    EXPECT_EQ(listed[3].color, "gray");
    EXPECT_EQ(std::pair(listed[3].width, listed[3].height), std::pair(30, 10));

    // Never enlarged, centred: page 1 holds the 20 x 40 image at (287.5, 401), red above blue.
    const Raster first = render(pdf, 1, dir.path());
    // The corner follows from (595 - 20) / 2 = 287.5 and (842 - 40) / 2 = 401, so the image ends
    // at y = 441 and changes colour at 421. Both samples lie 13 points from that change, clear of
    // JPEG blur.
    EXPECT_TRUE(imagesToPDFNear(first.at(297, 408), 255, 0, 0));
    EXPECT_TRUE(imagesToPDFNear(first.at(297, 434), 0, 0, 255));
    EXPECT_TRUE(imagesToPDFNear(first.at(297, 390), 255, 255, 255, 0));  // page above the image
    // The logo's transparent half shows the white page, its other half blue.
    const Raster second = render(pdf, 2, dir.path());
    // The 32 x 32 logo starts at x = 281.5 and changes from transparent to blue at 297.5, so x =
    // 287 and x = 307 fall on either side; y = 421 is its middle.
    EXPECT_TRUE(imagesToPDFNear(second.at(287, 421), 255, 255, 255, 4));
    EXPECT_TRUE(imagesToPDFNear(second.at(307, 421), 0, 0, 255, 4));
}

// One file holds plain text and the other is empty. With nothing to place, the reasons must travel
// inside the exception's message, in input order and joined by a middle dot.
TEST(ImagesToPDF, NoReadableImageMakesNoFile) {
    TempDir dir;
    writeFile(dir / "a.png", std::string("text"));
    writeFile(dir / "b.jpg", std::string());
    std::vector<std::string> skipped;
    const fs::path pdf = dir / "gorseller.pdf";
    try {
        PdfTools::imagesToPDF({dir / "a.png", dir / "b.jpg"}, pdf, skipped, ImageTools::pageImage);
        FAIL() << "no error";
    } catch (const ToolError& e) {
        const std::string reason = localizedFormat("tools_err_image_open");
        EXPECT_EQ(e.key(), "tools_err_no_images");
        EXPECT_EQ(e.message(), localizedFormat("tools_err_no_images") + " a.png: " + reason +
                                   " \u00B7 b.jpg: " + reason);
    }
    // The listing names just the two inputs, so neither the PDF nor a temporary file may remain
    // after the throw.
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"a.png", "b.jpg"}));
}

}  // namespace
}  // namespace tavremul
