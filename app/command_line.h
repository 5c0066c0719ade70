// The command line: gesture_detector [--camera N] [--no-low-light] [--help] [--version]. With no
// arguments the program starts on camera 0.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/controller.h"

namespace app {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  int camera = kCameraIndex;  // --camera N: a non-negative number
  bool low_light = true;      // false with --no-low-light: never condition dark frames
  std::string error;          // for kUsageError: what was wrong, in one line
};

// Reads the arguments after the program's name. A usage error wins over everything else, --help
// over --version, and either over starting.
CommandLine parse_command_line(const std::vector<std::string>& args);

// "gesture_detector <version>", the version the build was configured with.
std::string version_line();

// Answers what needs no camera and no window: --help and --version on `out` (status 0), a usage
// error in one line on `err` (status 2). Returns that status, or nothing when the program is to
// start.
std::optional<int> answer_without_starting(const CommandLine& command_line, std::ostream& out,
                                           std::ostream& err);

}  // namespace app
