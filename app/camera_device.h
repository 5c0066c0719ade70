// Why camera N did not open, in words a player can act on. The camera library only says that it
// failed; the system says why when the device node is opened directly, as the library opens it.
#pragma once

#include <filesystem>
#include <string>

namespace app {

// The device node of camera `index`: /dev/video<index>.
std::filesystem::path camera_device(int index);

// One line for the error trace: the device tried, the reason the system gives for it when there is
// one (no such device, permission denied with the device's group, busy, not a capture device), and
// the --camera option that picks another one. Opens `device` to ask, and closes it again.
std::string camera_problem(const std::filesystem::path& device);

// The reason for an errno from opening the device or querying it, with what to do where there is
// something: `group` names the device's group (empty when unknown), and `in_group` says whether
// this process belongs to it. Any other errno gives the system's own words for it.
std::string camera_reason(int error, const std::string& group, bool in_group);

}  // namespace app
