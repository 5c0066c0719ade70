#include "gesture/palm_detector.h"

#include "gesture/image_sampler.h"

namespace gesture {

PalmDetector::PalmDetector(const std::filesystem::path& model_file, float min_score)
    : runner_(inference::load_runner(model_file, model::kPalmSignature)),
      anchors_(palm_anchors()),
      min_score_(min_score) {}

std::vector<Detection> PalmDetector::detect(const cv::Mat& rgb) {
  // The whole frame, padded to a square around its centre (GetRoi, then PadRoi), zero outside.
  PixelRect roi{static_cast<float>(rgb.cols) / 2.0F, static_cast<float>(rgb.rows) / 2.0F,
                static_cast<float>(rgb.cols), static_cast<float>(rgb.rows), 0.0F};
  const Padding padding = pad_to_square(roi);
  sample_crop(rgb, roi, model::kPalmInputSize, CropBorder::kZero, runner_.input().data());
  runner_.invoke();
  std::vector<Detection> palms =
      weighted_nms(decode_palms(runner_.output(model::kPalmBoxesOutput),
                                runner_.output(model::kPalmScoresOutput), anchors_, min_score_),
                   model::kPalmNmsThreshold);
  for (Detection& d : palms) d = remove_letterbox(d, padding);
  return palms;
}

}  // namespace gesture
