/*
 * Keeps one SignatureAppearance value in memory, writes it out after edits and derives from it
 * what the preview draws. Plain setters go through setAndSave(); the hand switch and the pad go
 * through afterPad(), because their outcome is known only once the pad has closed. Page pictures
 * arrive later by callback from PdfPreview, and shownPage_ records which page was last asked for.
 * Geometry is worked out in page points, multiplied by scale() for the preview and divided by it
 * when a drag comes back.
 */
#include "app/pages/SignatureAppearanceModel.h"

#include <QFile>
#include <QPointer>
#include <algorithm>
#include <iostream>

#include "app/pages/HandSignature.h"

namespace tavremul::pages {

SignatureAppearanceModel::SignatureAppearanceModel(std::filesystem::path pdf, QObject* parent)
    : QObject(parent), pdf_(std::move(pdf)), appearance_(SignatureAppearance::load()) {
    openPad_ = [](std::function<void()> closed) { HandSignatureWindow::show(std::move(closed)); };
}

SignatureAppearanceModel::~SignatureAppearanceModel() = default;

void SignatureAppearanceModel::comesOnScreen() {
    // A fresh document each time: the file may have changed while the card was away.
    preview_ = std::make_unique<PdfPreview>(pdf_);
    preview_->open(this, [this](bool isOpen) {
        // What is shown came from before this opening (or was chosen while it ran, with nothing
        // to draw yet): the target page is drawn again from the document as it is now, and a
        // file that no longer opens shows as a white A4 page.
        shownPage_ = -1;
        // With preview_ gone, pageCount() falls back to 1, so showPage() below settles on page 0
        // and asks for no picture.
        if (!isOpen) {
            preview_.reset();
            pageImage_ = QImage();
            pageSize_ = QSizeF(PdfPreview::a4Width, PdfPreview::a4Height);
        }
        showPage();
        Q_EMIT changed();
    });
    loadHand();
    Q_EMIT changed();
}

int SignatureAppearanceModel::pageCount() const {
    return isDocumentOpen() ? preview_->pageCount() : 1;
}

// A stored number past the end is limited only for the answer: 9 in a 4-page document gives index
// 3, while the setting keeps 9.
int SignatureAppearanceModel::targetPage() const {
    const int n = pageCount();
    if (n < 1) return 0;
    switch (appearance_.page) {
        case SignatureAppearance::PageChoice::last:
            return n - 1;
        case SignatureAppearance::PageChoice::first:
            return 0;
        case SignatureAppearance::PageChoice::number:
            return std::clamp(appearance_.pageNumber, 1, n) - 1;
    }
    return 0;
}

void SignatureAppearanceModel::showPage() {
    const int target = targetPage();
    if (target == shownPage_) return;
    // Noted before the document check, so handRect() has a page to match even with nothing to
    // draw. The open callback resets it to -1, or the early return above would skip the redraw.
    shownPage_ = target;
    if (!isDocumentOpen()) return;
    pageSize_ = preview_->size(target);
    // White until the new page is drawn: the old picture would show another page's content.
    pageImage_ = QImage();
    rendering_ = true;
    // A page that could not be drawn arrives without an image and stays white; the rendering flag
    // is cleared either way.
    preview_->render(target, pagePixels, previewWidth, this, [this](std::optional<QImage> image) {
        pageImage_ = image.value_or(QImage());
        rendering_ = false;
        Q_EMIT changed();
    });
}

void SignatureAppearanceModel::save() {
    try {
        appearance_.save();
    } catch (const std::exception& error) {
        std::cerr << "imza-gorunumu.json yazılamadı: " << error.what() << "\n";
    }
}

// The change comes first because showPage() reads the new page choice through targetPage(). Pass
// true for pageMayMove when the edit can move the stamp to another page.
void SignatureAppearanceModel::setAndSave(const std::function<void(SignatureAppearance&)>& change,
                                          bool pageMayMove) {
    change(appearance_);
    save();
    if (pageMayMove) showPage();
    Q_EMIT changed();
}

void SignatureAppearanceModel::setVisible(bool on) {
    setAndSave([on](SignatureAppearance& a) { a.visible = on; }, false);
}

void SignatureAppearanceModel::setQrCode(bool on) {
    setAndSave([on](SignatureAppearance& a) { a.qrCode = on; }, false);
}

void SignatureAppearanceModel::setPage(SignatureAppearance::PageChoice page) {
    setAndSave([page](SignatureAppearance& a) { a.page = page; }, true);
}

void SignatureAppearanceModel::setHandPage(SignatureAppearance::HandPageChoice page) {
    setAndSave([page](SignatureAppearance& a) { a.handPage = page; }, false);
}

void SignatureAppearanceModel::setHandPosition(SignatureAppearance::HandPosition position) {
    setAndSave([position](SignatureAppearance& a) { a.handPosition = position; }, false);
}

void SignatureAppearanceModel::setPageNumber(int number) {
    // At least 1, since std::clamp needs an upper bound no lower than its lower one. In a 5-page
    // document 12 is stored as 5; while none is open, every number becomes 1.
    const int n = std::max(pageCount(), 1);
    setAndSave([number, n](SignatureAppearance& a) { a.pageNumber = std::clamp(number, 1, n); },
               true);
}

void SignatureAppearanceModel::loadHand() {
    QFile file(QString::fromStdString(SignatureAppearance::handSignatureURL().string()));
    QImage image;
    if (file.open(QIODevice::ReadOnly)) image = QImage::fromData(file.readAll());
    // Assigned even when null, since a null hand_ is how the other methods tell that there is no
    // image.
    hand_ = image;
    if (!image.isNull()) handPixels_ = QSizeF(image.size());
}

void SignatureAppearanceModel::afterPad(const std::function<void()>& then) {
    // The pad may close after this model is gone, hence the guarded pointer. `then` may capture
    // the bare `this`, as it runs only after that check, and it runs after loadHand() because it
    // tests the fresh hand_.
    openPad_([model = QPointer<SignatureAppearanceModel>(this), then] {
        if (!model) return;
        model->loadHand();
        then();
        Q_EMIT model->changed();
    });
}

void SignatureAppearanceModel::handToggled(bool on) {
    appearance_.handSignature = on;
    // The switch shows as on while the pad is open but is not saved yet. If the pad closes without
    // an image, it goes back to off and that is what gets saved.
    if (on && hand_.isNull()) {
        Q_EMIT changed();
        afterPad([this] {
            if (hand_.isNull()) appearance_.handSignature = false;
            save();
        });
        return;
    }
    save();
    Q_EMIT changed();
}

void SignatureAppearanceModel::drawClicked() {
    afterPad([this] {
        // With the switch already on, no setting changes and nothing is saved; afterPad() still
        // emits changed() for the new picture.
        if (!hand_.isNull() && !appearance_.handSignature) {
            appearance_.handSignature = true;
            save();
        }
    });
}

void SignatureAppearanceModel::setStampFocused(bool focused) {
    if (focused == stampFocused_) return;
    stampFocused_ = focused;
    Q_EMIT changed();
}

// MARK: - Preview geometry

double SignatureAppearanceModel::scale() const {
    // Preview points per page point: a page 600 points wide gives 0.5. The lower limit of 1 keeps
    // an empty size from dividing by zero.
    return previewWidth / std::max(pageSize_.width(), 1.0);
}

QSizeF SignatureAppearanceModel::previewSize() const {
    return {previewWidth, scale() * pageSize_.height()};
}

QRectF SignatureAppearanceModel::stampRect() const {
    const double s = scale();
    const auto origin = appearance_.stampOrigin(pageSize_.width(), pageSize_.height());
    return {s * origin.x, s * origin.y, s * SignatureAppearance::stampWidth,
            s * SignatureAppearance::stampHeight};
}

std::optional<QRectF> SignatureAppearanceModel::handRect() const {
    if (!appearance_.handSignature || hand_.isNull()) return std::nullopt;
    const std::vector<int> pages = appearance_.handPages(pageCount());
    // handPages() lists the pages that carry the image; the preview shows it only when its own
    // page is among them.
    if (std::find(pages.begin(), pages.end(), shownPage_) == pages.end()) return std::nullopt;
    const double w = pageSize_.width(), h = pageSize_.height();
    // The width is fixed and the height follows the picture's proportions: 600 × 200 pixels become
    // 150 × 50 points. At the bottom right of a 600 × 800 page the corner is then (414, 714),
    // which the scale of 0.5 turns into (207, 357).
    const double hp = handPixels_.height() * handWidth / std::max(handPixels_.width(), 1.0);
    QPointF corner;
    switch (appearance_.handPosition) {
        case SignatureAppearance::HandPosition::bottomRight:
            corner = {w - handWidth - handMargin, h - hp - handMargin};
            break;
        case SignatureAppearance::HandPosition::bottomLeft:
            corner = {handMargin, h - hp - handMargin};
            break;
        case SignatureAppearance::HandPosition::topRight:
            corner = {w - handWidth - handMargin, handMargin};
            break;
        case SignatureAppearance::HandPosition::topLeft:
            corner = {handMargin, handMargin};
            break;
        case SignatureAppearance::HandPosition::center:
            corner = {(w - handWidth) / 2, (h - hp) / 2};
            break;
    }
    const double s = scale();
    return QRectF(s * corner.x(), s * corner.y(), s * handWidth, s * hp);
}

// The stamp's corner in page points, kept on the page as signing keeps it, stored as fractions
// of the shown page.
void SignatureAppearanceModel::placeStamp(double left, double top) {
    const double w = std::max(pageSize_.width(), 1.0), h = std::max(pageSize_.height(), 1.0);
    // A copy carries the wanted place through stampOrigin(), which does the limiting; only the
    // limited result reaches appearance_.
    SignatureAppearance moved = appearance_;
    moved.x = left / w;
    moved.y = top / h;
    const auto origin = moved.stampOrigin(pageSize_.width(), pageSize_.height());
    appearance_.x = origin.x / w;
    appearance_.y = origin.y / h;
}

void SignatureAppearanceModel::dragStamp(QPointF start, QPointF location) {
    if (!appearance_.visible) return;
    const double s = scale();
    // The first call of a drag fixes the distance from the stamp's corner to the pointer, so the
    // stamp does not jump under it; `start` is ignored afterwards. With scale 0.5, a corner at
    // (100, 50) and a start at (110, 60), a pointer at (130, 60) puts the corner at (240, 100)
    // page points.
    if (!grab_) {
        grab_ = start - stampRect().topLeft();
        stampFocused_ = true;
    }
    placeStamp((location.x() - grab_->x()) / s, (location.y() - grab_->y()) / s);
    Q_EMIT changed();
}

void SignatureAppearanceModel::endDrag() {
    // Without a drag under way nothing is written, so a plain click costs no save; a drag is saved
    // once, here.
    if (!grab_) return;
    grab_.reset();
    save();
    Q_EMIT changed();
}

bool SignatureAppearanceModel::moveStamp(int key, bool shift) {
    if (!appearance_.visible) return false;
    const double step = shift ? 10 : 1;
    double dx = 0, dy = 0;
    switch (key) {
        case Qt::Key_Up:
            dy = -step;
            break;
        case Qt::Key_Down:
            dy = step;
            break;
        case Qt::Key_Left:
            dx = -step;
            break;
        case Qt::Key_Right:
            dx = step;
            break;
        default:
            return false;
    }
    // Steps start from the place stampOrigin() reports, the one stampRect() draws, rather than
    // from the raw stored fractions.
    const auto origin = appearance_.stampOrigin(pageSize_.width(), pageSize_.height());
    placeStamp(origin.x + dx, origin.y + dy);
    save();
    Q_EMIT changed();
    return true;
}

}  // namespace tavremul::pages
