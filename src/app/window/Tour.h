#pragma once

// The first-run tour: a small fixed window that walks a new user through four steps, one card
// at a time, with Skip, Back, Next and Done and the arrow keys. The main window opens it by
// itself while the seen marker is missing; the help page can open it at any time. Closing it
// in any way writes the marker "tanitim-goruldu".

#include <QString>
#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>

#include "ui/Symbols.h"

class QBoxLayout;

namespace tavremul::app {

namespace Tour {

struct Step {
    ui::Symbol symbol;
    const char* title;  // localisation keys
    const char* body;
    const char* place;
};

inline constexpr std::array<Step, 4> steps = {{
    {"checkmark.shield.fill", "tour_1_title", "tour_1_body", "tour_1_where"},
    {"rosette", "tour_2_title", "tour_2_body_mac", "tour_2_where"},
    {"pencil", "tour_3_title", "tour_3_body", "tour_3_where"},
    {"globe", "tour_4_title", "tour_4_body", "tour_4_where_mac"},
}};

// The tool-window id and size of the tour.
inline constexpr const char* windowId = "tour";
inline constexpr int width = 560;
inline constexpr int height = 470;

// "tanitim-goruldu" in the support folder.
std::filesystem::path seenMarker();

// "tour_step_of" filled with the 1-based step number and the step count.
QString stepText(int index);

// The window title for a step: "tour_window_title", " — " and the step counter.
QString windowTitle(int index);

// Opens the tour on its first step, or brings the open one forward unchanged. GUI thread.
void show();

}  // namespace Tour

// The tour's content: the card of the step shown and the button row.
class TourView : public QWidget {
    Q_OBJECT

public:
    explicit TourView(std::function<void()> close, QWidget* parent = nullptr);

    int index() const { return index_; }
    // Next: one step on, or closes on the last step. Back: one step back, nothing on the first.
    void next();
    void back();

private:
    void showStep();

    std::function<void()> close_;
    int index_ = 0;
    QWidget* card_ = nullptr;
    QWidget* buttons_ = nullptr;
};

}  // namespace tavremul::app
