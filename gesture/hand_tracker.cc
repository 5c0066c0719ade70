#include "gesture/hand_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "gesture/image_sampler.h"
#include "inference/tflite_model.h"

namespace gesture {

namespace {

const HandsOptions& checked(const HandsOptions& o) {
  if (o.max_num_hands < 1) {
    throw std::invalid_argument("max_num_hands is " + std::to_string(o.max_num_hands) +
                                ", expected 1 or more");
  }
  for (const float c : {o.min_detection_confidence, o.min_tracking_confidence}) {
    if (!(c >= 0.0F && c <= 1.0F)) {
      throw std::invalid_argument("confidence " + std::to_string(c) + " is outside [0, 1]");
    }
  }
  return o;
}

// A model that gives NaNs or infinities gives no hand: such points classify as anything and would
// be followed into the next frame.
bool finite(const HandLandmarker::Result& r) {
  return std::isfinite(r.presence) && std::isfinite(r.handedness) && is_finite(r.hand);
}

// A region with a finite centre, size and rotation and a positive size; any other holds no hand.
bool usable(const NormRect& roi) {
  for (const float v : {roi.x_center, roi.y_center, roi.width, roi.height, roi.rotation}) {
    if (!std::isfinite(v)) return false;
  }
  return roi.width > 0.0F && roi.height > 0.0F;
}

}  // namespace

Hands::Hands(const HandsOptions& options, const std::filesystem::path& model_dir)
    : options_(checked(options)),
      palm_(model_dir / model::kPalmModelFile, options.min_detection_confidence),
      landmarker_(model_dir / model::kLandmarkModelFile) {}

Hands::Hands(const HandsOptions& options, inference::ModelFile palm_model,
             inference::ModelFile landmark_model)
    : options_(checked(options)),
      palm_(std::move(palm_model), options.min_detection_confidence),
      landmarker_(std::move(landmark_model)) {}

HandsResult Hands::process(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3) {
    throw std::invalid_argument("hand tracker: frame of type " + cv::typeToString(rgb.type()) +
                                " and size " + std::to_string(rgb.cols) + "x" +
                                std::to_string(rgb.rows) +
                                ", expected a non-empty 8-bit 3-channel RGB image");
  }
  if (options_.low_light) {
    const low_light::FrameLight light = low_light::measure_light(rgb);
    if (light.dark()) return process_dark(rgb, light);
    previous_dark_ = false;
  }
  const int w = rgb.cols;
  const int h = rgb.rows;
  const auto max_hands = static_cast<size_t>(options_.max_num_hands);
  HandsResult result;

  // Palm detection only when fewer hands are followed than wanted; a lost hand is thus searched for
  // again on the frame after the one that lost it.
  std::vector<NormRect> from_palms;
  if (options_.static_image_mode || tracked_.size() < max_hands) {
    result.palm_detection_ran = true;
    std::vector<Detection> palms = palm_.detect(rgb);
    if (palms.size() > max_hands) palms.resize(max_hands);  // ClipDetectionVectorSizeCalculator
    for (const Detection& p : palms) from_palms.push_back(palm_roi(p, w, h));
  }
  std::vector<NormRect> rois = associate_rects(from_palms, tracked_, model::kAssociationThreshold);
  if (rois.size() > max_hands) rois.resize(max_hands);

  tracked_.clear();
  for (const NormRect& roi : rois) {
    if (!usable(roi)) continue;
    HandLandmarker::Result r = landmarker_.run(rgb, roi);
    if (!finite(r) || !(r.presence > options_.min_tracking_confidence)) continue;
    if (!options_.static_image_mode) tracked_.push_back(tracking_roi(r.hand, w, h));
    result.multi_hand_landmarks.push_back(std::move(r.hand));
  }
  return result;
}

HandsResult Hands::process_dark(const cv::Mat& rgb, const low_light::FrameLight& light) {
  const int w = rgb.cols;
  const int h = rgb.rows;
  const auto max_hands = static_cast<size_t>(options_.max_num_hands);
  const bool video = !options_.static_image_mode;
  const cv::Mat* previous =
      video && previous_dark_ && previous_.size() == rgb.size() ? &previous_ : nullptr;
  HandsResult result;

  std::vector<NormRect> from_palms;
  if (!video || tracked_.size() < max_hands) {
    result.palm_detection_ran = true;
    std::vector<Detection> palms = dark_palms(rgb, light.noise, previous);
    // One palm more than wanted: when the landmarks turn one down, the next may be the hand.
    if (palms.size() > max_hands + 1) palms.resize(max_hands + 1);
    for (const Detection& p : palms) from_palms.push_back(palm_roi(p, w, h));
  }
  const std::vector<NormRect> rois =
      associate_rects(from_palms, tracked_, model::kAssociationThreshold);
  const auto is_tracked = [this](const NormRect& roi) {
    return std::any_of(tracked_.begin(), tracked_.end(), [&roi](const NormRect& t) {
      return t.x_center == roi.x_center && t.y_center == roi.y_center && t.width == roi.width &&
             t.height == roi.height && t.rotation == roi.rotation;
    });
  };

  std::vector<NormRect> next;
  for (const NormRect& roi : rois) {
    if (result.multi_hand_landmarks.size() == max_hands) break;
    if (!usable(roi)) continue;
    HandLandmarker::Result r = dark_landmarks(rgb, roi, light.noise, previous);
    if (!is_tracked(roi) && r.presence > low_light::kSecondLookPresence) {
      const NormRect own = tracking_roi(r.hand, w, h);
      if (usable(own)) {
        HandLandmarker::Result again = dark_landmarks(rgb, own, light.noise, previous);
        if (again.presence > r.presence) r = std::move(again);
      }
    }
    if (!finite(r) || !(r.presence > options_.min_tracking_confidence)) continue;
    if (video) next.push_back(tracking_roi(r.hand, w, h));
    result.multi_hand_landmarks.push_back(std::move(r.hand));
  }
  tracked_ = std::move(next);
  if (video) {
    rgb.copyTo(previous_);
    previous_dark_ = true;
  }
  return result;
}

std::vector<Detection> Hands::dark_palms(const cv::Mat& rgb, float noise, const cv::Mat* previous) {
  const auto search = [&](Rendering rendering) {
    const InputFilter filter = [&](cv::Mat& input, const PixelRect& roi, const cv::Rect& area) {
      if (previous != nullptr) {
        before_.create(input.size(), CV_32FC3);
        sample_crop(*previous, roi, input.cols, CropBorder::kZero, before_.ptr<float>());
        low_light::blend_still(input, before_, noise);
      }
      switch (rendering) {
        case Rendering::kFine:
          low_light::smooth(input, low_light::kPalmBlur);
          break;
        case Rendering::kCoarse:
          low_light::smooth(input, std::min(low_light::kPalmFrameBlur *
                                                static_cast<float>(input.cols) / roi.width,
                                            low_light::kPalmMaxBlur));
          break;
        case Rendering::kLifted:
          low_light::smooth(input, low_light::kPalmLiftBlur);
          low_light::lift(input, low_light::kPalmLift);
          break;
      }
      low_light::brighten(input, area, low_light::kPalmBrightness);
    };
    return palm_.detect(rgb, filter, low_light::kPalmScore);
  };
  constexpr std::array kRenderings = {Rendering::kFine, Rendering::kCoarse, Rendering::kLifted};
  if (!options_.static_image_mode) {
    // Video: one rendering per frame, in turn, to keep a search frame's cost at one palm model run.
    const Rendering rendering = kRenderings[next_rendering_];
    next_rendering_ = (next_rendering_ + 1) % kRenderings.size();
    return search(rendering);
  }
  std::vector<Detection> palms;
  for (const Rendering rendering : kRenderings) {
    const std::vector<Detection> found = search(rendering);
    palms.insert(palms.end(), found.begin(), found.end());
  }
  return weighted_nms(std::move(palms), model::kPalmNmsThreshold);
}

HandLandmarker::Result Hands::dark_landmarks(const cv::Mat& rgb, const NormRect& roi, float noise,
                                             const cv::Mat* previous) {
  const InputFilter filter = [&](cv::Mat& input, const PixelRect& crop, const cv::Rect& area) {
    if (previous != nullptr) {
      before_.create(input.size(), CV_32FC3);
      sample_crop(*previous, crop, input.cols, CropBorder::kReplicate, before_.ptr<float>());
      low_light::blend_still(input, before_, noise);
    }
    const float blur =
        low_light::kCropBlurPerNoise * noise * static_cast<float>(input.cols) / crop.width;
    low_light::smooth(input, std::min(blur, low_light::kCropMaxBlur));
    low_light::brighten(input, area, low_light::kCropBrightness);
  };
  return landmarker_.run(rgb, roi, filter);
}

}  // namespace gesture
