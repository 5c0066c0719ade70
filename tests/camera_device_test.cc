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

// Asks about real paths, so the test needs no camera.
TEST(CameraProblem, NamesTheDeviceWhatTheSystemFindsAndTheCameraOption) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // examined. Nothing creates video7, which makes it the missing node.
  std::ofstream(dir.path() / "video5") << "a plain file";
  struct Case {
    const char* name;
    fs::path device;
    // Only the start of the reason: the first case stops inside its parenthesis.
    std::string reason;
  };
  // /dev/null is a character device, so the last case needs more than a check for that file type
  // to be told from a camera.
  const std::vector<Case> cases = {
      {"no such node", dir.path() / "video7", "no such device (ls /dev/video* lists the cameras"},
      {"a plain file", dir.path() / "video5", "not a device;"},
      {"a character device that is no camera", "/dev/null", "not a video device;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = app::camera_problem(c.device);
    // The start and the end are matched separately, which leaves the wording between them free to
    // change.
    EXPECT_TRUE(problem.starts_with("camera device " + c.device.string() + ": " + c.reason))
        << problem;
    EXPECT_TRUE(problem.ends_with("; for /dev/videoN instead: --camera N")) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << "one line: " << problem;
  }
  // The number maps straight to the node's name, the same N that the hint at the end of each
  // message offers.
  EXPECT_EQ(app::camera_device(3), fs::path("/dev/video3"));
}

// Who may open a device that refused to open, from its mode, owner and group: a group is named to
// join only when its members may read and write the device (the camera library opens it for both)
// and it is not root's.
TEST(CameraProblem, PermissionDeniedNamesAGroupOnlyWhenJoiningItWouldHelp) {
  struct Case {
    const char* name;
    // In the cases below the first flag is true where the group is root's. The second says whether
    // the user is in the group: for 660 root:video it turns the advice from joining the group into
    // asking an administrator.
    app::DeviceAccess access;
    std::string reason;
  };
  // Follows the texts that end in who may open the device: its owner, its owner and root's group,
  // or root alone.
  const std::string ask_admin =
      " may open it for reading and writing; ask an administrator to give you that access "
      "(usually mode 660 and a group of camera users that you are in)";
  // The modes are octal, and the middle digit decides whether the group is named: it needs 6, read
  // (4) plus write (2). So 0660 names 'video', while 0640 gives the group only 4 and leaves the
  // owner. In 0060 the owner has nothing, yet the group is still the one to join. Mode 0 leaves
  // root, whom mode bits do not stop. The messages print three digits, so 0060 appears as 060 and
  // 0 as 000.
  const std::vector<Case> cases = {
      {"600 root:root",
       {0600, "root", "root", true, false},
       "permission denied: the device has mode 600, owner root and group root, so only its "
       "owner" +
           ask_admin},
      {"600 root:video",
       {0600, "root", "video", false, false},
       "permission denied: the device has mode 600, owner root and group video, so only its "
       "owner" +
           ask_admin},
      {"660 root:video, not in video",
       {0660, "root", "video", false, false},
       "permission denied: the device's group 'video' may read and write it (mode 660, owner "
       "root), and this user is not in that group (sudo usermod -aG video \"$USER\", then log "
       "out and back in)"},
      {"660 root:video, in video",
       {0660, "root", "video", false, true},
       "permission denied, although the device's group 'video' may read and write it (mode 660, "
       "owner root) and this user is in that group: an access control list or a security module "
       "refuses it; ask an administrator"},
      {"640 root:video: the group may only read",
       {0640, "root", "video", false, false},
       "permission denied: the device has mode 640, owner root and group video, so only its "
       "owner" +
           ask_admin},
      {"660 root:root",
       {0660, "root", "root", true, false},
       "permission denied: the device has mode 660, owner root and group root, so only its owner "
       "and root's group" +
           ask_admin},
      {"060 root:video: only the group may",
       {0060, "root", "video", false, false},
       "permission denied: the device's group 'video' may read and write it (mode 060, owner "
       "root), and this user is not in that group (sudo usermod -aG video \"$USER\", then log "
       "out and back in)"},
      {"000 player:player",
       {0, "player", "player", false, true},
       "permission denied: the device has mode 000, owner player and group player, so only "
       "root" +
           ask_admin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::permission_denied_reason(c.access), c.reason);
    // Both error codes mean a refusal, so with the access known each must give the very text that
    // permission_denied_reason gives.
    EXPECT_EQ(app::camera_reason(EACCES, c.access), c.reason);
    EXPECT_EQ(app::camera_reason(EPERM, c.access), c.reason);
  }
}

// The other reasons a real device in a given state gives: busy, gone, or the system's own words.
TEST(CameraProblem, OtherReasonsSayWhatToDo) {
  // A device whose access is known, to show that this knowledge changes no reason other than the
  // one for a refusal.
  const app::DeviceAccess video{0660, "root", "video", false, true};
  struct Case {
    int error;
    std::string reason;
  };
  // EIO stands for errors without advice of their own: its text is the C library's message for the
  // code.
  const std::vector<Case> cases = {
      {EACCES, "permission denied"},  // who may open it is not known
      {EBUSY,
       "busy: another program is using the camera (a video call, a browser tab); close it and "
       "start again"},
      {ENODEV, "no such device (ls /dev/video* lists the cameras the system sees)"},
      {EIO, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(app::camera_reason(c.error), c.reason);
    // EACCES is left out because with the access given it yields the longer reason of the previous
    // test, not the bare "permission denied" expected here.
    if (c.error != EACCES) {
      EXPECT_EQ(app::camera_reason(c.error, video), c.reason);
    }
  }
}

}  // namespace
