// Why a camera did not open: the device node asked directly, and reasons that say what to do.
#include "app/camera_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_files.h"

namespace {

using namespace test_support;

TEST(CameraProblem, NamesTheDeviceWhatTheSystemFindsAndTheCameraOption) {
  TempDir dir;
  std::ofstream(dir.path() / "video5") << "a plain file";
  struct Case {
    const char* name;
    fs::path device;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no such node", dir.path() / "video7", "no such device (ls /dev/video* lists the cameras"},
      {"a plain file", dir.path() / "video5", "not a device;"},
      {"a character device that is no camera", "/dev/null", "not a video device;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = app::camera_problem(c.device);
    EXPECT_TRUE(problem.starts_with("camera device " + c.device.string() + ": " + c.reason))
        << problem;
    EXPECT_TRUE(problem.ends_with("; for /dev/videoN instead: --camera N")) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << "one line: " << problem;
  }
  EXPECT_EQ(app::camera_device(3), fs::path("/dev/video3"));
}

// The reasons that only a real device in a given state gives: permission denied and busy.
TEST(CameraProblem, ReasonsSayWhatToDo) {
  struct Case {
    int error;
    std::string group;
    bool in_group;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {EACCES, "video", false,
       "permission denied: the device belongs to the group 'video', which this user is not in "
       "(sudo usermod -aG video \"$USER\", then log out and back in)"},
      {EACCES, "video", true, "permission denied"},
      {EACCES, "", false, "permission denied"},
      {EBUSY, "video", true,
       "busy: another program is using the camera (a video call, a browser tab); close it and "
       "start again"},
      {ENODEV, "video", true, "no such device (ls /dev/video* lists the cameras the system sees)"},
      {EIO, "video", true, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + " " + c.group + (c.in_group ? " member" : ""));
    EXPECT_EQ(app::camera_reason(c.error, c.group, c.in_group), c.reason);
  }
}

}  // namespace
