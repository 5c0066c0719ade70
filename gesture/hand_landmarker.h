// The hand landmark model on one region of interest: rotated 224x224 crop with edge replication,
// the model, and the landmarks projected back to the frame
// (mediapipe/modules/hand_landmark/hand_landmark_cpu.pbtxt).
#pragma once

#include <filesystem>
#include <opencv2/core.hpp>

#include "gesture/geometry.h"
#include "gesture/hand_landmarks.h"
#include "gesture/image_sampler.h"
#include "inference/xnn_runner.h"

namespace gesture {

class HandLandmarker {
 public:
  struct Result {
    HandLandmarks hand;       // 21 points, normalised to the frame
    float presence = 0.0F;    // probability that the ROI holds a hand
    float handedness = 0.0F;  // probability of "Left" in a mirrored frame
  };

  // Loads the model; throws inference::ModelError naming the file when it is missing or malformed.
  explicit HandLandmarker(const std::filesystem::path& model_file);
  // The same for a model file already read: its bytes are parsed as they are.
  explicit HandLandmarker(inference::ModelFile model);

  // `filter`, when given, changes the 224x224 crop before the model sees it.
  Result run(const cv::Mat& rgb, const NormRect& roi, const InputFilter& filter = {});

 private:
  inference::XnnRunner runner_;
};

}  // namespace gesture
