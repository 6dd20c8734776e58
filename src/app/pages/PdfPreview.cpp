#include "app/pages/PdfPreview.h"

#include <QPainter>
#include <QPdfDocument>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/model/GuiThread.h"
#include "foundation/AtomicFile.h"
#include "foundation/SerialQueue.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfParser.h"

namespace tavremul::pages {

namespace fs = std::filesystem;

struct PdfPreview::Document {
    std::unique_ptr<QPdfDocument> pdf;  // made, used and destroyed on the worker only
};

struct PdfPreview::State {
    // Raised by every render() and by the preview's end; a task or an answer made for an older
    // value is dropped.
    std::atomic<int> generation{0};
    Document document;
};

namespace {

// The one worker of every preview, never destroyed: previews come and go with the sign page's
// first file, and a drawing still running when one goes must not hold up the GUI thread.
SerialQueue& worker() {
    static SerialQueue* queue = new SerialQueue("tavremul.pdf-preview");
    return *queue;
}

// Runs `work` on the GUI thread unless `context` is gone by then. The guard is made on the GUI
// thread when the work is asked for: a worker must never take a raw pointer to an object the
// GUI thread may have destroyed meanwhile.
void answer(const QPointer<QObject>& context, std::function<void()> work) {
    app::postToGuiThread([context, work = std::move(work)] {
        if (context) work();
    });
}

}  // namespace

PdfPreview::PdfPreview(fs::path file) : file_(std::move(file)), state_(std::make_shared<State>()) {}

PdfPreview::~PdfPreview() {
    ++state_->generation;
    // The QtPdf document belongs to the worker: the last reference is given up there.
    worker().async([state = std::move(state_)]() mutable { state.reset(); });
}

std::vector<QSizeF> PdfPreview::measure(const fs::path& file) {
    std::vector<QSizeF> sizes;
    try {
        const std::optional<Bytes> bytes = readFileBytes(file);
        if (!bytes) return sizes;
        for (const PdfIncremental::ShownSize& s : PdfIncremental::shownPageSizes(*bytes))
            sizes.emplace_back(s.width, s.height);
    } catch (const std::exception&) {
        sizes.clear();
    }
    return sizes;
}

void PdfPreview::open(QObject* context, std::function<void(bool)> done) {
    const int generation = state_->generation;
    worker().async([this, state = state_, file = file_, generation,
                    context = QPointer<QObject>(context), done = std::move(done)] {
        if (state->generation != generation) return;
        std::vector<QSizeF> sizes = measure(file);
        if (!sizes.empty()) {
            auto pdf = std::make_unique<QPdfDocument>(nullptr);
            if (pdf->load(QString::fromStdString(file.string())) == QPdfDocument::Error::None)
                state->document.pdf = std::move(pdf);
        }
        answer(context, [this, state, generation, sizes = std::move(sizes), done] {
            if (state->generation != generation) return;
            sizes_ = sizes;
            done(isOpen());
        });
    });
}

QSizeF PdfPreview::size(int index) const {
    if (sizes_.empty()) return {a4Width, a4Height};
    return sizes_[static_cast<std::size_t>(std::clamp(index, 0, pageCount() - 1))];
}

std::optional<QImage> PdfPreview::draw(Document& document, QSizeF pageSize, int index,
                                       int pixelWidth, double displayWidth) {
    const double w = pageSize.width(), h = pageSize.height();
    if (!document.pdf || index < 0 || index >= document.pdf->pageCount()) return std::nullopt;
    if (w <= 0 || h <= 0 || displayWidth <= 0) return std::nullopt;
    const double f = pixelWidth / w;
    const QSize pixels(std::max(pixelWidth, 1), std::max(1, static_cast<int>(std::lround(h * f))));
    const QImage page = document.pdf->render(index, pixels);
    if (page.isNull()) return std::nullopt;
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return std::nullopt;
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.drawImage(QRect(QPoint(0, 0), pixels), page);
    }
    image.setDevicePixelRatio(pixels.width() / displayWidth);
    return image;
}

void PdfPreview::render(int index, int pixelWidth, double displayWidth, QObject* context,
                        std::function<void(std::optional<QImage>)> done) {
    const int generation = ++state_->generation;
    const int page = std::clamp(index, 0, std::max(pageCount() - 1, 0));
    const QSizeF pageSize = size(page);
    worker().async([state = state_, generation, page, pageSize, pixelWidth, displayWidth,
                    context = QPointer<QObject>(context), done = std::move(done)] {
        if (state->generation != generation) return;
        std::optional<QImage> image =
            draw(state->document, pageSize, page, pixelWidth, displayWidth);
        answer(context, [state, generation, image = std::move(image), done] {
            if (state->generation == generation) done(image);
        });
    });
}

void PdfPreview::onWorker(std::function<void()> work) {
    worker().async(std::move(work));
}

std::optional<QImage> PdfPreview::drawFilePage(const fs::path& file, int index, QSizeF pageSize,
                                               int pixelWidth) {
    Document document;
    document.pdf = std::make_unique<QPdfDocument>(nullptr);
    if (document.pdf->load(QString::fromStdString(file.string())) != QPdfDocument::Error::None)
        return std::nullopt;
    return draw(document, pageSize, index, pixelWidth, pixelWidth);
}

void PdfPreview::waitForWorker() {
    while (worker().busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace tavremul::pages
