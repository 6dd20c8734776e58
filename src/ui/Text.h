#pragma once

// Text in the interface: the system font at a pixel size, and the label every block uses. Labels
// always show plain text, so a file name, a server text or a certificate name is never read as
// markup.

#include <QFont>
#include <QLabel>
#include <QString>
#include <functional>
#include <string>

namespace tavremul::ui {

// Text from the engine (UTF-8) for a widget.
inline QString fromEngine(const std::string& text) {
    return QString::fromStdString(text);
}

// The text of a string table key in the interface's language.
QString localizedText(const char* key);

// The platform's standard interface typeface at `pixelSize` device-independent pixels.
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// Primary text takes the palette's window text; the dimmed levels follow the appearance.
enum class TextLevel { primary, secondary, tertiary };

struct TextStyle {
    int size = 13;
    QFont::Weight weight = QFont::Normal;
    TextLevel level = TextLevel::primary;
    // Wrapping text takes the height of all its lines; otherwise it stays on one line.
    bool wraps = true;
};

// A plain-text label in a given style.
class TextLabel : public QLabel {
    Q_OBJECT

public:
    explicit TextLabel(const QString& text, TextStyle style = {}, QWidget* parent = nullptr);

    TextLevel level() const { return level_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyLevelColor();
    void fitMarksAbove();

    TextLevel level_;
};

// Text in the link colour that acts as a button: a click, Space or Return runs `activate`.
class LinkLabel : public TextLabel {
    Q_OBJECT

public:
    LinkLabel(const QString& text, TextStyle style, std::function<void()> activate,
              QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> activate_;
};

}  // namespace tavremul::ui
