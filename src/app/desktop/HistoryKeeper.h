#pragma once
// Keeps the signing history's promise when a save fails (a full disk): the new entries stay in
// memory and the page shows them; the person is told once per failure with the reason, and the
// whole list is written again every 30 s until it goes through (the next signing writes it too).
#include <chrono>
#include <string>

namespace tavremul::app::HistoryKeeper {

// Installs the watch; GUI thread, once at start. The retries run off the GUI thread.
void start(std::chrono::milliseconds retryEvery = std::chrono::seconds(30));

// The sentence of the notice for the current save failure (title and body), empty when the
// history is saved.
struct Notice {
    std::string title;
    std::string body;
};
Notice currentNotice();

}  // namespace tavremul::app::HistoryKeeper
