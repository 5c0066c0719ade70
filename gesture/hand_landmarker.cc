/*
 * Runs the landmark model on one region of a frame: the region is cut out into the model's input,
 * optionally filtered, and the model's output is projected back to frame coordinates. The runner's
 * buffers are reused by each run, so calls on one object must not overlap.
 */
#include "gesture/hand_landmarker.h"

#include <utility>

#include "gesture/image_sampler.h"

namespace gesture {

HandLandmarker::HandLandmarker(const std::filesystem::path& model_file)
    : runner_(inference::load_runner(model_file, model::kLandmarkSignature)) {}

HandLandmarker::HandLandmarker(inference::ModelFile model)
    : runner_(inference::load_runner(std::move(model), model::kLandmarkSignature)) {}

HandLandmarker::Result HandLandmarker::run(const cv::Mat& rgb, const NormRect& roi,
                                           const InputFilter& filter) {
  const auto w = static_cast<float>(rgb.cols);
  const auto h = static_cast<float>(rgb.rows);
  PixelRect crop{roi.x_center * w, roi.y_center * h, roi.width * w, roi.height * h, roi.rotation};
  const Padding padding = pad_to_square(crop);  // the ROI is square in pixels, so this is ~0
  // The crop is written straight into the model's input and the filter is handed that same buffer,
  // so both must come before invoke().
  sample_crop(rgb, crop, model::kLandmarkInputSize, CropBorder::kReplicate, runner_.input().data());
  if (filter) {
    constexpr int kSize = model::kLandmarkInputSize;
    apply_input_filter(filter, runner_.input().data(), kSize, crop, cv::Rect(0, 0, kSize, kSize));
  }
  runner_.invoke();

  Result r;
  r.presence = runner_.output(model::kPresenceOutput)[0];
  r.handedness = runner_.output(model::kHandednessOutput)[0];
  // TensorsToLandmarks: crop pixels to crop-normalised units; z on the scale of x, divided by
  // normalize_z.
  const std::span<const float> raw = runner_.output(model::kLandmarksOutput);
  constexpr auto kSize = static_cast<float>(model::kLandmarkInputSize);
  r.hand.landmark.resize(kNumLandmarks);
  for (size_t i = 0; i < r.hand.landmark.size(); ++i) {
    // A raw x of 112 in a 224 crop becomes 0.5.
    r.hand.landmark[i] = {raw[3 * i] / kSize, raw[3 * i + 1] / kSize,
                          raw[3 * i + 2] / kSize / model::kLandmarkZNormalization};
  }
  // Takes the original region, not the padded `crop`: removing the padding already makes the
  // points relative to it.
  project_landmarks(r.hand, padding, roi);
  return r;
}

}  // namespace gesture
