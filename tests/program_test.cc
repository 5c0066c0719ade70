// The whole program with the real tracker: the controller's loop on recorded webcam sequences, and
// the built gesture_detector binary's start-up failures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/controller.h"
#include "tests/test_support.h"

namespace {

using namespace test_support;
using app::Power;

// The powers the vote adopts, in order, for a sequence of per-frame powers.
std::vector<std::string> adoptions(const std::vector<std::string>& frames) {
  std::vector<std::string> history, adopted;
  std::string current = "none";
  for (const std::string& p : frames) {
    history.push_back(p);
    if (history.size() > 5) history.erase(history.begin());
    if (std::count(history.begin(), history.end(), p) >= 3 && p != current) {
      current = p;
      adopted.push_back(p);
    }
  }
  return adopted;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Program, AdoptsTheReferencePowersInOrderOnMirroredWebcamSequences) {
  SKIP_WITHOUT_TESTDATA();
  for (const std::string name : {"webcam_a", "webcam_b"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> reference_powers;
    std::ifstream in(testdata_dir() / ("reference/sequence_" + name + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) reference_powers.push_back(nlohmann::json::parse(line)["power"]);
    }
    const std::vector<std::string> expected = adoptions(reference_powers);
    ASSERT_FALSE(expected.empty());

    TempDir home;
    Rig rig;
    // The recorded frames stand in for the camera; ESC on the last frame's key poll ends the loop.
    std::deque<int> keys(reference_powers.size() - 1, -1);
    keys.push_back(27);
    const std::string pattern = (testdata_dir() / "sequences" / name / "frame_%03d.jpg").string();
    app::ControllerParts parts = rig.parts(
        home.path(),
        [pattern] { return std::make_unique<cv::VideoCapture>(pattern, cv::CAP_IMAGES); },
        real_tracker, keys);
    app::VYRGestureController controller(std::move(parts));
    controller.run();

    std::vector<std::string> announced;
    for (const std::string& line : rig.lines_after_instructions()) {
      ASSERT_EQ(line.rfind("> Power Active: ", 0), 0U) << line;
      announced.push_back(line.substr(16));
    }
    std::vector<std::string> expected_upper;
    for (const std::string& p : expected) expected_upper.push_back(upper(p));
    EXPECT_EQ(announced, expected_upper);
    EXPECT_EQ(rig.window->shown.size(), reference_powers.size());
    const std::string file = read_file(home.path() / "minecraft_gestures.json");
    EXPECT_EQ(file.rfind("{\"power\": \"" + expected.back() + "\", \"active\": " +
                             (expected.back() == "none" ? "false" : "true") + ", \"timestamp\": ",
                         0),
              0U)
        << file;
  }
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a gesture_detector binary with HOME set to `home`; standard input reads `input`, or is
// closed when there is none.
Outcome run_binary(const fs::path& binary, const fs::path& home,
                   const std::optional<std::string>& input) {
  TempDir tmp;
  std::string redirect = "<&-";
  if (input) {
    std::ofstream(tmp.path() / "in") << *input;
    redirect = "<'" + (tmp.path() / "in").string() + "'";
  }
  const std::string cmd = "HOME='" + home.string() + "' '" + binary.string() + "' " + redirect +
                          " >'" + (tmp.path() / "out").string() + "' 2>'" +
                          (tmp.path() / "err").string() + "'";
  const int status = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = read_file(tmp.path() / "out");
  o.err = read_file(tmp.path() / "err");
  return o;
}

bool has_camera() { return fs::exists("/dev/video0"); }

const std::string kReport = "\n!!!!!!!!!!!!!!!!!!!! CRITICAL ERROR !!!!!!!!!!!!!!!!!!!!\n" +
                            std::string(56, '!') + "\nPress ENTER to close this window...";

TEST(Program, WithoutACameraReportsTheErrorAndWaitsForEnter) {
  if (has_camera()) GTEST_SKIP() << "a camera is attached at /dev/video0";
  struct Case {
    const char* name;
    std::optional<std::string> input;
    int status;
  };
  for (const Case& c :
       {Case{"ENTER", "\n", 0}, Case{"input at its end", "", 1}, Case{"input closed", {}, 1}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const Outcome o = run_binary(GD_DETECTOR_BIN, home.path(), c.input);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out,
              "Loading AI Models... (This might take a moment)\nOpening Camera...\n" + kReport);
    EXPECT_TRUE(o.err.ends_with("\nCould not open webcam! Is it connected?\n")) << o.err;
    EXPECT_FALSE(fs::exists(home.path() / "minecraft_gestures.json"));
    EXPECT_FALSE(fs::exists(home.path() / "minecraft_gestures.json.tmp"));
  }
}

TEST(Program, ABrokenModelEndsInTheReportNamingTheFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // fills models/ beside the binary
    std::string message_part;
  };
  const fs::path real = GD_MODEL_DIR;
  const std::vector<Case> cases = {
      {"landmark model missing",
       [&](const fs::path& d) {
         fs::copy_file(real / "palm_detection_full.tflite", d / "palm_detection_full.tflite");
       },
       "hand_landmark_full.tflite: model file not found"},
      {"palm model corrupt",
       [&](const fs::path& d) {
         std::string bytes = read_file(real / "palm_detection_full.tflite");
         bytes.replace(4, 4, "XXXX");
         std::ofstream(d / "palm_detection_full.tflite", std::ios::binary) << bytes;
         fs::copy_file(real / "hand_landmark_full.tflite", d / "hand_landmark_full.tflite");
       },
       "palm_detection_full.tflite: file identifier: found 'XXXX', expected 'TFL3'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path() / "bin/models");
    fs::copy_file(GD_DETECTOR_BIN, dir.path() / "bin/gesture_detector");
    fs::permissions(dir.path() / "bin/gesture_detector", fs::perms::owner_all);
    c.prepare(dir.path() / "bin/models");
    fs::create_directory(dir.path() / "home");
    const Outcome o = run_binary(dir.path() / "bin/gesture_detector", dir.path() / "home", "\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Loading AI Models... (This might take a moment)\n" + kReport);
    const std::string last_line = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
    EXPECT_NE(last_line.find(c.message_part), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir.path() / "home/minecraft_gestures.json"));
  }
}

}  // namespace
