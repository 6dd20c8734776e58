#pragma once

// Handing files to the desktop: showing a file in the file manager and composing an e-mail with
// files attached. The signing page's result card, the history rows and the desk package download
// use them. GUI thread; neither waits for the desktop.

#include <filesystem>
#include <string>
#include <vector>

namespace tavremul::app::DesktopShare {

// Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems on the
// session bus); when no file manager answers that way, or the file is gone, its folder is opened
// instead when it still exists; otherwise nothing happens.
void showInFileManager(const std::filesystem::path& file);

// Opens a new e-mail in the user's mail program through xdg-email (an argument vector, never a
// shell) with `subject`, the body followed by two line feeds, and those of `files` that exist
// attached in their order. True when the mail program was handed the message; false, and
// nothing done, when none of the files exists or xdg-email is not installed.
bool email(const std::vector<std::filesystem::path>& files, const std::string& subject,
           const std::string& body);

}  // namespace tavremul::app::DesktopShare
