#include "app/display.h"

#include <xcb/xcb.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace app {

namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string missing_display() {
  // Qt's platform is QT_QPA_PLATFORM ("name" or "name:options"; a ';'-separated list is tried in
  // turn), else X11 unless this is a Wayland session.
  const std::string_view platform = env("QT_QPA_PLATFORM");
  const bool xcb = platform.empty() ? env("WAYLAND_DISPLAY").empty()
                                    : platform == "xcb" || platform.starts_with("xcb:");
  if (!xcb) return {};
  const std::string_view display = env("DISPLAY");
  if (display.empty()) {
    return "no display for the preview window: DISPLAY is not set (start the program from a "
           "desktop session)";
  }
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(nullptr, nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(connection.get()) != 0) {
    std::string message = "no display for the preview window: cannot connect to the X display '";
    message += display;
    message += "' named by DISPLAY (is the X server running, and may this user use it?)";
    return message;
  }
  return {};
}

void name_windows_for_the_desktop() {
  // HighGUI starts its Qt application with an empty program name, from which Qt derives no
  // WM_CLASS at all. Qt takes the instance part from RESOURCE_NAME (a name the user set stays)
  // and the class part from the application's name, and Wayland's app id from the desktop file's
  // name.
  ::setenv("RESOURCE_NAME", kWindowClass, 0);
  QCoreApplication::setApplicationName(QString::fromUtf8(kWindowClass));
  QGuiApplication::setDesktopFileName(QString::fromUtf8(GD_DESKTOP_ID));
}

}  // namespace app
