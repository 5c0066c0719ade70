// The hand tracker: palm detection, then hand landmarks, then tracking from frame to frame, as the
// reference MediaPipe Hands pipeline does it
// (mediapipe/modules/hand_landmark/hand_landmark_tracking_cpu.pbtxt).
#pragma once

#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "gesture/geometry.h"
#include "gesture/hand_landmark_detector.h"
#include "gesture/hand_landmarker.h"
#include "gesture/hand_landmarks.h"
#include "gesture/palm_detector.h"

namespace gesture {

// The first of `candidates` that is a folder. Throws inference::ModelError naming every candidate
// when none is, and then `restore_hint`, how to get the models.
std::filesystem::path find_model_dir(const std::vector<std::filesystem::path>& candidates,
                                     const std::string& restore_hint);

// The folder holding the model files, found from the running executable wherever it was started:
// "models" beside it, then "../share/gesture_detector/models" (the installed layout), and, for a
// program in the build folder only, the project's models folder that the build was configured
// with. An installed copy never reads the build's folder.
std::filesystem::path default_model_dir();

// How to get the published model files back, for the running program: scripts/setup.sh for one in
// the build folder, reinstalling the package for an installed copy.
std::string model_restore_hint();

class Hands : public HandLandmarkDetector {
 public:
  // Loads palm_detection_full.tflite and hand_landmark_full.tflite from `model_dir`; throws
  // inference::ModelError naming the file by its path in `model_dir` when one is missing or
  // malformed, std::invalid_argument for options out of range.
  explicit Hands(const HandsOptions& options,
                 const std::filesystem::path& model_dir = default_model_dir());

  // Throws std::invalid_argument for a frame that is empty or not 8-bit 3-channel.
  HandsResult process(const cv::Mat& rgb) override;

 private:
  HandsOptions options_;
  PalmDetector palm_;
  HandLandmarker landmarker_;
  std::vector<NormRect> tracked_;  // next frame's ROIs, from this frame's landmarks
};

}  // namespace gesture
