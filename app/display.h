// Whether the preview window can open, and the name the desktop knows it by. HighGUI's Qt back-end
// aborts the process when it cannot reach a display, so the program asks first and turns a missing
// display into an ordinary error.
#pragma once

#include <string>

namespace app {

// Empty when a window can open; else one line naming what is missing. Qt's X11 back-end (its
// default) needs the X server named by DISPLAY to accept a connection; a Wayland session
// (WAYLAND_DISPLAY) or another platform chosen with QT_QPA_PLATFORM is left to Qt.
std::string missing_display();

// The window's class on X11 (both parts of WM_CLASS): the desktop entry's StartupWMClass, by which
// a dock or task bar finds the entry and its icon for the window.
inline constexpr const char* kWindowClass = "gesture_detector";

// Names the windows made from now on for the desktop: WM_CLASS kWindowClass on X11 (its instance
// part as RESOURCE_NAME says when that is set), and on Wayland the desktop entry's id. Call it
// before the first window: a window manager reads WM_CLASS when the window appears.
void name_windows_for_the_desktop();

}  // namespace app
