#pragma once

// The hand-signature pad: a dialog in which the user draws a signature with the mouse or the
// trackpad, or types a name that the pad writes in a handwriting face (the keyboard's way to
// sign). Save turns the strokes into a transparent PNG, "el-imza.png" in the support folder
// (through SignatureAppearance), which the visible stamp of signed PDF files can carry; saving
// an empty pad deletes that file. Cancel and the title bar leave the file as it was.

#include <QByteArray>
#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/ModalDialog.h"

namespace tavremul::ui {
class DialogButton;
}

namespace tavremul::pages {

using Stroke = QList<QPointF>;

namespace HandSignature {

// The pad, in points (one pixel at scale 1): origin at the top left, y downwards.
inline constexpr double padWidth = 520;
inline constexpr double padHeight = 180;
// Space kept around the ink in the saved image, and the pen.
inline constexpr double margin = 5.2;
inline constexpr double lineWidth = 2.6;
// The saved image holds two pixels per point; its PNG says so (144 pixels per inch), so that it
// keeps its size in points wherever it is shown.
inline constexpr int pixelsPerPoint = 2;

// The ink: a dark blue.
QColor ink();

// The strokes as a transparent PNG: cropped to the bounding box of every point with `margin`
// around it, at twice the point size (⌈2w⌉ by ⌈2h⌉ pixels), the top of the pad at the top.
// Nothing for no point or when the image cannot be made.
std::optional<QByteArray> png(const QList<Stroke>& strokes);

// `text` written as strokes in a handwriting face: the outlines of its letters, on the pad's
// guide line from its left end, made smaller when they would not fit between the pad's side
// margins. Nothing for a blank text.
QList<Stroke> textStrokes(const QString& text);

}  // namespace HandSignature

// The drawing surface: white, rounded, a guide line near the bottom, strokes in `ink`. A drag
// draws a stroke through the pointer's places, clamped to the pad; a click leaves a dot. With
// the focus, typed letters are written after the drawn strokes (`textStrokes`) and Backspace
// takes the last one back; Return and Escape are left to the dialog.
class HandSignaturePad : public QWidget {
    Q_OBJECT

public:
    explicit HandSignaturePad(QWidget* parent = nullptr);

    // The drawn strokes, then the typed text's.
    const QList<Stroke>& strokes() const { return strokes_; }
    const std::optional<Stroke>& current() const { return current_; }
    QString typed() const { return typed_; }
    void clear();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void extend(QPointF at);
    void setTyped(const QString& typed);

    QList<Stroke> drawn_;
    QString typed_;
    QList<Stroke> strokes_;
    std::optional<Stroke> current_;
};

// The dialog's content: heading, prompt, the pad (with the focus at first, so a keyboard user can
// type at once), and Clear, Cancel (Escape) and Save (Return).
class HandSignatureView : public QWidget {
    Q_OBJECT

public:
    // Shows a failed write or deletion: title and the error's text.
    using Alert = std::function<void(const QString& message, const QString& detail)>;

    HandSignatureView(ui::ModalDialog::CloseFunction close, QWidget* parent = nullptr);

    HandSignaturePad* pad() const { return pad_; }
    ui::DialogButton* clearButton() const { return clear_; }
    ui::DialogButton* cancelButton() const { return cancel_; }
    ui::DialogButton* saveButton() const { return save_; }
    // Replaces the modal message box (tests).
    void setAlert(Alert alert) { alert_ = std::move(alert); }

    // Save: an empty pad deletes the stored image, strokes replace it; a failure is shown; the
    // dialog closes in every case.
    void save();

private:
    ui::ModalDialog::CloseFunction close_;
    HandSignaturePad* pad_ = nullptr;
    ui::DialogButton* clear_ = nullptr;
    ui::DialogButton* cancel_ = nullptr;
    ui::DialogButton* save_ = nullptr;
    Alert alert_;
    bool saved_ = false;
};

namespace HandSignatureWindow {

// Opens the pad (title "appearance_hand_title", 600 wide) with an empty drawing; `closed` runs on
// the GUI thread once the window has closed, whatever closed it. Returns the window.
QWidget* show(std::function<void()> closed);

}  // namespace HandSignatureWindow

}  // namespace tavremul::pages
