#pragma once

// The two settings controls: an on/off switch and a segmented picker. Both report what the user
// chose through a callback and otherwise keep the state they were built with, so that the page
// holding them can read the real state again after the action (a failed enable shows off).

#include <QAbstractButton>
#include <QList>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "ui/Appearance.h"

namespace tavremul::ui {

// A switch, 38 × 22, filled with the accent colour when on. A click, Space or Return flips it
// and runs `flipped` with the new value. Its accessible name is given by the row that holds it.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

public:
    ToggleSwitch(bool on, std::function<void(bool on)> flipped, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {38, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row of segments with one chosen: its natural size, the chosen one filled with the accent
// colour. Choosing another segment (a click, or an arrow key on the focused one) runs `chosen`
// with its index; choosing the chosen one does nothing. It is a group of radio buttons to
// assistive technology; the row that holds it names the group.
class SegmentedPicker : public QWidget {
    Q_OBJECT

public:
    // The chosen segment's fill and title: 3:1 against the groove for the fill, 4.5:1 for the
    // title on it. Under the dark appearance only a light fill stands out from the groove that
    // much and still carries readable text, so the title turns dark there.
    static constexpr DynamicColor chosenFill{QColor(0, 100, 220), QColor(100, 176, 255)};
    static constexpr DynamicColor chosenTitle{QColor(255, 255, 255), QColor(0, 0, 0)};

    SegmentedPicker(const QStringList& labels, int current, std::function<void(int index)> chosen,
                    QWidget* parent = nullptr);

    int current() const { return current_; }
    QList<QAbstractButton*> segments() const { return segments_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showCurrent();

    int current_;
    QList<QAbstractButton*> segments_;
};

}  // namespace tavremul::ui
