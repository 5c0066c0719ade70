// The real tracker against the reference pipeline's landmarks, through gesture_replay with
// --no-low-light (the reference pipeline's way on every frame): every photo on its own, and both
// webcam sequences as videos. Also its frame-to-frame behaviour and its load errors.
#include "gesture/hand_tracker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gesture/model_settings.h"
#include "inference/tflite_model.h"
#include "tests/test_files.h"

namespace {

using namespace test_support;
using nlohmann::json;

// Exercises the tracker two ways: as a child process whose JSON lines are set against stored
// reference lines, and directly through gesture::Hands. On the first way, replay gathers the
// child's lines, exit status and error text, compare reduces two lists of lines to the totals in
// an Agreement, and expect_agreement holds those totals to limits. Lines are paired by index, so a
// test checks the exit status and the line count before it calls compare. The direct tests feed
// images to one Hands object in a chosen order, or build a model folder in a TempDir first and
// then create Hands from it.
struct ProcessResult {
  std::vector<json> lines;
  int status = -1;
  std::string err;
};

// Runs gesture_replay in the test data folder, so that file names match the reference's.
ProcessResult replay(const std::vector<std::string>& args) {
  TempDir tmp;
  std::string cmd = "cd " + shell_quote(testdata().string()) + " && " + shell_quote(GD_REPLAY_BIN);
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  // The redirection belongs to the replay command alone, and keeps its messages out of the JSON
  // that the pipe reads from standard output.
  cmd += " 2>" + shell_quote((tmp.path() / "err").string());
  ProcessResult r;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  std::string line;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    // One fgets call returns at most 65535 characters, so a longer line arrives in pieces. They
    // are joined here until the newline comes, and only then parsed.
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      r.lines.push_back(json::parse(line));
      line.clear();
    }
  }
  // pclose waits for the child to end, so the error file is complete when it is read below.
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code. It becomes -1, as when popen fails, which matches
  // neither 0 nor 1 in the tests.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = read_file(tmp.path() / "err");
  return r;
}

// A file that cannot be opened gives an empty list and no error; the size checks in the tests
// catch that.
std::vector<json> read_jsonl(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

struct Agreement {
  int detection_differences = 0;
  int power_differences = 0;
  // Covers only frames where both sides have a hand, and stays 0 when there are none, so it says
  // nothing without detection_differences.
  double worst_mean = 0;
  double worst_point = 0;
  std::string report;
};

// Compares our frames with the reference's, file by file.
Agreement compare(const std::vector<json>& ours, const std::vector<json>& reference) {
  Agreement a;
  for (size_t i = 0; i < reference.size(); ++i) {
    const json& r = reference[i];
    // Throws when our list is shorter. Surplus lines of ours would go unnoticed here, hence the
    // size checks before the call.
    const json& o = ours.at(i);
    // An ASSERT macro would not compile here, because it returns without a value and this function
    // returns an Agreement.
    EXPECT_EQ(o["file"], r["file"]);
    const bool ref_hand = !r["landmarks"].is_null();
    const bool our_hand = !o["landmarks"].is_null();
    if (ref_hand != our_hand) {
      ++a.detection_differences;
      a.report += "\n  " + r["file"].get<std::string>() + ": reference " +
                  (ref_hand ? "found" : "found no") + " hand, we " +
                  (our_hand ? "found one" : "found none");
      // With a hand on one side only there are no landmarks to compare, and the power is skipped
      // too, so the frame counts as one difference and not two.
      continue;
    }
    if (o["power"] != r["power"]) {
      ++a.power_differences;
      a.report += "\n  " + r["file"].get<std::string>() + ": power " +
                  o["power"].get<std::string>() + ", reference " + r["power"].get<std::string>();
    }
    // Comes after the power check, so that two frames without a hand must still agree on their
    // power.
    if (!ref_hand) continue;
    double sum = 0;
    for (size_t k = 0; k < 21; ++k) {
      // Distance in x and y only. A landmark off by 0.003 in x and 0.004 in y is 0.005 away.
      const double d =
          std::hypot(o["landmarks"][k][0].get<double>() - r["landmarks"][k][0].get<double>(),
                     o["landmarks"][k][1].get<double>() - r["landmarks"][k][1].get<double>());
      sum += d;
      // Kept beside the mean because the mean hides a single stray point: one landmark off by
      // 0.021 with the other 20 exact gives a mean of 0.001, within its limit, yet breaks the 0.02
      // limit for a point.
      a.worst_point = std::max(a.worst_point, d);
    }
    a.worst_mean = std::max(a.worst_mean, sum / 21);
  }
  return a;
}

// Hands found where the reference found them (up to `allowed` frames apart), the same powers, and
// landmarks within 0.005 on average and 0.02 at every point, in normalised units.
void expect_agreement(const Agreement& a, int allowed) {
  EXPECT_LE(a.detection_differences, allowed) << a.report;
  EXPECT_EQ(a.power_differences, 0) << a.report;
  EXPECT_LE(a.worst_mean, 0.005);
  EXPECT_LE(a.worst_point, 0.02);
}

TEST(HandTracker, FindsTheReferenceHandsOnEveryPhoto) {
  const std::vector<json> reference = read_jsonl(testdata("reference/photos.jsonl"));
  ASSERT_EQ(reference.size(), 167U);
  std::vector<std::string> args = {"--static", "--no-low-light"};
  for (const json& r : reference) args.push_back(r["file"]);
  const ProcessResult run = replay(args);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), reference.size());
  const Agreement a = compare(run.lines, reference);
  expect_agreement(a, 2);
  for (const json& line : run.lines)
    EXPECT_TRUE(line["palm"].get<bool>()) << "static mode detects on every photo";
  std::cout << "photos: " << a.detection_differences << " detection differences, worst mean "
            << a.worst_mean << ", worst point " << a.worst_point << a.report << "\n";
}

TEST(HandTracker, FollowsTheReferenceAlongBothWebcamSequences) {
  for (const std::string name : {"webcam_a", "webcam_b"}) {
    SCOPED_TRACE(name);
    const std::vector<json> reference =
        read_jsonl(testdata("reference/sequence_" + name + ".jsonl"));
    const ProcessResult run = replay({"--no-low-light", "sequences/" + name});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.lines.size(), reference.size());
    const Agreement a = compare(run.lines, reference);
    expect_agreement(a, 0);
    // Palm detection runs on the first frame and after each frame without a hand, and only then.
    for (size_t i = 0; i < run.lines.size(); ++i) {
      // The test for i == 0 must come first, since it keeps the lookup of the frame before from
      // running on frame 0. If frame 4 has no landmarks, frame 5 must run palm detection.
      const bool expected = i == 0 || run.lines[i - 1]["landmarks"].is_null();
      EXPECT_EQ(run.lines[i]["palm"].get<bool>(), expected) << "frame " << i;
    }
    std::cout << name << ": worst mean " << a.worst_mean << ", worst point " << a.worst_point
              << "\n";
  }
}

TEST(GestureReplay, StopsWithStatusOneAtAnUnreadableInputAfterTheFramesBefore) {
  const ProcessResult run = replay({"--static", "photos/fist/hagrid-gestures_fist.jpg",
                                    "photos/no-such.jpg", "photos/none/opencvdata_baboon.jpg"});
  EXPECT_EQ(run.status, 1);
  // A single line shows that the replay stopped at the missing file: had it skipped that one, the
  // readable photo after it would have given a second line.
  ASSERT_EQ(run.lines.size(), 1U);
  EXPECT_EQ(run.lines[0]["power"], "boil");
  EXPECT_NE(run.err.find("photos/no-such.jpg"), std::string::npos) << run.err;
}

TEST(HandTracker, RejectsFramesThatAreNotEightBitRgb) {
  gesture::Hands hands(gesture::kHandsSettings, GD_MODEL_DIR);
  for (const cv::Mat& bad :
       {cv::Mat(), cv::Mat(48, 64, CV_8UC1), cv::Mat(48, 64, CV_32FC3), cv::Mat(48, 64, CV_8UC4)}) {
    EXPECT_THROW(hands.process(bad), std::invalid_argument);
  }
  // Uses the object that has just thrown four times, so this also checks that a refused frame
  // leaves it able to work.
  const gesture::HandsResult blank =
      hands.process(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
  EXPECT_TRUE(blank.multi_hand_landmarks.empty());
  EXPECT_TRUE(blank.palm_detection_ran);
}

TEST(HandTracker, CarriesNothingButTheTrackedHandFromOneFrameToTheNext) {
  // Two photos of different sizes, each shown after an empty frame of yet another size. The empty
  // frame loses the tracked hand, so every showing of a photo starts afresh with palm detection
  // and must give exactly the landmarks of its first showing.
  const auto rgb_of = [](const fs::path& file) {
    cv::Mat rgb;
    cv::cvtColor(cv::imread(file.string()), rgb, cv::COLOR_BGR2RGB);
    return rgb;
  };
  const cv::Mat open = rgb_of(testdata("sequences/webcam_a/frame_000.jpg"));
  const cv::Mat fist = rgb_of(testdata("photos/fist/hagrid-gestures_fist.jpg"));
  ASSERT_NE(open.size(), fist.size());
  const cv::Mat wide(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
  const cv::Mat small(240, 320, CV_8UC3, cv::Scalar(90, 120, 150));

  gesture::Hands hands(gesture::kHandsSettings, GD_MODEL_DIR);
  const auto landmarks = [&](const cv::Mat& rgb) {
    const gesture::HandsResult r = hands.process(rgb);
    // The addresses tell which image was passed, which works only while rgb is a reference to the
    // caller's own object. The two grey frames must report no palm detection, because the hand
    // from the photo before is still being followed when they arrive.
    EXPECT_EQ(r.palm_detection_ran, &rgb == &open || &rgb == &fist);
    std::vector<float> flat;
    for (const gesture::HandLandmarks& h : r.multi_hand_landmarks) {
      for (const auto& l : h.landmark) flat.insert(flat.end(), {l.x, l.y, l.z});
    }
    return flat;
  };
  const std::vector<float> open_first = landmarks(open);
  // One hand of 21 landmarks with x, y and z each. Without this check, the comparison further down
  // could pass on two empty lists.
  ASSERT_EQ(open_first.size(), 63U);
  EXPECT_TRUE(landmarks(wide).empty());
  const std::vector<float> fist_first = landmarks(fist);
  ASSERT_EQ(fist_first.size(), 63U);
  EXPECT_TRUE(landmarks(small).empty());
  EXPECT_EQ(landmarks(open), open_first);
  EXPECT_TRUE(landmarks(wide).empty());
  EXPECT_EQ(landmarks(fist), fist_first);
}

// The landmark model with a NaN bias on its landmark output: every landmark comes out NaN while the
// presence score stays sound. No hand is reported, none is followed into the next frame, and so
// no power comes of it.
TEST(HandTracker, DropsAHandWhoseLandmarksAreNotFinite) {
  const fs::path real = GD_MODEL_DIR;
  const std::string bytes = read_file(real / gesture::model::kLandmarkModelFile);
  const inference::TfliteModel model = inference::TfliteModel::parse(
      {bytes.begin(), bytes.end()}, gesture::model::kLandmarkModelFile);
  // The bias of the operator that writes the landmarks, as stored: fp16 behind a DEQUANTIZE.
  const int32_t landmarks = model.outputs()[gesture::model::kLandmarksOutput];
  int32_t bias = -1;
  for (const inference::Operator& op : model.operators()) {
    // TFLite's convolution and fully connected operators take input, weights and bias in that
    // order, so index 2 is the bias.
    if (op.outputs[0] == landmarks) bias = op.inputs[2];
  }
  // Needs a second pass, because a DEQUANTIZE stands before the operator that uses its result, and
  // the bias is known only once that operator is found.
  for (const inference::Operator& op : model.operators()) {
    if (op.op() == inference::BuiltinOp::kDequantize && op.outputs[0] == bias) bias = op.inputs[0];
  }
  ASSERT_GE(bias, 0);
  const inference::Tensor& b = model.tensors()[static_cast<size_t>(bias)];
  ASSERT_EQ(b.type, inference::TensorType::kFloat16);
  const std::string stored(b.data.begin(), b.data.end());
  // The parsed tensor gives its bytes but not their place in the file, so they are searched for.
  // They must occur exactly once, or the NaNs could land in another tensor.
  const size_t at = bytes.find(stored);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find(stored, at + 1), std::string::npos);
  std::string spoiled = bytes;
  // Overwrites two bytes per value and keeps the length, so the offsets inside the model file stay
  // valid. The explicit length of 2 matters, as the string would otherwise end at its leading zero
  // byte.
  for (size_t i = 0; i < stored.size(); i += 2)
    spoiled.replace(at + i, 2, std::string("\x00\x7e", 2));  // fp16 NaN

  TempDir dir;
  fs::copy_file(real / gesture::model::kPalmModelFile, dir.path() / gesture::model::kPalmModelFile);
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // Hands loads it.
  std::ofstream(dir.path() / gesture::model::kLandmarkModelFile, std::ios::binary) << spoiled;
  cv::Mat rgb;
  cv::cvtColor(cv::imread(testdata("sequences/webcam_a/frame_000.jpg").string()), rgb,
               cv::COLOR_BGR2RGB);
  // The control: the unchanged model finds one hand in this same image, so the empty results below
  // come from the NaN bias.
  ASSERT_EQ(gesture::Hands(gesture::kHandsSettings, GD_MODEL_DIR)
                .process(rgb)
                .multi_hand_landmarks.size(),
            1U);
  gesture::Hands hands(gesture::kHandsSettings, dir.path());
  // The first frame runs palm detection in any case; the later ones show that no region was kept
  // from a dropped hand.
  for (int frame = 0; frame < 3; ++frame) {
    const gesture::HandsResult r = hands.process(rgb);
    EXPECT_TRUE(r.multi_hand_landmarks.empty()) << "frame " << frame;
    EXPECT_TRUE(r.palm_detection_ran) << "frame " << frame;
  }
}

TEST(HandTracker, CreationFailsNamingAMissingOrCorruptModelFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // fills the model folder
    std::string expected;
  };
  const fs::path real = GD_MODEL_DIR;
  const std::vector<Case> cases = {
      {"empty folder", [](const fs::path&) {}, "palm_detection_full.tflite: model file not found"},
      {"landmark model missing",
       [&](const fs::path& d) {
         fs::copy_file(real / "palm_detection_full.tflite", d / "palm_detection_full.tflite");
       },
       "hand_landmark_full.tflite: model file not found"},
      {"palm model truncated",
       [&](const fs::path& d) {
         const std::string bytes = read_file(real / "palm_detection_full.tflite");
         // Keeps the first third of the file, so it is found but incomplete. The expected text
         // stops after the file name and leaves the reason open.
         std::ofstream(d / "palm_detection_full.tflite", std::ios::binary)
             << bytes.substr(0, bytes.size() / 3);
       },
       "palm_detection_full.tflite: "},
      {"landmark model swapped for the palm model",
       [&](const fs::path& d) {
         fs::copy_file(real / "palm_detection_full.tflite", d / "palm_detection_full.tflite");
         // A well-formed model in the wrong place: it loads as a file and is refused for its
         // number of outputs.
         fs::copy_file(real / "palm_detection_full.tflite", d / "hand_landmark_full.tflite");
       },
       "hand_landmark_full.tflite: model: 1 inputs and 2 outputs, expected 1 and 4"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    try {
      gesture::Hands hands(gesture::kHandsSettings, dir.path());
      // Reached only when the constructor did not throw. An exception of a type other than
      // ModelError passes the catch below and fails the test as well.
      ADD_FAILURE() << c.name << ": expected an error";
    } catch (const inference::ModelError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

}  // namespace
