// The real model files, damaged or swapped: each ends in a ModelError that names the file by its
// full path and says what is wrong, never in a crash or a silently wrong model.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/model_files.h"
#include "gesture/hand_tracker.h"
#include "gesture/model_settings.h"
#include "inference/xnn_runner.h"
#include "tests/test_files.h"

namespace {

using namespace test_support;

std::string load_error(const fs::path& file, const inference::ModelSignature& signature) {
  try {
    inference::load_runner(file, signature);
  } catch (const inference::ModelError& e) {
    return e.what();
  }
  return "";
}

// The palm model cut 189 to 191 bytes short: the operator codes' vector then starts in the last
// one to three bytes, so its length lies partly past the end.
TEST(ModelFile, PalmModelCutShortIsRejectedWithItsPath) {
  const std::string bytes = read_file(fs::path(GD_MODEL_DIR) / gesture::model::kPalmModelFile);
  TempDir dir;
  const fs::path file = dir.path() / gesture::model::kPalmModelFile;
  for (size_t size = 2341089; size <= 2341091; ++size) {
    SCOPED_TRACE(size);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, size);
    const std::string message = load_error(file, gesture::model::kPalmSignature);
    EXPECT_EQ(message.rfind(file.string() + ": operator codes: vector length at byte ", 0), 0U)
        << message;
    EXPECT_NE(message.find("runs past the end of the file (" + std::to_string(size) + " bytes)"),
              std::string::npos)
        << message;
  }
}

// The lite models take and give the same shapes as the full ones; only their graphs differ.
TEST(ModelFile, LiteModelInPlaceOfTheFullOneIsNamed) {
  const fs::path real = GD_MODEL_DIR;
  struct Swap {
    const char* lite;
    const char* full;
    const char* expected;
  };
  for (const Swap& s :
       {Swap{"palm_detection_lite.tflite", gesture::model::kPalmModelFile,
             ": model: 232 operators, expected 272 (is this palm_detection_lite?)"},
        Swap{"hand_landmark_lite.tflite", gesture::model::kLandmarkModelFile,
             ": model: 167 operators, expected 165 (is this hand_landmark_lite?)"}}) {
    SCOPED_TRACE(s.lite);
    TempDir dir;
    for (const char* name : {gesture::model::kPalmModelFile, gesture::model::kLandmarkModelFile}) {
      fs::copy_file(real / (name == s.full ? s.lite : name), dir.path() / name);
    }
    try {
      gesture::Hands hands(gesture::kHandsSettings, dir.path());
      ADD_FAILURE() << "accepted";
    } catch (const inference::ModelError& e) {
      EXPECT_EQ(e.what(), (dir.path() / s.full).string() + s.expected);
    }
  }
}

// The program reads each model once: what check_model_files returns are the bytes whose sums it
// checked, and the tracker parses those. Files swapped after the check (for the lite models, which
// have the same inputs and outputs) do not reach the parser.
TEST(ModelFile, TheTrackerParsesTheBytesWhoseSumsWereChecked) {
  TempDir dir;
  for (const app::PublishedModel& m : app::kPublishedModels) {
    fs::copy_file(fs::path(GD_MODEL_DIR) / m.file, dir.path() / m.file);
  }
  std::vector<inference::ModelFile> checked =
      app::check_model_files(dir.path(), "restore them", app::kPublishedModels);
  ASSERT_EQ(checked.size(), 2U);
  for (size_t i = 0; i < checked.size(); ++i) {
    const app::PublishedModel& m = app::kPublishedModels[i];
    EXPECT_EQ(checked[i].name, (dir.path() / m.file).string());
    EXPECT_EQ(app::sha256(checked[i].bytes), m.sha256);
    const std::string lite =
        std::string(m.file).replace(std::string(m.file).find("full"), 4, "lite");
    fs::copy_file(fs::path(GD_MODEL_DIR) / lite, dir.path() / m.file,
                  fs::copy_options::overwrite_existing);
  }
  // Loading from the folder now finds the lite palm model; the checked bytes are the full ones.
  EXPECT_THROW(gesture::Hands(gesture::kHandsSettings, dir.path()), inference::ModelError);
  gesture::Hands hands(gesture::kHandsSettings, std::move(checked[app::kPalmModel]),
                       std::move(checked[app::kLandmarkModel]));
  const cv::Mat black(480, 640, CV_8UC3, cv::Scalar::all(0));
  EXPECT_TRUE(hands.process(black).multi_hand_landmarks.empty());
}

}  // namespace
