#pragma once

// The one word the application says when its window is first closed: it goes on in the tray
// (the local services, folder watch and the desk keep running), and how to quit. Said once per
// user, remembered by the marker "pencere-kapatildi" in the support folder.

#include <functional>
#include <string>

namespace tavremul::app::TrayNotice {

using Notify = std::function<void(const std::string& title, const std::string& body)>;

// After the main window closed while the application goes on: posts the notification when it
// was never posted, then writes the marker. Returns whether it posted. GUI thread.
bool afterWindowClosed();

// Replaces the notification (tests); an empty function restores the desktop's.
void setNotifyForTesting(Notify notify);

}  // namespace tavremul::app::TrayNotice
