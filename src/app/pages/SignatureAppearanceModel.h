#pragma once

// The state of the visible-signature editor and its stamp placement preview: the stored
// visible-signature settings being edited (every change saved at once to "imza-gorunumu.json"),
// the page the stamp goes on with its size and picture, the hand-drawn image, and the stamp's
// place in the 300-point-wide preview, moved by dragging or by the arrow keys. The settings are
// global; the PDF only feeds the preview. GUI thread only.

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/pages/PdfPreview.h"
#include "pdf/stamp/SignatureAppearance.h"

namespace tavremul::pages {

class SignatureAppearanceModel : public QObject {
    Q_OBJECT

public:
    // Preview width in points, and the page picture's width in pixels (twice as sharp).
    static constexpr double previewWidth = 300;
    static constexpr int pagePixels = 600;
    static constexpr double handWidth = 150;
    static constexpr double handMargin = 36;

    // Opens the hand-signature pad; `closed` runs once when it has closed.
    using PadOpener = std::function<void(std::function<void()> closed)>;

    // Reads the settings; opens no document yet.
    explicit SignatureAppearanceModel(std::filesystem::path pdf, QObject* parent = nullptr);
    ~SignatureAppearanceModel() override;

    // Replaces the real pad (tests).
    void setPadOpener(PadOpener opener) { openPad_ = std::move(opener); }

    // The card came on screen: opens the document on a worker (then shows the target page) and
    // loads the hand image. Again each time the card comes back.
    void comesOnScreen();

    const std::filesystem::path& pdf() const { return pdf_; }
    const SignatureAppearance& appearance() const { return appearance_; }
    // The open document's page count; 1 while none is open.
    int pageCount() const;
    // The zero-based page the stamp goes on, from the page choice and the page count.
    int targetPage() const;
    int shownPage() const { return shownPage_; }
    QSizeF pageSize() const { return pageSize_; }
    const QImage& pageImage() const { return pageImage_; }  // null: white
    bool isRendering() const { return rendering_; }
    bool isDocumentOpen() const { return preview_ && preview_->isOpen(); }
    const QImage& hand() const { return hand_; }  // null: no image
    QSizeF handPixels() const { return handPixels_; }
    bool stampFocused() const { return stampFocused_; }
    void setStampFocused(bool focused);

    // The editor's controls: each sets its field and saves at once.
    void setVisible(bool on);
    void setQrCode(bool on);
    void setPage(SignatureAppearance::PageChoice page);
    void setHandPage(SignatureAppearance::HandPageChoice page);
    void setHandPosition(SignatureAppearance::HandPosition position);
    // Limited to 1 … max(page count, 1), then saved.
    void setPageNumber(int number);
    // Off, or on with an image loaded: saved at once. On without an image: the pad opens, and
    // once it has closed the switch stays on only when an image now exists, then it is saved.
    void handToggled(bool on);
    // Opens the pad; when it closes with an image and the switch off, the switch goes on and is
    // saved; otherwise nothing changes.
    void drawClicked();
    // Reads "el-imza.png" again: no image (missing, unreadable) keeps the last pixel size.
    void loadHand();
    // Renders the target page when it is not the one shown.
    void showPage();

    // The preview's geometry, in preview points from its top-left corner.
    double scale() const;
    QSizeF previewSize() const;
    QRectF stampRect() const;
    // Where the hand image lies, when it is shown on the shown page.
    std::optional<QRectF> handRect() const;

    // A drag of the stamp: `start` is where the drag began and `location` where the pointer is
    // now, both in preview points. Moves the stamp (kept on the page) without saving; endDrag()
    // saves. Nothing while no stamp is shown.
    void dragStamp(QPointF start, QPointF location);
    void endDrag();
    bool isDragging() const { return grab_.has_value(); }
    // An arrow key while the stamp has the focus: 1 point, or 10 with Shift; saved at every step.
    // Other keys do nothing. True when the key was an arrow and the stamp is shown.
    bool moveStamp(int key, bool shift);

    // Writes the settings; a failure is one line on standard error and changes nothing else.
    void save();

Q_SIGNALS:
    // Any state changed: the editor and the preview show it again.
    void changed();

private:
    void placeStamp(double left, double top);
    void setAndSave(const std::function<void(SignatureAppearance&)>& change, bool pageMayMove);
    void afterPad(const std::function<void()>& then);

    std::filesystem::path pdf_;
    SignatureAppearance appearance_;
    std::unique_ptr<PdfPreview> preview_;
    int shownPage_ = -1;
    QImage pageImage_;
    QSizeF pageSize_{PdfPreview::a4Width, PdfPreview::a4Height};
    bool rendering_ = false;
    QImage hand_;
    QSizeF handPixels_{1, 1};
    std::optional<QPointF> grab_;
    bool stampFocused_ = false;
    PadOpener openPad_;
};

}  // namespace tavremul::pages
