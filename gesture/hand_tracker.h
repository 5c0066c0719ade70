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
#include "gesture/low_light.h"
#include "gesture/palm_detector.h"

namespace gesture {

class Hands : public HandLandmarkDetector {
 public:
  // Loads palm_detection_full.tflite and hand_landmark_full.tflite from `model_dir`; throws
  // inference::ModelError naming the file by its path in `model_dir` when one is missing or
  // malformed, std::invalid_argument for options out of range.
  Hands(const HandsOptions& options, const std::filesystem::path& model_dir);
  // The same for model files already read (and checked, app/model_files.h): their bytes are
  // parsed as they are, and the files are not read again.
  Hands(const HandsOptions& options, inference::ModelFile palm_model,
        inference::ModelFile landmark_model);

  // Throws std::invalid_argument for a frame that is empty or not 8-bit 3-channel.
  HandsResult process(const cv::Mat& rgb) override;

 private:
  // The low-light way, for a frame that measured dark: the same steps as process(), on smoothed
  // and brightened inputs (three renderings for palm detection, a spare palm, a second look at a
  // hand found from a palm), and in video with the still parts of the previous frame blended in.
  HandsResult process_dark(const cv::Mat& rgb, const low_light::FrameLight& light);
  // How a dark frame's palm input is smoothed: lightly, by a few frame pixels, or lightly with its
  // shadows lifted.
  enum class Rendering { kFine, kCoarse, kLifted };
  std::vector<Detection> dark_palms(const cv::Mat& rgb, float noise, const cv::Mat* previous);
  HandLandmarker::Result dark_landmarks(const cv::Mat& rgb, const NormRect& roi, float noise,
                                        const cv::Mat* previous);

  HandsOptions options_;
  PalmDetector palm_;
  HandLandmarker landmarker_;
  std::vector<NormRect> tracked_;  // next frame's ROIs, from this frame's landmarks
  // Low light, video only: the last frame when it was dark too, and the palm rendering the next
  // search uses (they take turns).
  cv::Mat previous_;
  bool previous_dark_ = false;
  size_t next_rendering_ = 0;
  cv::Mat before_;  // the previous frame's sample of the current region
};

}  // namespace gesture
