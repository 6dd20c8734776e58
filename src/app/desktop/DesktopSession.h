#pragma once

// The application's ties to the desktop session, in one include: the login item and the marker
// files, the global hot key, notifications, and showing or mailing files.

#include "app/desktop/DesktopShare.h"
#include "app/desktop/GlobalHotKey.h"
#include "app/desktop/LoginItem.h"
#include "app/desktop/SystemNotification.h"
#include "app/model/Marker.h"
