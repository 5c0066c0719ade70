// Palm detection on a whole frame: letterbox to 192x192, run the palm model, decode, weighted NMS,
// and map the palms back to frame coordinates
// (mediapipe/modules/palm_detection/palm_detection_cpu.pbtxt).
#pragma once

#include <filesystem>
#include <opencv2/core.hpp>
#include <vector>

#include "gesture/geometry.h"
#include "gesture/image_sampler.h"
#include "inference/xnn_runner.h"

namespace gesture {

class PalmDetector {
 public:
  // Loads the model; throws inference::ModelError naming the file when it is missing or malformed.
  PalmDetector(const std::filesystem::path& model_file, float min_score);
  // The same for a model file already read: its bytes are parsed as they are.
  PalmDetector(inference::ModelFile model, float min_score);

  // Palms in `rgb` (CV_8UC3), normalised to the frame, best first.
  std::vector<Detection> detect(const cv::Mat& rgb);
  // The same with the model's input made by `render` instead of sampled from `rgb` (it is given
  // the input to fill whole, the letterboxed frame's region and the frame's part of the input),
  // keeping palms from `min_score` on.
  std::vector<Detection> detect(const cv::Mat& rgb, const InputFilter& render, float min_score);

 private:
  inference::XnnRunner runner_;
  std::vector<Anchor> anchors_;
  float min_score_;
};

}  // namespace gesture
