// The hand tracker's geometry as pure functions on plain structs: SSD anchors, palm box decoding,
// weighted non-maximum suppression, letterboxing, and the regions of interest that palms and
// landmarks give. Each reproduces a MediaPipe calculator, named at its declaration; all arithmetic
// is in float, as there.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "gesture/hand_landmarks.h"
#include "gesture/model_settings.h"

namespace gesture {

struct Point2 {
  float x = 0.0F;
  float y = 0.0F;
};

struct Anchor {
  float x_center = 0.0F;
  float y_center = 0.0F;
};

// A palm: an axis-aligned box and 7 keypoints, all normalised to the space they were decoded in.
struct Detection {
  float score = 0.0F;
  float xmin = 0.0F, ymin = 0.0F, width = 0.0F, height = 0.0F;
  std::array<Point2, model::kPalmNumKeypoints> keypoints{};
};

// NormalizedRect: centre and size normalised by the frame's width and height separately; rotation
// in radians, clockwise in image coordinates (y down).
struct NormRect {
  float x_center = 0.0F, y_center = 0.0F, width = 0.0F, height = 0.0F, rotation = 0.0F;
};

// Letterbox padding as fractions of the tensor: left, top, right, bottom.
struct Padding {
  float left = 0.0F, top = 0.0F, right = 0.0F, bottom = 0.0F;
};

// A rotated rectangle in image pixels, the region a crop samples.
struct PixelRect {
  float x_center = 0.0F, y_center = 0.0F, width = 0.0F, height = 0.0F, rotation = 0.0F;
};

// Wraps an angle into [-pi, pi) (DetectionsToRectsCalculator NormalizeRadians).
float normalize_radians(float angle);

// The palm model's 2016 anchors (SsdAnchorsCalculator with the palm graph's options).
std::vector<Anchor> palm_anchors();

// Decodes the raw boxes [2016 x 18] and logits [2016] into detections whose score (sigmoid of the
// logit clipped to +-100) is at least `min_score`, normalised to the 192x192 input
// (TensorsToDetectionsCalculator: reverse_output_order, scale 192, sigmoid_score,
// score_clipping_thresh). Throws std::invalid_argument unless there are 18 box values and one
// logit per anchor.
std::vector<Detection> decode_palms(std::span<const float> boxes, std::span<const float> logits,
                                    std::span<const Anchor> anchors, float min_score);

// Intersection over union of two axis-aligned boxes; 0 when they do not overlap.
float box_iou(const Detection& a, const Detection& b);

// Weighted NMS (NonMaxSuppressionCalculator, WEIGHTED, IoU > threshold suppresses): each output is
// the score-weighted mean of the leader and the boxes it suppresses, with the leader's score;
// highest first.
std::vector<Detection> weighted_nms(std::vector<Detection> detections, float iou_threshold);

// The padding that fits a width x height region into a square tensor with its aspect kept
// (image_to_tensor_utils PadRoi). Returns the padding and grows `rect` to the padded square.
// Throws std::invalid_argument unless the region's width and height are positive.
Padding pad_to_square(PixelRect& rect);

// Maps a detection from the letterboxed tensor back to the frame
// (DetectionLetterboxRemovalCalculator).
Detection remove_letterbox(Detection d, const Padding& padding);

// The palm's box as a rect, rotated so that the wrist -> middle MCP direction points up
// (DetectionsToRectsCalculator, rotation_vector_target_angle_degrees 90).
NormRect detection_to_rect(const Detection& d, int image_width, int image_height);

// RectTransformationCalculator: shift along the rect's own rotated axes, make it square in pixels
// (square_long), then scale.
NormRect transform_rect(NormRect rect, int image_width, int image_height,
                        const RectTransform& transform);

// The hand's palm-and-joints box from 21 landmarks (HandLandmarksToRectCalculator on the 12-point
// subset).
NormRect landmarks_to_rect(const HandLandmarks& hand, int image_width, int image_height);

// The next frame's ROI from this frame's landmarks (hand_landmark_landmarks_to_roi: scale 2, shift
// -0.1).
NormRect tracking_roi(const HandLandmarks& hand, int image_width, int image_height);

// The hand ROI for a palm detection already in frame coordinates (palm_detection_detection_to_roi).
NormRect palm_roi(const Detection& palm, int image_width, int image_height);

// Axis-aligned IoU of two rects in normalised units, rotation ignored
// (AssociationNormRectCalculator).
float rect_iou(const NormRect& a, const NormRect& b);

// Merges rect lists in order; a later rect replaces every earlier one it overlaps with IoU >
// threshold.
std::vector<NormRect> associate_rects(const std::vector<NormRect>& first,
                                      const std::vector<NormRect>& second, float threshold);

// Maps landmarks from crop-normalised coordinates to the frame (LandmarkLetterboxRemovalCalculator,
// then LandmarkProjectionCalculator with the ROI's rotation).
void project_landmarks(HandLandmarks& hand, const Padding& padding, const NormRect& roi);

}  // namespace gesture
