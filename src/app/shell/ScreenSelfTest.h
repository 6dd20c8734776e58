#pragma once

// "--ekran-sina": renders every page of the main window, in the light and then in the dark
// appearance, into "<page>-light.png" / "<page>-dark.png" in a folder, with the card and desk
// state of this computer, for a person to look at all pages at once. It prints one line per
// picture (the file name; " (not in sidebar)" after it when the sidebar would not list the page
// now; " FAILED" when the picture was not made or not written) and ends the process: status 1
// when a line failed, else 0. No failure stops the run early. After the pages of each
// appearance come "smallest-window-*.png" (the window at its smallest size on the overview),
// "menu-bar-*.png" and "tray-no-card-*.png" (the tray menu as it is without any reader).
//
// After the pages of each appearance come the sign page's own scenes, on lists of their own in a
// temporary folder (the user's lists, history and counters stay as they are):
// "sign-unreadable" (a broken PDF marked when listed), "sign-stamp-question" (the question when
// the stamp would cover a contract's title, asked once), "sign-long-list" (33 files) and
// "sign-timestamp-summary" (a run whose files went without their timestamp); each line says
// what its picture shows, and a scene that does not show it counts as a failure.
//
// Before the first picture the card is read again and the desk sources are polled once (their
// link state learned, the linked ones refreshed), so the pages show what this computer has.

#include <QSize>
#include <filesystem>
#include <optional>

namespace tavremul::app::ScreenSelfTest {

// The size of every picture, in logical pixels; 1100 × 2000 unless a run was given another.
QSize& size();

// Stores `newSize` when given, makes the folder (a failure shows in the lines) and starts the run
// on the GUI thread's event loop; returns at once. The run ends the event loop with its exit
// status (QCoreApplication::exit), after the report went to standard output.
void run(const std::filesystem::path& folder, std::optional<QSize> newSize);

}  // namespace tavremul::app::ScreenSelfTest
