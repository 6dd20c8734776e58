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

#include "desk/model/DeskSource.h"
#include "ui/Appearance.h"

namespace tavremul {

namespace ui {
class PageShell;
class RowContent;
}  // namespace ui

class DeskManager;

// " · ": a space, a middle dot, a space.
QString deskSeparator();

// The text of `key`.
QString deskText(std::string_view key);

// The name of a desk site as the pages show it.
QString deskSiteText(DeskSource source);

// The text of a key made of a fixed prefix and a value the server sent ("desk_status_" +
// "completed"); of the bare prefix when the value is absent. A value the tables do not know (a
// status the service added later) is never shown as a key: it gets the neutral label of its kind
// with the value itself ("Status: archived").
QString deskValueText(std::string_view prefix, const std::optional<std::string>& value);

// A row led by a 10-pixel status dot.
ui::RowContent* deskDotRow(ui::DynamicColor color, const QString& title, const QString& detail = {},
                           QWidget* trailing = nullptr);

// The font of a control a little smaller than the text around it (11 of 13).
void deskSmallControl(QWidget* control);

// "desk_source_unreachable" for a source: its site label and the time of its last update
// ("HH:mm"), "—" when it was never updated.
QString deskUnreachableText(const DeskManager& hub, DeskSource source);

// Puts the page frame `next` in the place of `current` in `layout` (adds it when there is none
// yet) and scrolls it to where `current` stood, so that a page drawn again on every change keeps
// the reader's place. The old frame may be delivering the click that led here: it leaves the
// tree now and is deleted once the event has ended.
void deskReplaceShell(QLayout* layout, ui::PageShell*& current, ui::PageShell* next);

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
