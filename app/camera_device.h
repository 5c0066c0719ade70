// Why camera N did not open, in words a player can act on. The camera library only says that it
// failed; the system says why when the device node is opened directly, as the library opens it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace app {

// The device node of camera `index`: /dev/video<index>.
std::filesystem::path camera_device(int index);

// One line for the error trace: the device tried, the reason the system gives for it when there is
// one (no such device, permission denied with who may open it, busy, not a capture device), and
// the --camera option that picks another one. Opens `device` to ask, and closes it again.
std::string camera_problem(const std::filesystem::path& device);

// Who may open a device node: its permission bits, owner and group, and whether this process is
// in that group.
struct DeviceAccess {
  unsigned mode = 0;           // permission bits, such as 0660
  std::string owner;           // the owner's user name (its number when the system has no name)
  std::string group;           // the group's name (its number when the system has no name)
  bool group_is_root = false;  // the group is root's own (gid 0)
  bool in_group = false;       // this process belongs to the group
};

// Why opening the device for reading and writing (as the camera library opens it) was refused, and
// what to do. A group is named to join only when its permission bits let its members read and
// write the device and it is not root's; otherwise the reason says who may open it (mode, owner,
// group) and what to ask an administrator for.
std::string permission_denied_reason(const DeviceAccess& access);

// The reason for an errno from opening the device or querying it, with what to do where there is
// something: a refused open gets permission_denied_reason when `access` is known. Any other errno
// gives the system's own words for it.
std::string camera_reason(int error, const std::optional<DeviceAccess>& access = std::nullopt);

}  // namespace app
