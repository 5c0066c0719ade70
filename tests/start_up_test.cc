// What the program decides before it starts: its command line, where its models are and whether
// they are the published ones, and whether a window can open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/display.h"
#include "app/model_files.h"
#include "gesture/hand_tracker.h"
#include "inference/tflite_model.h"
#include "tests/test_files.h"

namespace {

using app::CommandLine;
using namespace test_support;

// A table of argument lists, each parsed on its own. Camera and low-light values are compared only
// where the action is kRun, so the 0 in the other rows is just a filler.
TEST(CommandLine, ReadsTheCameraNumberAndTheLowLightModeAndRejectsAnythingElse) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    Action action;
    int camera;
    std::string error;
    // Rows that leave this out expect low light to be on, which is the setting when no option is
    // given.
    bool low_light = true;
  };
  // The rows pin the precedence rules. A repeated or opposite option is settled by the last one
  // given, so cameras 1 then 3 give 3. Help wins over version, yet an unknown argument after
  // --help is still a usage error. The word after --camera is always taken as its value, even when
  // it is --help. 99999999999 is rejected because it exceeds 2147483647, the largest 32-bit int.
  const std::vector<Case> cases = {
      {{}, Action::kRun, 0, ""},
      {{"--camera", "2"}, Action::kRun, 2, ""},
      {{"--no-low-light"}, Action::kRun, 0, "", false},
      {{"--camera", "1", "--no-low-light"}, Action::kRun, 1, "", false},
      {{"--low-light"}, Action::kRun, 0, "", true},
      {{"--no-low-light", "--low-light"}, Action::kRun, 0, "", true},
      {{"--low-light", "--no-low-light"}, Action::kRun, 0, "", false},
      {{"--low-light=1"}, Action::kUsageError, 0, "unknown argument '--low-light=1'"},
      {{"--camera=10"}, Action::kRun, 10, ""},
      {{"--camera", "007"}, Action::kRun, 7, ""},
      {{"--camera", "1", "--camera", "3"}, Action::kRun, 3, ""},
      {{"--version"}, Action::kVersion, 0, ""},
      {{"-h"}, Action::kHelp, 0, ""},
      {{"--version", "--help"}, Action::kHelp, 0, ""},
      {{"--camera"}, Action::kUsageError, 0, "--camera needs a camera number"},
      {{"--camera="},
       Action::kUsageError,
       0,
       "--camera: '' is not a camera number, expected 0, 1, 2, ..."},
      {{"--camera", "-1"}, Action::kUsageError, 0, "--camera: '-1' is not a camera number"},
      {{"--camera", "+1"}, Action::kUsageError, 0, "--camera: '+1' is not a camera number"},
      {{"--camera", "1x"}, Action::kUsageError, 0, "--camera: '1x' is not a camera number"},
      {{"--camera", " 1"}, Action::kUsageError, 0, "--camera: ' 1' is not a camera number"},
      {{"--camera", "99999999999"},
       Action::kUsageError,
       0,
       "--camera: '99999999999' is not a camera number"},
      {{"--camera", "--help"}, Action::kUsageError, 0, "--camera: '--help' is not a camera number"},
      {{"--help", "-v"}, Action::kUsageError, 0, "unknown argument '-v'"},
      {{"camera"}, Action::kUsageError, 0, "unknown argument 'camera'"},
      {{""}, Action::kUsageError, 0, "unknown argument ''"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets keep empty arguments and stray spaces visible in a failure message: the row with a
    // leading space shows as [--camera][ 1].
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const CommandLine parsed = app::parse_command_line(c.args);
    EXPECT_EQ(parsed.action, c.action);
    if (c.action == Action::kRun) {
      EXPECT_EQ(parsed.camera, c.camera);
      EXPECT_EQ(parsed.low_light, c.low_light);
    }
    // Every string starts with the empty string, so this check alone would accept an unexpected
    // error in a good row. The comparison of the two empty() results closes that gap.
    EXPECT_TRUE(parsed.error.starts_with(c.error)) << parsed.error;
    EXPECT_EQ(parsed.error.empty(), c.error.empty());
  }
}

TEST(CommandLine, AnswersHelpVersionAndUsageErrorsWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    // nullopt means that nothing was answered and the program should go on to start.
    std::optional<int> status;
    bool on_out;  // the answer goes to standard output, else to standard error
  };
  for (const Case& c : {Case{{}, std::nullopt, false}, Case{{"--camera", "1"}, std::nullopt, false},
                        Case{{"--help"}, 0, true}, Case{{"--version"}, 0, true},
                        Case{{"--camera", "x"}, 2, false}}) {
    // back() on an empty vector is undefined, so the row without arguments gets a fixed label.
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    std::ostringstream out, err;
    EXPECT_EQ(app::answer_without_starting(app::parse_command_line(c.args), out, err), c.status);
    // str() returns a temporary; binding it to a const reference keeps it alive to the end of the
    // loop body.
    const std::string& answer = c.on_out ? out.str() : err.str();
    EXPECT_EQ(c.on_out ? err.str() : out.str(), "");
    EXPECT_EQ(answer.empty(), !c.status.has_value());
    // The first newline must also be the last character, so the error is exactly one line. An
    // empty optional never equals 2, so rows without a status skip this.
    if (c.status == 2) {
      EXPECT_EQ(answer.find('\n'), answer.size() - 1) << "one line: " << answer;
    }
  }
  EXPECT_EQ(app::version_line(), "gesture_detector " GD_VERSION);
}

// Folders are created from the last candidate to the first, so each new one has to win over those
// already there.
TEST(ModelFolder, IsTheFirstCandidateThatExistsAndNamesEveryOneTriedWhenNoneDoes) {
  TempDir root;
  const fs::path beside = root.path() / "bin/models";
  const fs::path shared = root.path() / "share/gesture_detector/models";
  const fs::path built = root.path() / "source/models";
  const std::vector<fs::path> candidates = {beside, shared, built};

  fs::create_directories(built);
  EXPECT_EQ(app::find_model_dir(candidates, "fetch them"), built);
  fs::create_directories(shared);  // empty: still the one used, so that errors name it
  EXPECT_EQ(app::find_model_dir(candidates, "fetch them"), shared);
  fs::create_directories(beside);
  EXPECT_EQ(app::find_model_dir(candidates, "fetch them"), beside);

  // Removing the three parent folders leaves no candidate in place, which sets up the error case.
  fs::remove_all(root.path() / "bin");
  fs::remove_all(root.path() / "share");
  fs::remove_all(root.path() / "source");
  try {
    app::find_model_dir(candidates, "fetch them");
    // Reached only if nothing was thrown; without it a silent success would pass the test.
    ADD_FAILURE() << "expected an error";
  } catch (const inference::ModelError& e) {
    // The message must end with the candidates in search order, then the hint that the caller
    // passed in.
    EXPECT_TRUE(std::string(e.what()).ends_with("tried " + beside.string() + ", " +
                                                shared.string() + ", " + built.string() +
                                                "; fetch them"))
        << e.what();
  }
}

TEST(ModelFiles, Sha256OfFilesAcrossReadChunks) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* sha256;
  };
  // The long input is 1,000,000 bytes, exactly 15,625 SHA-256 blocks of 64 bytes, so the padding
  // falls in a block of its own. The empty input is padding only.
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a's", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, and the temporary stream closes it before the sum is
    // taken.
    std::ofstream(dir.path() / "file", std::ios::binary) << c.bytes;
    EXPECT_EQ(app::file_sha256(dir.path() / "file"), c.sha256);
  }
}

TEST(ModelFiles, AMissingOrChangedFileIsNamedWithBothSumsAndHowToRestoreIt) {
  TempDir dir;
  std::ofstream(dir.path() / "a.tflite", std::ios::binary) << "abc";
  std::ofstream(dir.path() / "b.tflite", std::ios::binary) << "abd";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Computed rather than written out, so the expected message relies on file_sha256, which the
  // test above checks against fixed sums.
  const std::string abd = app::file_sha256(dir.path() / "b.tflite");
  struct Case {
    const char* name;
    std::vector<app::PublishedModel> models;
    std::string error;  // empty: all good
  };
  // In the second row a good file comes before the changed one, so the check has to carry on past
  // a match and name the file that differs.
  const std::vector<Case> cases = {
      {"the published bytes", {{"a.tflite", abc.c_str()}}, ""},
      {"one byte changed",
       {{"a.tflite", abc.c_str()}, {"b.tflite", abc.c_str()}},
       (dir.path() / "b.tflite").string() + ": sha256 " + abd + ", expected " + abc +
           " (the published b.tflite of @mediapipe/hands@0.4.1675469240): the file is damaged or "
           "another one; restore it so"},
      {"missing",
       {{"c.tflite", abc.c_str()}},
       (dir.path() / "c.tflite").string() + ": model file not found; restore it so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      app::check_model_files(dir.path(), "restore it so", c.models);
      // Getting here means nothing was thrown, which is right only for a row that expects no
      // error.
      EXPECT_EQ(c.error, "");
    } catch (const inference::ModelError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The bytes check_model_files returns are the bytes it read and summed: a change to the file after
// the check reaches neither them nor their sum.
TEST(ModelFiles, ReturnsTheVeryBytesItChecked) {
  TempDir dir;
  std::ofstream(dir.path() / "a.tflite", std::ios::binary) << "abc";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::vector<app::PublishedModel> models = {{"a.tflite", abc.c_str()}};
  const std::vector<inference::ModelFile> checked =
      app::check_model_files(dir.path(), "restore it so", models);
  // The new content is also three bytes long, so the file differs in content but not in size.
  std::ofstream(dir.path() / "a.tflite", std::ios::binary | std::ios::trunc) << "abd";
  // An assertion that stops the test, because the lines below index the first element.
  ASSERT_EQ(checked.size(), 1U);
  EXPECT_EQ(checked[0].name, (dir.path() / "a.tflite").string());
  EXPECT_EQ(std::string(checked[0].bytes.begin(), checked[0].bytes.end()), "abc");
  EXPECT_EQ(app::sha256(checked[0].bytes), abc);
  // Confirms that the file on disk really changed; otherwise the checks above would prove nothing.
  EXPECT_NE(app::file_sha256(dir.path() / "a.tflite"), abc);
}

// Sets environment variables for one scope (nullopt: unset) and restores them afterwards.
class ScopedEnv {
 public:
  // List each name once: values are restored in the order saved, so a second entry for a name
  // would put back what the first one had set.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied into a string before the variable is changed, since setenv or
      // unsetenv may invalidate the pointer from getenv. An unset variable is saved as nullopt,
      // which keeps it distinct from one set to the empty string.
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  // A copy would restore the variables a second time, possibly while the original scope still
  // needs them.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  // The 1 passed to setenv makes it replace an existing value. The environment belongs to the
  // whole process, so no other thread should be using it meanwhile.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Display, MissingOnlyWhenQtWouldUseX11AndNoXServerAnswers) {
  struct Case {
    const char* name;
    // nullopt leaves the variable unset, while an empty string sets it to nothing; DISPLAY is
    // tried both ways and must give the same message.
    std::optional<std::string> platform, wayland, display;
    std::string missing;  // what the message starts with; empty when a window can open
  };
  const std::string no_display = "no display for the preview window: DISPLAY is not set";
  const std::string no_server =
      "no display for the preview window: cannot connect to the X display ':4711' named by DISPLAY";
  // A platform named in QT_QPA_PLATFORM outweighs the Wayland session, and options after its colon
  // don't hide that it is xcb. A list counts as able to open a window, since Qt can fall back to
  // offscreen when xcb fails. The :4711 rows need a machine where no X server answers on that
  // display.
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, no_display},
      {"DISPLAY empty", std::nullopt, std::nullopt, "", no_display},
      {"no X server there", std::nullopt, std::nullopt, ":4711", no_server},
      {"X11 chosen in a Wayland session", "xcb", "wayland-0", std::nullopt, no_display},
      {"X11 with options", "xcb:nomitshm", std::nullopt, ":4711", no_server},
      {"Wayland session", std::nullopt, "wayland-0", std::nullopt, ""},
      {"another platform", "offscreen", std::nullopt, std::nullopt, ""},
      {"a list of platforms", "xcb;offscreen", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the variables are restored before the next row sets its
    // own.
    const ScopedEnv env(
        {{"QT_QPA_PLATFORM", c.platform}, {"WAYLAND_DISPLAY", c.wayland}, {"DISPLAY", c.display}});
    const std::string missing = app::missing_display();
    EXPECT_TRUE(missing.starts_with(c.missing)) << missing;
    EXPECT_EQ(missing.empty(), c.missing.empty()) << missing;
  }
}

}  // namespace
