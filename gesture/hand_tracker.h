// The hand tracker: palm detection, then hand landmarks, then tracking from frame to frame, as the
// reference MediaPipe Hands pipeline does it
// (mediapipe/modules/hand_landmark/hand_landmark_tracking_cpu.pbtxt).
#pragma once

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "gesture/conditioning.h"
#include "gesture/geometry.h"
#include "gesture/hand_landmark_detector.h"
#include "gesture/hand_landmarker.h"
#include "gesture/hand_landmarks.h"
#include "gesture/palm_detector.h"

namespace gesture {

namespace low_light {
class Conditioner;
}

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
  ~Hands() override;

  // Throws std::invalid_argument for a frame that is empty or not 8-bit 3-channel.
  HandsResult process(const cv::Mat& rgb) override;

 private:
  // A palm found, and the presence the second look of the hand made from it needs beyond the
  // conditioning's own (0: none), as the rendering that alone found it asks.
  struct Palm {
    Detection detection;
    float sole_presence = 0.0F;
  };
  // Palm detection on the frame, as `conditioning` renders its input; best first.
  std::vector<Palm> find_palms(const cv::Mat& rgb, const Conditioning& conditioning);
  // The hand regions of the best `candidates` palms, best first, each with what its palm's second
  // look needs.
  struct Searched {
    std::vector<NormRect> rois;
    std::vector<float> sole_presence;  // one for each of `rois`
  };
  Searched search(const cv::Mat& rgb, const Conditioning& conditioning, size_t candidates);
  // The hands a frame found, for the next frame to follow: the region of each and the landmarks
  // (as the model gave them) that region comes from, in the same order.
  struct Followed {
    std::vector<NormRect> rois;
    std::vector<HandLandmarks> hands;
  };
  // Runs the landmark model on `rois` in order until every wanted hand is found: each hand goes to
  // `result`, and in video to `next`. `searched`: the search the regions from palms come from.
  // `after_loss`: `rois` come from the search on a frame that lost a followed hand.
  void look(const cv::Mat& rgb, const std::vector<NormRect>& rois, const Searched& searched,
            const Conditioning& conditioning, HandsResult& result, Followed& next,
            bool after_loss = false);

  HandsOptions options_;
  PalmDetector palm_;
  HandLandmarker landmarker_;
  Followed tracked_;           // next frame's ROIs, from this frame's landmarks
  bool last_searched_ = true;  // whether the last frame ran palm detection
  // With options_.low_light: measures each frame and says how a dark one is conditioned.
  std::unique_ptr<low_light::Conditioner> conditioner_;
};

}  // namespace gesture
