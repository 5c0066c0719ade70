// Whether the preview window can open. HighGUI's Qt back-end aborts the process when it cannot
// reach a display, so the program asks first and turns a missing display into an ordinary error.
#pragma once

#include <string>

namespace app {

// Empty when a window can open; else one line naming what is missing. Qt's X11 back-end (its
// default) needs the X server named by DISPLAY to accept a connection; a Wayland session
// (WAYLAND_DISPLAY) or another platform chosen with QT_QPA_PLATFORM is left to Qt.
std::string missing_display();

}  // namespace app
