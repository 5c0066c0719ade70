/*
 * Carries hands between the models' coordinates and the frame's. On the palm side, anchors and raw
 * model output become scored boxes, overlapping boxes are merged, the letterbox is taken off, and
 * palm_roi turns a palm into a rotated square region. On the landmark side, project_landmarks
 * brings points from a crop back to the frame, and tracking_roi derives a new region from them.
 * The functions share no state. Positions are mostly normalised by width and height separately, so
 * angles and side lengths are worked out in pixels and then converted back.
 */
#include "gesture/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace gesture {

namespace {

constexpr float kHalfPi = static_cast<float>(std::numbers::pi * 0.5);

float sigmoid_clipped(float logit) {
  const float clipped = std::clamp(logit, -model::kPalmScoreClip, model::kPalmScoreClip);
  return 1.0F / (1.0F + std::exp(-clipped));
}

// The angle that turns the vector from `from` to `to` (in pixels) upright
// (DetectionsToRectsCalculator::ComputeRotation, HandLandmarksToRectCalculator ComputeRotation).
float upright_rotation(float x0, float y0, float x1, float y1) {
  // The y difference is negated because image y grows downwards. A vector pointing straight up has
  // an angle of pi/2 and needs no rotation; one pointing right has angle 0 and gives pi/2.
  return normalize_radians(kHalfPi - std::atan2(-(y1 - y0), x1 - x0));
}

}  // namespace

float normalize_radians(float angle) {
  // Takes off whole turns: 3*pi/2 lies in the next turn, so one is subtracted and -pi/2 is left.
  // An angle of pi itself becomes -pi.
  return static_cast<float>(angle -
                            2 * std::numbers::pi *
                                std::floor((angle + std::numbers::pi) / (2 * std::numbers::pi)));
}

std::vector<Anchor> palm_anchors() {
  // SsdAnchorsCalculator: layers with the same stride share one feature map; each layer adds one
  // anchor per aspect ratio plus one interpolated anchor per cell. fixed_anchor_size makes every
  // anchor 1x1, so only the centres matter.
  std::vector<Anchor> anchors;
  anchors.reserve(model::kPalmNumBoxes);
  const auto& strides = model::kAnchorStrides;
  size_t layer = 0;
  while (layer < strides.size()) {
    size_t last = layer;
    int per_cell = 0;
    // Only neighbouring layers with an equal stride are joined; the same stride appearing again
    // later would start a feature map of its own.
    while (last < strides.size() && strides[last] == strides[layer]) {
      per_cell += model::kAnchorsPerLayer;
      ++last;
    }
    // An input of 192 with a stride of 8 gives 24 cells a side; a remainder is rounded up to one
    // more cell.
    const int map_size = static_cast<int>(
        std::ceil(static_cast<float>(model::kPalmInputSize) / static_cast<float>(strides[layer])));
    for (int y = 0; y < map_size; ++y) {
      for (int x = 0; x < map_size; ++x) {
        const Anchor a{
            (static_cast<float>(x) + model::kAnchorOffset) / static_cast<float>(map_size),
            (static_cast<float>(y) + model::kAnchorOffset) / static_cast<float>(map_size)};
        // The order is part of the result: row by row, with a cell's anchors side by side.
        // decode_palms pairs anchor i with box i and logit i, so reordering these loops would
        // shift palms to wrong places.
        anchors.insert(anchors.end(), static_cast<size_t>(per_cell), a);
      }
    }
    layer = last;
  }
  return anchors;
}

std::vector<Detection> decode_palms(std::span<const float> boxes, std::span<const float> logits,
                                    std::span<const Anchor> anchors, float min_score) {
  // The loop below reads both spans through raw offsets derived from the anchor index, so the
  // sizes have to agree before it starts.
  if (boxes.size() != anchors.size() * model::kPalmNumCoords || logits.size() != anchors.size()) {
    throw std::invalid_argument(
        "decode_palms: " + std::to_string(boxes.size()) + " box values and " +
        std::to_string(logits.size()) + " logits, expected " +
        std::to_string(anchors.size() * model::kPalmNumCoords) + " and " +
        std::to_string(anchors.size()) + " for " + std::to_string(anchors.size()) + " anchors");
  }
  std::vector<Detection> out;
  const float scale = model::kPalmCoordScale;
  for (size_t i = 0; i < anchors.size(); ++i) {
    const float score = sigmoid_clipped(logits[i]);
    if (score < min_score) continue;
    const float* r = boxes.data() + i * model::kPalmNumCoords;
    const Anchor& a = anchors[i];
    // reverse_output_order: x before y, w before h; anchors are 1x1, so sizes need no anchor
    // factor.
    const float cx = r[0] / scale + a.x_center;
    const float cy = r[1] / scale + a.y_center;
    const float w = r[2] / scale;
    const float h = r[3] / scale;
    if (!(w >= 0.0F) || !(h >= 0.0F)) continue;  // negative or NaN sizes are dropped
    Detection d;
    d.score = score;
    d.xmin = cx - w / 2;
    d.ymin = cy - h / 2;
    d.width = w;
    d.height = h;
    // Keypoints are x, y pairs measured from the same anchor centre as the box, not from the box
    // itself.
    for (size_t k = 0; k < d.keypoints.size(); ++k) {
      const float* kp = r + model::kPalmKeypointOffset + 2 * k;
      d.keypoints[k] = {kp[0] / scale + a.x_center, kp[1] / scale + a.y_center};
    }
    out.push_back(d);
  }
  return out;
}

float box_iou(const Detection& a, const Detection& b) {
  const float ix = std::min(a.xmin + a.width, b.xmin + b.width) - std::max(a.xmin, b.xmin);
  const float iy = std::min(a.ymin + a.height, b.ymin + b.height) - std::max(a.ymin, b.ymin);
  // Has to come before the product: boxes apart on both axes give two negative extents, which
  // would multiply to a positive area.
  if (ix < 0.0F || iy < 0.0F) return 0.0F;
  const float inter = ix * iy;
  const float norm = a.width * a.height + b.width * b.height - inter;
  // Two boxes without area have a union of 0; they count as not overlapping instead of dividing by
  // zero.
  return norm > 0.0F ? inter / norm : 0.0F;
}

std::vector<Detection> weighted_nms(std::vector<Detection> detections, float iou_threshold) {
  // Descending order makes the front of the list the leader in each round below. The sort is
  // stable, so palms with equal scores keep their input order and the result is repeatable.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> out;
  std::vector<Detection> remaining = std::move(detections);
  while (!remaining.empty()) {
    const Detection leader = remaining.front();
    std::vector<Detection> rest;
    float total = 0.0F;
    float xmin = 0.0F, ymin = 0.0F, xmax = 0.0F, ymax = 0.0F;
    std::array<Point2, model::kPalmNumKeypoints> kps{};
    for (const Detection& d : remaining) {
      // Overlap is measured against the leader's own box, not the mean built up so far, so the
      // outcome does not drift as boxes join. A leader with a positive area has IoU 1 with itself
      // and normally joins its own mean.
      if (box_iou(d, leader) <= iou_threshold) {
        rest.push_back(d);
        continue;
      }
      total += d.score;
      xmin += d.xmin * d.score;
      ymin += d.ymin * d.score;
      xmax += (d.xmin + d.width) * d.score;
      ymax += (d.ymin + d.height) * d.score;
      for (size_t k = 0; k < kps.size(); ++k) {
        kps[k].x += d.keypoints[k].x * d.score;
        kps[k].y += d.keypoints[k].y * d.score;
      }
    }
    Detection merged = leader;  // keeps the leader's score
    // Corners are averaged by score: left edges 0.10 and 0.20 with scores 0.9 and 0.6 give (0.09 +
    // 0.12) / 1.5 = 0.14. When nothing was added up, the leader's box stands as it is.
    if (total > 0.0F) {
      merged.xmin = xmin / total;
      merged.ymin = ymin / total;
      merged.width = (xmax - xmin) / total;
      merged.height = (ymax - ymin) / total;
      for (size_t k = 0; k < kps.size(); ++k)
        merged.keypoints[k] = {kps[k].x / total, kps[k].y / total};
    }
    out.push_back(merged);
    if (rest.size() == remaining.size())
      break;  // a zero-area leader suppresses nothing, not even itself
    remaining = std::move(rest);
  }
  return out;
}

Padding pad_to_square(PixelRect& rect) {
  // PadRoi with a square tensor (aspect 1), which checks the same.
  if (!(rect.width > 0.0F && rect.height > 0.0F)) {
    throw std::invalid_argument("pad_to_square: region of " + std::to_string(rect.width) + "x" +
                                std::to_string(rect.height) + " pixels, expected a positive size");
  }
  const float roi_aspect = rect.height / rect.width;
  Padding p;
  // The shorter side grows and the centre stays, so the padding is equal on both sides. A 200x100
  // region has aspect 0.5, gets 0.25 at top and bottom and becomes 200x200; a 100x200 one gets
  // 0.25 left and right.
  if (1.0F > roi_aspect) {
    p.top = p.bottom = (1.0F - roi_aspect) / 2.0F;
    rect.height = rect.width;
  } else {
    p.left = p.right = (1.0F - 1.0F / roi_aspect) / 2.0F;
    rect.width = rect.height;
  }
  return p;
}

Detection remove_letterbox(Detection d, const Padding& p) {
  // The share of the tensor that holds picture. With 0.25 at top and bottom sy is 0.5, so y = 0.25
  // maps to 0 and y = 0.75 to 1. Positions lose the padding before scaling; sizes are only scaled.
  const float sx = 1.0F - p.left - p.right;
  const float sy = 1.0F - p.top - p.bottom;
  d.xmin = (d.xmin - p.left) / sx;
  d.ymin = (d.ymin - p.top) / sy;
  d.width /= sx;
  d.height /= sy;
  for (Point2& k : d.keypoints) k = {(k.x - p.left) / sx, (k.y - p.top) / sy};
  return d;
}

NormRect detection_to_rect(const Detection& d, int image_width, int image_height) {
  const auto w = static_cast<float>(image_width);
  const auto h = static_cast<float>(image_height);
  const Point2& a = d.keypoints[model::kPalmWristKeypoint];
  const Point2& b = d.keypoints[model::kPalmMiddleKeypoint];
  // The keypoints are scaled to pixels first, since on a frame that is not square the normalised
  // axes have different units and would bend the angle.
  return {d.xmin + d.width / 2, d.ymin + d.height / 2, d.width, d.height,
          upright_rotation(a.x * w, a.y * h, b.x * w, b.y * h)};
}

NormRect transform_rect(NormRect r, int image_width, int image_height, const RectTransform& t) {
  const float scale = t.scale;
  const float shift_x = t.shift_x;
  const float shift_y = t.shift_y;
  const auto iw = static_cast<float>(image_width);
  const auto ih = static_cast<float>(image_height);
  if (r.rotation == 0.0F) {
    r.x_center += r.width * shift_x;
    r.y_center += r.height * shift_y;
  } else {
    const float c = std::cos(r.rotation);
    const float s = std::sin(r.rotation);
    // The shift is turned in pixels, where both axes share a unit, and then normalised for each
    // axis. It uses the rect's size as it came in, so it must happen before the size is changed
    // below.
    r.x_center += (iw * r.width * shift_x * c - ih * r.height * shift_y * s) / iw;
    r.y_center += (iw * r.width * shift_x * s + ih * r.height * shift_y * c) / ih;
  }
  // On a 640x480 frame a 0.2 x 0.2 rect is 128x96 pixels. The long side, 128, is used for both,
  // giving 0.2 and about 0.267 before scaling: square in pixels, though not in normalised units.
  const float long_side = std::max(r.width * iw, r.height * ih);
  r.width = long_side / iw * scale;
  r.height = long_side / ih * scale;
  return r;
}

NormRect landmarks_to_rect(const HandLandmarks& hand, int image_width, int image_height) {
  const auto iw = static_cast<float>(image_width);
  const auto ih = static_cast<float>(image_height);
  const NormalizedLandmark& wrist = hand[Landmark::kWrist];
  const NormalizedLandmark& index = hand[Landmark::kIndexMcp];
  const NormalizedLandmark& middle = hand[Landmark::kMiddleMcp];
  const NormalizedLandmark& ring = hand[Landmark::kRingMcp];
  // The rotation runs from the wrist to the mean of the middle MCP and the index/ring MCP midpoint.
  const float mx = ((index.x + ring.x) / 2.0F + middle.x) / 2.0F;
  const float my = ((index.y + ring.y) / 2.0F + middle.y) / 2.0F;
  const float rotation = upright_rotation(wrist.x * iw, wrist.y * ih, mx * iw, my * ih);
  // Undoes the hand's tilt, so that the box can be measured along the hand's own axes.
  const float reverse = normalize_radians(-rotation);

  // The running maxima start at the smallest positive float, as in the reference.
  constexpr float kLow = std::numeric_limits<float>::min();
  constexpr float kHigh = std::numeric_limits<float>::max();
  float min_x = kHigh, min_y = kHigh, max_x = kLow, max_y = kLow;
  for (const Landmark i : model::kTrackingSubset) {
    min_x = std::min(min_x, hand[i].x);
    max_x = std::max(max_x, hand[i].x);
    min_y = std::min(min_y, hand[i].y);
    max_y = std::max(max_y, hand[i].y);
  }
  // This centre of the upright box serves only as the pivot for the second pass; the centre
  // returned is worked out from the turned points.
  const float cx = (max_x + min_x) / 2.0F;
  const float cy = (max_y + min_y) / 2.0F;

  // The extremes start afresh because the second pass measures something else: pixels relative to
  // the pivot, after turning.
  min_x = min_y = kHigh;
  max_x = max_y = kLow;
  const float rc = std::cos(reverse);
  const float rs = std::sin(reverse);
  for (const Landmark i : model::kTrackingSubset) {
    const float ox = (hand[i].x - cx) * iw;
    const float oy = (hand[i].y - cy) * ih;
    const float px = ox * rc - oy * rs;
    const float py = ox * rs + oy * rc;
    min_x = std::min(min_x, px);
    max_x = std::max(max_x, px);
    min_y = std::min(min_y, py);
    max_y = std::max(max_y, py);
  }
  const float pcx = (max_x + min_x) / 2.0F;
  const float pcy = (max_y + min_y) / 2.0F;
  const float c = std::cos(rotation);
  const float s = std::sin(rotation);
  // The box's centre is turned back by the hand's rotation and moved from the pivot to the frame.
  // Width and height stay those of the turned box, which is why the rotation is returned with
  // them.
  return {(pcx * c - pcy * s + iw * cx) / iw, (pcx * s + pcy * c + ih * cy) / ih,
          (max_x - min_x) / iw, (max_y - min_y) / ih, rotation};
}

NormRect tracking_roi(const HandLandmarks& hand, int image_width, int image_height) {
  return transform_rect(landmarks_to_rect(hand, image_width, image_height), image_width,
                        image_height, model::kTrackingRoiTransform);
}

NormRect palm_roi(const Detection& palm, int image_width, int image_height) {
  return transform_rect(detection_to_rect(palm, image_width, image_height), image_width,
                        image_height, model::kPalmRoiTransform);
}

float rect_iou(const NormRect& a, const NormRect& b) {
  // Centres become corners so that box_iou can be reused; it reads neither score nor keypoints, so
  // those stay at their defaults.
  Detection da;
  da.xmin = a.x_center - a.width / 2;
  da.ymin = a.y_center - a.height / 2;
  da.width = a.width;
  da.height = a.height;
  Detection db;
  db.xmin = b.x_center - b.width / 2;
  db.ymin = b.y_center - b.height / 2;
  db.width = b.width;
  db.height = b.height;
  return box_iou(da, db);
}

std::vector<NormRect> associate_rects(const std::vector<NormRect>& first,
                                      const std::vector<NormRect>& second, float threshold) {
  std::vector<NormRect> out;
  for (const auto* list : {&first, &second}) {
    for (const NormRect& r : *list) {
      // Erasing comes before adding, so a rect is not compared with itself. With a threshold of
      // 0.5, a rect of the second list that overlaps one of the first by 0.6 takes its place; the
      // same holds within one list.
      std::erase_if(out, [&](const NormRect& kept) { return rect_iou(kept, r) > threshold; });
      out.push_back(r);
    }
  }
  return out;
}

void project_landmarks(HandLandmarks& hand, const Padding& p, const NormRect& roi) {
  const float sx = 1.0F - p.left - p.right;
  const float sy = 1.0F - p.top - p.bottom;
  const float c = std::cos(roi.rotation);
  const float s = std::sin(roi.rotation);
  for (NormalizedLandmark& l : hand.landmark) {
    // Removes the padding and puts the origin at the crop's centre, so that the rotation below
    // turns about the region's centre: the middle of the crop lands exactly on x_center, y_center.
    const float x = (l.x - p.left) / sx - 0.5F;
    const float y = (l.y - p.top) / sy - 0.5F;
    const float z = l.z / sx;
    // Turning before scaling by width and height separately is right only for a region that is
    // square in pixels, as transform_rect leaves it.
    l.x = (c * x - s * y) * roi.width + roi.x_center;
    l.y = (s * x + c * y) * roi.height + roi.y_center;
    // Depth is not rotated; it follows the horizontal scale, so it stays comparable with x.
    l.z = z * roi.width;
  }
}

}  // namespace gesture
