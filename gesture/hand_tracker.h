// The hand tracker: palm detection, then hand landmarks, then tracking from frame to frame, as the
// reference MediaPipe Hands pipeline does it
// (mediapipe/modules/hand_landmark/hand_landmark_tracking_cpu.pbtxt).
#pragma once

#include <filesystem>
#include <opencv2/core.hpp>
#include <vector>

#include "gesture/geometry.h"
#include "gesture/hand_landmarker.h"
#include "gesture/hand_landmarks.h"
#include "gesture/palm_detector.h"

namespace gesture {

struct HandsOptions {
  // false: successive calls are frames of one video, and a hand found once is followed from frame
  // to frame; palm detection runs only while fewer than max_num_hands hands are followed. true:
  // every call is a photo of its own, with palm detection each time.
  bool static_image_mode = false;
  int max_num_hands = 2;
  float min_detection_confidence = 0.5F;  // a palm counts at this score or more
  float min_tracking_confidence = 0.5F;   // a hand counts only with presence above this
};

struct HandsResult {
  std::vector<HandLandmarks> multi_hand_landmarks;  // empty when no hand; at most max_num_hands
  bool palm_detection_ran = false;
};

// What the controller needs of a hand tracker: one call per frame, in frame order.
class HandLandmarkDetector {
 public:
  HandLandmarkDetector() = default;
  HandLandmarkDetector(const HandLandmarkDetector&) = delete;
  HandLandmarkDetector& operator=(const HandLandmarkDetector&) = delete;
  virtual ~HandLandmarkDetector() = default;

  // `rgb` is an 8-bit, 3-channel frame in red-green-blue order. It is valid only during the call:
  // the caller reuses its buffer for the next frame, so an implementation keeps no reference to it.
  virtual HandsResult process(const cv::Mat& rgb) = 0;
};

// The first of `candidates` that is a folder. Throws inference::ModelError naming every candidate
// when none is.
std::filesystem::path find_model_dir(const std::vector<std::filesystem::path>& candidates);

// The folder holding the model files, found from the running executable wherever it was started:
// "models" beside it, then "../share/gesture_detector/models" (the installed layout), then the
// project's models folder that the build was configured with.
std::filesystem::path default_model_dir();

class Hands : public HandLandmarkDetector {
 public:
  // Loads palm_detection_full.tflite and hand_landmark_full.tflite from `model_dir`; throws
  // inference::ModelError naming the file's full path when one is missing or malformed,
  // std::invalid_argument for options out of range.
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
