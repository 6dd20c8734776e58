#pragma once

// The visible-signature editor: a card whose left column edits the stored visible-signature
// settings (stamp on or off, QR code, page, hand signature with its pages and corner) and whose
// right column is the stamp placement preview: the target page of the PDF with the stamp and the
// hand image where signing will put them. The stamp moves by dragging or with the arrow keys
// (Shift: 10 points). The sign page makes one card for the first file of its PDF list and a new
// one when another file comes first.

#include <QBoxLayout>
#include <QWidget>
#include <filesystem>

#include "app/pages/SignatureAppearanceModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace tavremul::ui {
class TextLabel;
}

namespace tavremul::pages {

// The stamp in the preview: takes the keyboard focus, moves with the arrow keys and follows the
// pointer while dragged. Drawn at the model's stamp rectangle.
class StampBox : public QWidget {
    Q_OBJECT

public:
    explicit StampBox(SignatureAppearanceModel& model, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    SignatureAppearanceModel& model_;
    QPointF start_;
};

// The page picture, 300 wide and as tall as the page's proportions ask, with the hand image
// and the stamp over it, outlined by a hairline.
class StampPreview : public QWidget {
    Q_OBJECT

public:
    explicit StampPreview(SignatureAppearanceModel& model, QWidget* parent = nullptr);

    StampBox* stamp() const { return stamp_; }
    // Follows the model: size, stamp place and visibility.
    void refresh();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SignatureAppearanceModel& model_;
    StampBox* stamp_ = nullptr;
};

// The preview with its caption ("page n of m · file") and the hint on moving the stamp.
class StampPreviewColumn : public QWidget {
    Q_OBJECT

public:
    explicit StampPreviewColumn(SignatureAppearanceModel& model, QWidget* parent = nullptr);

    StampPreview* preview() const { return preview_; }
    ui::TextLabel* caption() const { return caption_; }
    // The note that the stamp will hide what is drawn under it (hidden when it hides nothing).
    ui::TextLabel* coversNote() const { return covers_; }
    void refresh();

    // Whether the shown stamp lies over anything drawn on the page picture.
    static bool stampCoversContent(const SignatureAppearanceModel& model);

private:
    SignatureAppearanceModel& model_;
    StampPreview* preview_ = nullptr;
    ui::TextLabel* caption_ = nullptr;
    ui::TextLabel* covers_ = nullptr;
};

class SignatureAppearanceCard : public QWidget {
    Q_OBJECT

public:
    explicit SignatureAppearanceCard(std::filesystem::path pdf, QWidget* parent = nullptr);

    SignatureAppearanceModel& model() { return *model_; }
    StampPreviewColumn* previewColumn() const { return column_; }
    // Whether the preview stands beside the options (a wide card) or below them (a narrow one,
    // as in the smallest window), so that neither is cut off.
    bool previewBeside() const;
    QCheckBox* visibleSwitch() const { return visible_; }
    QCheckBox* qrSwitch() const { return qr_; }
    QComboBox* pagePicker() const { return page_; }
    QWidget* pageNumberField() const { return pageNumberField_; }
    QSpinBox* pageNumberBox() const { return pageNumber_; }
    QCheckBox* handSwitch() const { return hand_; }
    QPushButton* drawButton() const { return draw_; }
    QLabel* handThumbnail() const { return thumbnail_; }
    ui::TextLabel* handStatus() const { return status_; }
    QComboBox* handPagePicker() const { return handPage_; }
    QComboBox* handPositionPicker() const { return handPosition_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void arrange(int width);

    SignatureAppearanceModel* model_ = nullptr;
    StampPreviewColumn* column_ = nullptr;
    QBoxLayout* columns_ = nullptr;
    QLayout* options_ = nullptr;
    QCheckBox* visible_ = nullptr;
    QCheckBox* qr_ = nullptr;
    QComboBox* page_ = nullptr;
    QWidget* pageNumberField_ = nullptr;
    QSpinBox* pageNumber_ = nullptr;
    QCheckBox* hand_ = nullptr;
    QPushButton* draw_ = nullptr;
    QLabel* thumbnail_ = nullptr;
    ui::TextLabel* status_ = nullptr;
    QComboBox* handPage_ = nullptr;
    QComboBox* handPosition_ = nullptr;
};

}  // namespace tavremul::pages
