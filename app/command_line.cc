/*
 * Turns the arguments into a CommandLine and answers the requests that need no start.
 * parse_command_line prints nothing and only fills in the struct; answer_without_starting then
 * goes by its action, writes the reply to one of the two streams and returns an exit status. An
 * empty result tells the caller to start the program.
 */
#include "app/command_line.h"

#include <charconv>
#include <ostream>
#include <system_error>

#ifndef GD_VERSION
// Applies when the build defines no version; version_line then gives "gesture_detector unknown".
#define GD_VERSION "unknown"
#endif

namespace app {

namespace {

constexpr const char* kUsage =
    "gesture_detector [--camera N] [--no-low-light] [--help] [--version]";

constexpr const char* kHelp =
    "Steer water in Minecraft with hand gestures in front of a webcam: an open hand is FREEZE, a\n"
    "fist is BOIL, a pointing index finger is MOVE. Each change of power replaces\n"
    "~/minecraft_gestures.json, which the game reads. ESC in the preview window, or its close\n"
    "button, ends the program.\n"
    "\n"
    "Options:\n"
    "  --camera N   use video device N (/dev/videoN) instead of 0\n"
    "  --no-low-light\n"
    "               look for the hand exactly as MediaPipe Hands does on every frame. By\n"
    "               default a frame that is dark or grainy (a dim room) is smoothed and\n"
    "               brightened first, which finds hands MediaPipe misses there and costs more\n"
    "               CPU on those frames; the window then shows a moon in its top-right corner.\n"
    "               (--low-light, the default, is accepted too.)\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "The hand models are read from models/ in the program's folder, else from\n"
    "../share/gesture_detector/models relative to it, else, for a program in its build folder,\n"
    "from the source tree's models/; each must match its published sha256 sum.\n";

// A camera number: decimal digits only, within int.
std::optional<int> camera_number(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars would accept a leading minus sign, so the first character is checked here and "-1"
  // is refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // `ptr` short of the end means trailing text, as in "1x"; `ec` is set when the number exceeds
  // int, as 2147483648 does where int has 32 bits.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  // Kept apart from `result.action` until all arguments are read, so that their order does not
  // matter and "--help --bogus" is still a usage error.
  bool help = false;
  bool version = false;
  const auto fail = [&result](std::string error) {
    result.action = CommandLine::Action::kUsageError;
    result.error = std::move(error);
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--low-light" || arg == "--no-low-light") {
      // The last of the two options given wins.
      result.low_light = arg == "--low-light";
    } else if (arg == "--camera" || arg.starts_with("--camera=")) {
      std::string value;
      if (arg != "--camera") {
        // Skips the 9 characters of "--camera=": "--camera=2" leaves "2", and "--camera=" leaves
        // an empty value that camera_number refuses.
        value = arg.substr(9);
      } else if (i + 1 < args.size()) {
        // Moves `i` past the value so that the loop does not read it again as an option. Whatever
        // follows is taken, so "--camera --help" fails with '--help' as the bad number.
        value = args[++i];
      } else {
        return fail("--camera needs a camera number");
      }
      const std::optional<int> camera = camera_number(value);
      if (!camera) {
        return fail("--camera: '" + value + "' is not a camera number, expected 0, 1, 2, ...");
      }
      result.camera = *camera;
    } else {
      return fail("unknown argument '" + arg + "'");
    }
  }
  if (help) {
    result.action = CommandLine::Action::kHelp;
  } else if (version) {
    result.action = CommandLine::Action::kVersion;
  }
  return result;
}

std::string version_line() { return std::string("gesture_detector ") + GD_VERSION; }

std::optional<int> answer_without_starting(const CommandLine& command_line, std::ostream& out,
                                           std::ostream& err) {
  switch (command_line.action) {
    case CommandLine::Action::kRun:
      return std::nullopt;
    case CommandLine::Action::kHelp:
      out << "Usage: " << kUsage << "\n\n" << kHelp << std::flush;
      return 0;
    case CommandLine::Action::kVersion:
      out << version_line() << std::endl;
      return 0;
    case CommandLine::Action::kUsageError:
      err << "gesture_detector: " << command_line.error << "; usage: " << kUsage << std::endl;
      return 2;
  }
  // Reached only if `action` holds a value outside the enumeration; it then counts as a usage
  // error.
  return 2;
}

}  // namespace app
