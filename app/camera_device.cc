#include "app/camera_device.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  do {
    result = ::ioctl(fd, request, arg);
  } while (result == -1 && errno == EINTR);
  return result;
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

bool process_in_group(gid_t gid) {
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Why `device` cannot serve as a camera, or empty when the system finds nothing wrong with it.
std::string device_reason(const std::filesystem::path& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return camera_reason(errno, "", false);
  if (!S_ISCHR(st.st_mode)) return "not a device";
  const std::string group = group_name(st.st_gid);
  const bool in_group = process_in_group(st.st_gid);
  // As the camera library opens it: for reading and writing, without waiting.
  const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return camera_reason(errno, group, in_group);
  const std::unique_ptr<const int, FdCloser> closer(&fd);

  v4l2_capability caps{};
  if (retried_ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) {
    return errno == ENOTTY ? "not a video device" : camera_reason(errno, group, in_group);
  }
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
  request.type = (device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0 ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                             : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  request.memory = V4L2_MEMORY_MMAP;
  if (retried_ioctl(fd, VIDIOC_REQBUFS, &request) != 0 && errno == EBUSY) {
    return camera_reason(EBUSY, group, in_group);
  }
  return {};
}

}  // namespace

std::filesystem::path camera_device(int index) { return "/dev/video" + std::to_string(index); }

std::string camera_reason(int error, const std::string& group, bool in_group) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "no such device (ls /dev/video* lists the cameras the system sees)";
    case EACCES:
    case EPERM:
      if (!group.empty() && !in_group) {
        return "permission denied: the device belongs to the group '" + group +
               "', which this user is not in (sudo usermod -aG " + group +
               " \"$USER\", then log out and back in)";
      }
      return "permission denied";
    case EBUSY:
      return "busy: another program is using the camera (a video call, a browser tab); close it "
             "and start again";
    default:
      return std::generic_category().message(error);
  }
}

std::string camera_problem(const std::filesystem::path& device) {
  const std::string reason = device_reason(device);
  return "camera device " + device.string() + ": " +
         (reason.empty() ? "the device opens, but the camera library could not start it" : reason) +
         "; for /dev/videoN instead: --camera N";
}

}  // namespace app
