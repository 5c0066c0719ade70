#include "gesture/hand_tracker.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "gesture/classifier.h"
#include "gesture/image_sampler.h"
#include "gesture/low_light.h"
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

// Whether a region is `roi`, to the bit.
auto same_rect(const NormRect& roi) {
  return [&roi](const NormRect& t) {
    return t.x_center == roi.x_center && t.y_center == roi.y_center && t.width == roi.width &&
           t.height == roi.height && t.rotation == roi.rotation;
  };
}

// Moves each point of `hand` towards the same point of `last` by `weight`.
void blend_towards(HandLandmarks& hand, const HandLandmarks& last, float weight) {
  if (last.landmark.size() != hand.landmark.size()) return;
  for (size_t i = 0; i < hand.landmark.size(); ++i) {
    NormalizedLandmark& p = hand.landmark[i];
    const NormalizedLandmark& q = last.landmark[i];
    p = {p.x + weight * (q.x - p.x), p.y + weight * (q.y - p.y), p.z + weight * (q.z - p.z)};
  }
}

// The low-light state, for a tracker that conditions dark frames.
std::unique_ptr<low_light::Conditioner> conditioner_for(const HandsOptions& o) {
  if (!o.low_light) return nullptr;
  return std::make_unique<low_light::Conditioner>(/*video=*/!o.static_image_mode);
}

}  // namespace

Hands::Hands(const HandsOptions& options, const std::filesystem::path& model_dir)
    : options_(checked(options)),
      palm_(model_dir / model::kPalmModelFile, options.min_detection_confidence),
      landmarker_(model_dir / model::kLandmarkModelFile),
      conditioner_(conditioner_for(options)) {}

Hands::Hands(const HandsOptions& options, inference::ModelFile palm_model,
             inference::ModelFile landmark_model)
    : options_(checked(options)),
      palm_(std::move(palm_model), options.min_detection_confidence),
      landmarker_(std::move(landmark_model)),
      conditioner_(conditioner_for(options)) {}

Hands::~Hands() = default;

HandsResult Hands::process(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3) {
    throw std::invalid_argument("hand tracker: frame of type " + cv::typeToString(rgb.type()) +
                                " and size " + std::to_string(rgb.cols) + "x" +
                                std::to_string(rgb.rows) +
                                ", expected a non-empty 8-bit 3-channel RGB image");
  }
  const Conditioning conditioning = conditioner_ ? conditioner_->condition(rgb) : Conditioning{};
  const auto max_hands = static_cast<size_t>(options_.max_num_hands);
  const size_t candidates = max_hands + conditioning.spare_palms;
  HandsResult result;
  result.low_light = !conditioning.empty();

  // Palm detection only when fewer hands are followed than wanted; a lost hand is thus searched for
  // again on the frame after the one that lost it.
  Searched from_palms;
  if (options_.static_image_mode || tracked_.rois.size() < max_hands) {
    result.palm_detection_ran = true;
    from_palms = search(rgb, conditioning, candidates);
  }
  std::vector<NormRect> rois =
      associate_rects(from_palms.rois, tracked_.rois, model::kAssociationThreshold);
  if (rois.size() > candidates) rois.resize(candidates);
  Followed next;
  look(rgb, rois, from_palms, conditioning, result, next);
  // A conditioned frame that loses a hand it followed from a frame without a search searches for it
  // at once, not a frame later. A hand found by a search and lost on the next frame waits for the
  // frame after, as in the reference pipeline: a search at most every other frame.
  if (conditioning.search_when_lost && !result.palm_detection_ran && !last_searched_ &&
      result.multi_hand_landmarks.size() < max_hands) {
    result.palm_detection_ran = true;
    const Searched again = search(rgb, conditioning, candidates);
    look(rgb, again.rois, again, conditioning, result, next, /*after_loss=*/true);
  }
  // A conditioned frame that finds no hand shows the last frame's hands once more: under noise a
  // hand is lost for a frame now and then, and that frame would count as no hand.
  if (conditioning.hold_lost_hands && result.multi_hand_landmarks.empty()) {
    for (const HandLandmarks& hand : tracked_.hands) {
      if (result.multi_hand_landmarks.size() == max_hands) break;
      result.multi_hand_landmarks.push_back(hand);
    }
  }
  tracked_ = std::move(next);
  last_searched_ = result.palm_detection_ran;
  return result;
}

Hands::Searched Hands::search(const cv::Mat& rgb, const Conditioning& conditioning,
                              size_t candidates) {
  std::vector<Palm> palms = find_palms(rgb, conditioning);
  if (palms.size() > candidates) palms.resize(candidates);  // ClipDetectionVectorSizeCalculator
  Searched found;
  found.rois.reserve(palms.size());
  for (const Palm& p : palms) {
    NormRect roi = palm_roi(p.detection, rgb.cols, rgb.rows);
    roi.width *= conditioning.palm_region_scale;
    roi.height *= conditioning.palm_region_scale;
    found.rois.push_back(roi);
    found.sole_presence.push_back(p.sole_presence);
  }
  return found;
}

void Hands::look(const cv::Mat& rgb, const std::vector<NormRect>& rois, const Searched& searched,
                 const Conditioning& conditioning, HandsResult& result, Followed& next,
                 bool after_loss) {
  const int w = rgb.cols;
  const int h = rgb.rows;
  const auto max_hands = static_cast<size_t>(options_.max_num_hands);
  // The followed hand a region comes from, if any.
  const auto followed_from = [this](const NormRect& roi) -> const HandLandmarks* {
    const auto it = std::find_if(tracked_.rois.begin(), tracked_.rois.end(), same_rect(roi));
    return it == tracked_.rois.end() ? nullptr : &tracked_.hands[it - tracked_.rois.begin()];
  };
  // What the second look of a hand from a region needs beyond the conditioning's own: what the
  // region's palm asks, if it comes from one.
  const auto sole_presence = [&searched](const NormRect& roi) {
    const auto it = std::find_if(searched.rois.begin(), searched.rois.end(), same_rect(roi));
    return it == searched.rois.end() ? 0.0F : searched.sole_presence[it - searched.rois.begin()];
  };
  // The followed hand whose region holds a region's centre: a hand the search finds there on the
  // frame that lost it is that hand found again.
  const auto found_again = [this](const NormRect& roi) -> const HandLandmarks* {
    for (size_t i = 0; i < tracked_.rois.size(); ++i) {
      const NormRect& t = tracked_.rois[i];
      if (std::abs(roi.x_center - t.x_center) < t.width / 2 &&
          std::abs(roi.y_center - t.y_center) < t.height / 2) {
        return &tracked_.hands[i];
      }
    }
    return nullptr;
  };
  // A look's hand looked at once more, through the region its own landmarks give; none when that
  // region holds no hand.
  const auto look_again =
      [&](const HandLandmarker::Result& first) -> std::optional<HandLandmarker::Result> {
    const NormRect own = tracking_roi(first.hand, w, h);
    if (!usable(own)) return std::nullopt;
    return landmarker_.run(rgb, own, conditioning.crop);
  };
  for (const NormRect& roi : rois) {
    // Only spare palms are left once every wanted hand is found.
    if (result.multi_hand_landmarks.size() == max_hands) break;
    if (!usable(roi)) continue;
    const HandLandmarks* last = followed_from(roi);
    const bool followed = last != nullptr;
    HandLandmarker::Result r = landmarker_.run(rgb, roi, conditioning.crop);
    if (conditioning.second_look && !followed) {
      if (!(r.presence > *conditioning.second_look)) continue;
      if (std::optional<HandLandmarker::Result> again = look_again(r)) {
        // A hand that does not hold up to the second look is not one.
        if (!(again->presence > std::max(*conditioning.second_look, sole_presence(roi)))) continue;
        if (again->presence > r.presence) r = std::move(*again);
      }
    }
    const float needed = conditioning.followed_presence && followed
                             ? *conditioning.followed_presence
                             : options_.min_tracking_confidence;
    if (!finite(r) || !(r.presence > needed)) continue;
    if (followed && conditioning.recheck_new_power && detect_power(r.hand) != detect_power(*last)) {
      // The two looks see the hand through crops of their own noise: their mean holds what both
      // see and halves what only one of them misreads. Where the second look finds no hand, the
      // region has slid off it and the first look read something else as a hand: it is lost.
      const std::optional<HandLandmarker::Result> again = look_again(r);
      if (again && !(finite(*again) && again->presence > needed)) continue;
      if (again) blend_towards(r.hand, again->hand, 0.5F);
    }
    if (!options_.static_image_mode) {
      NormRect follow = tracking_roi(r.hand, w, h);
      if (followed && conditioning.follow_lead != 0.0F) {
        const NormRect from = tracking_roi(*last, w, h);
        follow.x_center += conditioning.follow_lead * (follow.x_center - from.x_center);
        follow.y_center += conditioning.follow_lead * (follow.y_center - from.y_center);
      }
      follow.width *= conditioning.follow_margin;
      follow.height *= conditioning.follow_margin;
      next.rois.push_back(follow);
      next.hands.push_back(r.hand);
    }
    if (conditioning.landmark_smoothing > 0.0F) {
      const HandLandmarks* before = followed ? last : after_loss ? found_again(roi) : nullptr;
      if (before != nullptr) blend_towards(r.hand, *before, conditioning.landmark_smoothing);
    }
    result.multi_hand_landmarks.push_back(std::move(r.hand));
  }
}

std::vector<Hands::Palm> Hands::find_palms(const cv::Mat& rgb, const Conditioning& conditioning) {
  const auto as_palms = [](const std::vector<Detection>& found) {
    std::vector<Palm> palms;
    palms.reserve(found.size());
    for (const Detection& d : found) palms.push_back({d});
    return palms;
  };
  if (conditioning.palm_renderings.empty()) return as_palms(palm_.detect(rgb));
  // Each rendering's palms, and all of them.
  std::vector<std::vector<Detection>> each;
  std::vector<Detection> all;
  for (const PalmRendering& rendering : conditioning.palm_renderings) {
    each.push_back(palm_.detect(rgb, rendering.filter, conditioning.palm_score));
    all.insert(all.end(), each.back().begin(), each.back().end());
  }
  if (each.size() == 1) return as_palms(all);
  std::vector<Palm> palms = as_palms(weighted_nms(std::move(all), model::kPalmNmsThreshold));
  // A rendering finds a merged palm where one of its own overlaps it by more than the merge asks.
  for (Palm& palm : palms) {
    size_t sole = 0;
    size_t finders = 0;
    for (size_t k = 0; k < each.size(); ++k) {
      const auto overlaps = [&palm](const Detection& d) {
        return box_iou(d, palm.detection) > model::kPalmNmsThreshold;
      };
      if (std::any_of(each[k].begin(), each[k].end(), overlaps)) {
        ++finders;
        sole = k;
      }
    }
    if (finders == 1) palm.sole_presence = conditioning.palm_renderings[sole].sole_presence;
  }
  return palms;
}

}  // namespace gesture
