/*
 * Turns an RGB frame into palm detections in frame coordinates. Both constructors check the model
 * against the same signature and build the anchors once. A detection then fills the runner's
 * input, invokes it and decodes its outputs, so the three steps must keep that order and each call
 * overwrites the input of the one before.
 */
#include "gesture/palm_detector.h"

#include <cmath>
#include <utility>

#include "gesture/image_sampler.h"

namespace gesture {

PalmDetector::PalmDetector(const std::filesystem::path& model_file, float min_score)
    : runner_(inference::load_runner(model_file, model::kPalmSignature)),
      anchors_(palm_anchors()),
      min_score_(min_score) {}

PalmDetector::PalmDetector(inference::ModelFile model, float min_score)
    : runner_(inference::load_runner(std::move(model), model::kPalmSignature)),
      anchors_(palm_anchors()),
      min_score_(min_score) {}

std::vector<Detection> PalmDetector::detect(const cv::Mat& rgb) {
  return detect(rgb, {}, min_score_);
}

std::vector<Detection> PalmDetector::detect(const cv::Mat& rgb, const InputFilter& render,
                                            float min_score) {
  // The whole frame, padded to a square around its centre (GetRoi, then PadRoi), zero outside.
  PixelRect roi{static_cast<float>(rgb.cols) / 2.0F, static_cast<float>(rgb.rows) / 2.0F,
                static_cast<float>(rgb.cols), static_cast<float>(rgb.rows), 0.0F};
  const Padding padding = pad_to_square(roi);
  constexpr int kSize = model::kPalmInputSize;
  if (render) {
    // The bars, given as fractions of the square, become whole input pixels: a 1280x720 frame has
    // 0.21875 above it, so top is 42 and the frame's part is 192 - 84 = 108 rows high.
    const int left = static_cast<int>(std::lround(padding.left * kSize));
    const int top = static_cast<int>(std::lround(padding.top * kSize));
    apply_input_filter(render, runner_.input().data(), kSize, roi,
                       cv::Rect(left, top, kSize - 2 * left, kSize - 2 * top));
  } else {
    sample_crop(rgb, roi, kSize, CropBorder::kZero, runner_.input().data());
  }
  runner_.invoke();
  std::vector<Detection> palms =
      weighted_nms(decode_palms(runner_.output(model::kPalmBoxesOutput),
                                runner_.output(model::kPalmScoresOutput), anchors_, min_score),
                   model::kPalmNmsThreshold);
  // The padding is undone after NMS, so overlaps are measured in the square's coordinates, where
  // both axes share one scale.
  for (Detection& d : palms) d = remove_letterbox(d, padding);
  return palms;
}

}  // namespace gesture
