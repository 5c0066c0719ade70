/*
 * Explains in one line why a camera did not open, by probing its device node directly and putting
 * the errno into words. camera_problem calls device_reason, which runs stat, open, a capability
 * query and a buffer request in that order and stops at the first one that gives a cause. Errnos
 * go through camera_reason, which passes a refused open on to permission_denied_reason when the
 * node's mode, owner and group are known. An empty reason means that no probe found a cause. No
 * state is kept between calls.
 */
#include "app/camera_device.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/videodev2.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace app {

namespace {

// Closes the file descriptor it points at, at scope exit.
struct FdCloser {
  void operator()(const int* fd) const { ::close(*fd); }
};

// An ioctl that a signal may interrupt.
int retried_ioctl(int fd, unsigned long request, void* arg) {
  int result = 0;
  // Callers read errno right after this returns, so nothing may run between the last ioctl and the
  // return that could change it.
  do {
    result = ::ioctl(fd, request, arg);
  } while (result == -1 && errno == EINTR);
  return result;
}

// The name lies in `buffer`, so it is copied into the returned string before the buffer goes. An
// unknown user gives success with `found` still null, and an entry too big for the buffer gives an
// error; both fall back to the number, such as "1000".
std::string user_name(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The effective group is compared first because getgroups need not list it.
bool process_in_group(gid_t gid) {
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // The list can change between the two calls, so only the first `got` entries are searched; a
  // failure, -1, counts as not in the group.
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Why `device` cannot serve as a camera, or empty when the system finds nothing wrong with it.
std::string device_reason(const std::filesystem::path& device) {
  struct stat st {};
  // No access details exist yet, so a refusal here, from a folder on the path, gives the plain
  // "permission denied".
  if (::stat(device.c_str(), &st) != 0) return camera_reason(errno);
  if (!S_ISCHR(st.st_mode)) return "not a device";
  // Gathered before the open, since a refusal has to name them. The mask drops the file type:
  // 020660 becomes 0660.
  const DeviceAccess access{.mode = st.st_mode & 07777U,
                            .owner = user_name(st.st_uid),
                            .group = group_name(st.st_gid),
                            .group_is_root = st.st_gid == 0,
                            .in_group = process_in_group(st.st_gid)};
  // As the camera library opens it: for reading and writing, without waiting.
  const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return camera_reason(errno, access);
  // Holds the address of the local `fd`, which is declared first and so outlives it. Each return
  // below closes the descriptor after its reason has been built, so close cannot disturb the errno
  // being read.
  const std::unique_ptr<const int, FdCloser> closer(&fd);

  v4l2_capability caps{};
  if (retried_ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) {
    return errno == ENOTTY ? "not a video device" : camera_reason(errno, access);
  }
  // `capabilities` covers the whole physical device, `device_caps` this node alone, and the latter
  // is filled in only when the flag is set. Without this choice a metadata node would pass as a
  // capture device.
  const __u32 device_caps =
      (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
  if ((device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) == 0) {
    return "not a video capture device (a camera's second device often carries only metadata: "
           "try the next number)";
  }
  // Asking for no buffers changes nothing, unless another program holds the device's buffers:
  // then the answer is EBUSY.
  v4l2_requestbuffers request{};
  request.count = 0;
  // The check above leaves at least one of the two types; single-planar wins when both are
  // offered.
  request.type = (device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0 ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                             : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  request.memory = V4L2_MEMORY_MMAP;
  // Other errors are passed over: a driver without memory-mapped buffers may answer EINVAL, which
  // says nothing about the camera being in use.
  if (retried_ioctl(fd, VIDIOC_REQBUFS, &request) != 0 && errno == EBUSY) {
    return camera_reason(EBUSY, access);
  }
  return {};
}

}  // namespace

std::filesystem::path camera_device(int index) { return "/dev/video" + std::to_string(index); }

std::string permission_denied_reason(const DeviceAccess& access) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", access.mode & 0777U);
  // The camera library opens the device for reading and writing: read access alone is no help.
  const bool owner_may = (access.mode & 0600U) == 0600U;
  // Both bits are needed: 0660 passes, while 0640 leaves 0040 and fails.
  const bool group_may = (access.mode & 0060U) == 0060U;
  if (group_may && !access.group_is_root) {
    const std::string group_may_open = "the device's group '" + access.group +
                                       "' may read and write it (mode " + mode + ", owner " +
                                       access.owner + ")";
    if (!access.in_group) {
      return "permission denied: " + group_may_open +
             ", and this user is not in that group (sudo usermod -aG " + access.group +
             " \"$USER\", then log out and back in)";
    }
    return "permission denied, although " + group_may_open +
           " and this user is in that group: an access control list or a security module refuses "
           "it; ask an administrator";
  }
  // No group that a player may be asked to join lets them in: root's own group is the
  // administrators'.
  const std::string who = group_may   ? "only its owner and root's group"
                          : owner_may ? "only its owner"
                                      : "only root";
  return std::string("permission denied: the device has mode ") + mode + ", owner " + access.owner +
         " and group " + access.group + ", so " + who +
         " may open it for reading and writing; ask an administrator to give you that access "
         "(usually mode 660 and a group of camera users that you are in)";
}

std::string camera_reason(int error, const std::optional<DeviceAccess>& access) {
  switch (error) {
    // ENOENT means that the node is missing; with the other two the node can exist with no device
    // behind it.
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "no such device (ls /dev/video* lists the cameras the system sees)";
    case EACCES:
    case EPERM:
      return access ? permission_denied_reason(*access) : "permission denied";
    case EBUSY:
      return "busy: another program is using the camera (a video call, a browser tab); close it "
             "and start again";
    default:
      return std::generic_category().message(error);
  }
}

// The probe runs after the library's own attempt, so the device may have changed state in between.
std::string camera_problem(const std::filesystem::path& device) {
  const std::string reason = device_reason(device);
  return "camera device " + device.string() + ": " +
         (reason.empty() ? "the device opens, but the camera library could not start it" : reason) +
         "; for /dev/videoN instead: --camera N";
}

}  // namespace app
