#pragma once

// Pieces the desk pages share: the clickable envelope row, the dot rows (loading, failure and
// empty lines, recipients, events), the " · " separator and the texts formed from a server
// value. GUI thread.

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/Appearance.h"

namespace tavremul {

namespace ui {
class RowContent;
}

// " · ": a space, a middle dot, a space.
QString deskSeparator();

// The text of `key`.
QString deskText(std::string_view key);

// The text of a key made of a fixed prefix and a value the server sent ("desk_status_" +
// "completed"); of the bare prefix when the value is absent.
QString deskValueText(std::string_view prefix, const std::optional<std::string>& value);

// A row led by a 10-pixel status dot.
ui::RowContent* deskDotRow(ui::DynamicColor color, const QString& title, const QString& detail = {},
                           QWidget* trailing = nullptr);

// A whole row that opens an envelope's detail on a click, Return or Space; a trailing button in
// it keeps its own action. One accessible button named after the envelope.
class DeskEnvelopeRow : public QWidget {
    Q_OBJECT

public:
    DeskEnvelopeRow(QWidget* content, const QString& name, std::function<void()> open,
                    QWidget* parent = nullptr);
    void activate() { open_(); }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> open_;
};

}  // namespace tavremul
