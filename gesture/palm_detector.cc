#include "gesture/palm_detector.h"

#include "gesture/image_sampler.h"

namespace gesture {

inference::XnnRunner load_model(const std::filesystem::path& file,
                                const std::vector<std::vector<int32_t>>& inputs,
                                const std::vector<std::vector<int32_t>>& outputs) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw inference::ModelError(file.string() +
                                ": model file not found (scripts/setup.sh fetches the models)");
  }
  inference::XnnRunner runner(inference::TfliteModel::load(file));
  inference::require_io_shapes(runner, inputs, outputs);
  return runner;
}

PalmDetector::PalmDetector(const std::filesystem::path& model_file, float min_score)
    : runner_(load_model(model_file, model::kPalmInputShapes, model::kPalmOutputShapes)),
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
      weighted_nms(decode_palms(runner_.output(0), runner_.output(1), anchors_, min_score_),
                   model::kPalmNmsThreshold);
  for (Detection& d : palms) d = remove_letterbox(d, padding);
  return palms;
}

}  // namespace gesture
