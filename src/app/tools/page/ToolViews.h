#pragma once

// The two views of the document-tools page besides its frame: the tool tile and the result
// strip.

#include <QAbstractButton>
#include <QWidget>
#include <filesystem>
#include <functional>

#include "ui/Text.h"

class QPushButton;

namespace tavremul::ui {
class AccentBar;
}

namespace tavremul::tools {

class ToolsModel;

// One tool: its name (13 semibold) over its description (11, secondary, at most two lines) in a
// rounded card of a fixed 164 x 84, the whole card one plain button. The tooltip and the
// accessible description are the description. Never disabled.
class ToolTile : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int width = 164;
    static constexpr int height = 84;

    ToolTile(const QString& name, const QString& detail, std::function<void()> action,
             QWidget* parent = nullptr);

    ui::TextLabel* nameLabel() const { return name_; }
    ui::TextLabel* detailLabel() const { return detail_; }
    QSize sizeHint() const override { return {width, height}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ui::TextLabel* name_ = nullptr;
    ui::TextLabel* detail_ = nullptr;
};

// The strip at the top of the page: an accent bar in the model's colour, the model's text
// (selectable, wrapping), "Show in folder" while the last job's outputs are known (it shows the
// first one in the file manager) and a close button "✕" that hides the strip and empties its
// text. It follows the model: shown only while the model says so.
class ResultStrip : public QWidget {
    Q_OBJECT

public:
    explicit ResultStrip(ToolsModel& model, QWidget* parent = nullptr);

    ui::TextLabel* messageLabel() const { return message_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* revealButton() const { return reveal_; }
    // Where "Show in folder" hands the file (the desktop's file manager; tests replace it).
    static void setRevealForTesting(std::function<void(const std::filesystem::path&)> reveal);
    QWidget* card() const { return card_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    // The close button's look; its text colour follows the appearance (a style sheet keeps
    // the colour of the palette it was polished with).
    void styleCloseButton();

    ToolsModel& model_;
    QWidget* card_ = nullptr;
    ui::AccentBar* bar_ = nullptr;
    ui::TextLabel* message_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace tavremul::tools
