// The seam between the program and its hand tracker: what a detector is given, what it reports
// and the settings the program runs it with. Nothing here depends on how the tracker works inside.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "gesture/hand_landmarks.h"

namespace gesture {

struct HandsOptions {
  // false: successive calls are frames of one video, and a hand found once is followed from frame
  // to frame; palm detection runs only while fewer than max_num_hands hands are followed. true:
  // every call is a photo of its own, with palm detection each time.
  bool static_image_mode = false;
  int max_num_hands = 2;
  float min_detection_confidence = 0.5F;  // a palm counts at this score or more
  float min_tracking_confidence = 0.5F;   // a hand counts only with presence above this
  // true: frames that measure dark or noisy (gesture/low_light.h) go the low-light way, with
  // smoothed and brightened model inputs; the others, and every frame when false, exactly as the
  // reference pipeline handles them.
  bool low_light = true;
};

// The detector settings the program runs with: a video of one hand.
inline constexpr HandsOptions kHandsSettings{
    .static_image_mode = false,
    .max_num_hands = 1,
    .min_detection_confidence = 0.7F,
    .min_tracking_confidence = 0.5F,
    .low_light = true,
};

struct HandsResult {
  std::vector<HandLandmarks> multi_hand_landmarks;  // empty when no hand; at most max_num_hands
  bool palm_detection_ran = false;
  bool low_light = false;  // the frame measured dark and its model inputs were conditioned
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

}  // namespace gesture
