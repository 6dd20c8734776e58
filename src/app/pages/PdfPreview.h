#pragma once

// One PDF opened for the stamp placement preview: the sizes of its pages as a viewer shows them
// (from our own reader, the sizes signing places the stamp on) and pictures of its pages (drawn
// by QtPdf). Opening and drawing run on a worker shared by every preview; the answers come back
// on the GUI thread. A new drawing cancels the one still waiting, and so does destroying the
// preview: no late answer ever reaches a preview that was replaced.

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavremul::pages {

class PdfPreview {
public:
    // The page size used while nothing is measured: A4 portrait.
    static constexpr double a4Width = 595;
    static constexpr double a4Height = 842;

    explicit PdfPreview(std::filesystem::path file);
    ~PdfPreview();
    PdfPreview(const PdfPreview&) = delete;
    PdfPreview& operator=(const PdfPreview&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Reads the page sizes and opens the document for drawing, on the worker; `done` gets on the
    // GUI thread whether it is open: false for a file that is not a readable PDF with pages.
    // `done` does not run when `context` or the preview is gone by then.
    void open(QObject* context, std::function<void(bool isOpen)> done);
    bool isOpen() const { return !sizes_.empty(); }

    int pageCount() const { return static_cast<int>(sizes_.size()); }
    // The size in points of the page at the index (limited to the pages there are), width and
    // height exchanged on a page turned by 90 or 270 degrees; A4 portrait when there is no page.
    QSizeF size(int index) const;

    // Draws the page (index limited as in size()) `pixelWidth` pixels wide over white, as tall
    // as its proportions ask, on the worker; `done` gets the picture, whose display size is
    // `displayWidth` wide, or nothing when the page cannot be drawn. A later render() or the
    // preview's end cancels it: `done` then never runs.
    void render(int index, int pixelWidth, double displayWidth, QObject* context,
                std::function<void(std::optional<QImage>)> done);

    // The same, blocking: for workers and tests. Not on the GUI thread for large files.
    struct Document;
    static std::vector<QSizeF> measure(const std::filesystem::path& file);
    static std::optional<QImage> draw(Document& document, QSizeF pageSize, int index,
                                      int pixelWidth, double displayWidth);

    // QtPdf is not safe on several threads at once: whatever else draws pages with it runs its
    // work here, on the one worker of the previews, in turn with them.
    static void onWorker(std::function<void()> work);
    // Draws one page of a file `pixelWidth` pixels wide over white (opening the file for this
    // one drawing); nothing when it cannot be drawn. Only on that worker.
    static std::optional<QImage> drawFilePage(const std::filesystem::path& file, int index,
                                              QSizeF pageSize, int pixelWidth);

    // Waits until the shared worker has nothing left to do (tests).
    static void waitForWorker();

private:
    struct State;
    std::filesystem::path file_;
    std::vector<QSizeF> sizes_;
    std::shared_ptr<State> state_;
};

}  // namespace tavremul::pages
