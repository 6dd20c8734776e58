#pragma once

// How desk data reads on screen, shared by the desk pages: dates and times, byte sizes, short
// digests and the one-line summary of an envelope; a coloured status strip; and the one way the
// desk pages open a desk web address: only addresses on the source's own web site are opened,
// anything else is refused with an alert, so a desk answer cannot make the application open an
// address on any other site. GUI thread.

#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskSource.h"
#include "ui/Appearance.h"
#include "ui/Buttons.h"

class QLabel;

namespace tavremul {

namespace DeskFormat {

using TimePoint = std::chrono::system_clock::time_point;

// The moment in the local time zone with a fixed pattern ("dd.MM.yyyy", "HH:mm"): ASCII digits
// and the Gregorian calendar whatever the user's region.
QString formatted(TimePoint moment, std::string_view pattern);
// "dd.MM.yyyy HH:mm"; the empty text for no date.
QString dateTime(const std::optional<TimePoint>& moment);
// "1 KB" below 1 KiB (zero and negative counts included), whole KiB below 1 MiB, else MiB with
// one fraction digit and the region's decimal separator: "1.5 MB", "1,5 MB".
QString size(std::int64_t bytes);
// A SHA-256 in hex or Base64 as "3F2A…9C01"; the empty text for anything else.
QString shortDigest(const std::optional<std::string>& digest);
// Sender · sent date · due text · signed count, each part only when known, joined by " · ".
QString envelopeLine(const EnvelopeSummary& summary);

}  // namespace DeskFormat

// What openDeskSite does with an accepted address and with a refused one.
struct DeskSiteActions {
    std::function<void(const std::string&)> open;  // the desktop's default handler
    std::function<void()> refuse;                  // the "desk_unsafe_link_title" alert
    static DeskSiteActions product();
};

// Opens `address` when it is on the web root of `source` in `configs` (scheme, host and port
// agree); otherwise refuses it. An absent or empty address does nothing at all.
void openDeskSite(DeskSource source, const std::optional<std::string>& address,
                  const std::map<DeskSource, DeskSourceConfig>& configs,
                  const DeskSiteActions& actions);
// The same with the shared hub's configuration, the desktop and a modal alert.
void openDeskSite(DeskSource source, const std::optional<std::string>& address);

// A one-line status: a 4-point bar of `color` and the text (selectable, wrapping), on the card
// fill inside a hairline outline with rounded corners.
class DeskStrip : public QWidget {
    Q_OBJECT

public:
    DeskStrip(ui::DynamicColor color, const QString& text, QWidget* parent = nullptr);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ui::DynamicColor color_;
    QLabel* label_;
};

// A small button, labelled "<text of key> ↗", that opens an address on a desk source's web
// site through openDeskSite; disabled without an address; prominent with `accent`.
class DeskSiteButton : public ui::DialogButton {
    Q_OBJECT

public:
    DeskSiteButton(DeskSource source, std::optional<std::string> address, const char* key,
                   bool accent, QWidget* parent = nullptr);
    bool isAccent() const { return accent_; }

private:
    bool accent_;
};

}  // namespace tavremul
