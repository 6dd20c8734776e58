#pragma once

// The application's ties to the desktop session, in one include: the login item and the marker
// files, the global hot key, notifications, and showing or mailing files.

#include "app/DesktopShare.h"
#include "app/GlobalHotKey.h"
#include "app/LoginItem.h"
#include "app/Marker.h"
#include "app/SystemNotification.h"
