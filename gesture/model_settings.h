// Constants that come from the hand models and the reference hand-tracking graphs, in one place.
// Sources: mediapipe/modules/palm_detection/palm_detection_cpu.pbtxt (palm input, anchors,
// decoding), mediapipe/modules/hand_landmark/palm_detection_detection_to_roi.pbtxt (palm -> hand
// ROI), mediapipe/modules/hand_landmark/hand_landmark_cpu.pbtxt (landmark input and decoding) and
// mediapipe/modules/hand_landmark/hand_landmark_landmarks_to_roi.pbtxt (tracking ROI).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gesture/hand_landmarks.h"
#include "inference/tflite_model.h"

namespace gesture {

// RectTransformationCalculator's options: shift along the rect's own rotated axes, as fractions of
// its width and height, then scale its square (long-side) form.
struct RectTransform {
  float scale = 1.0F;
  float shift_x = 0.0F;
  float shift_y = 0.0F;
};

}  // namespace gesture

namespace gesture::model {

inline constexpr const char* kPalmModelFile = "palm_detection_full.tflite";
inline constexpr const char* kLandmarkModelFile = "hand_landmark_full.tflite";

// Palm detector: 192x192 RGB in [0, 1], 2016 SSD boxes of 18 values (box + 7 keypoints) and one
// logit.
inline constexpr int kPalmInputSize = 192;
inline constexpr int kPalmNumBoxes = 2016;
inline constexpr int kPalmNumCoords = 18;
inline constexpr int kPalmNumKeypoints = 7;
inline constexpr int kPalmKeypointOffset = 4;
inline constexpr float kPalmCoordScale = 192.0F;  // x_scale = y_scale = w_scale = h_scale
inline constexpr float kPalmScoreClip = 100.0F;   // score_clipping_thresh
inline constexpr float kPalmNmsThreshold = 0.3F;  // min_suppression_threshold, IoU, weighted
// SsdAnchorsCalculator options: 4 layers, strides 8,16,16,16, offsets 0.5, one aspect ratio plus
// the interpolated anchor, fixed anchor size.
inline constexpr std::array<int, 4> kAnchorStrides = {8, 16, 16, 16};
inline constexpr int kAnchorsPerLayer = 2;
inline constexpr float kAnchorOffset = 0.5F;
// Palm keypoints that set the hand's rotation: 0 is the wrist centre, 2 the middle finger's MCP.
inline constexpr int kPalmWristKeypoint = 0;
inline constexpr int kPalmMiddleKeypoint = 2;
// RectTransformation for palm -> hand ROI.
inline constexpr RectTransform kPalmRoiTransform{.scale = 2.6F, .shift_x = 0.0F, .shift_y = -0.5F};
// The palm model's outputs, in the order of its subgraph outputs.
inline constexpr size_t kPalmBoxesOutput = 0;   // [1, 2016, 18]: box and keypoints per anchor
inline constexpr size_t kPalmScoresOutput = 1;  // [1, 2016, 1]: one logit per anchor

// Hand landmark model: 224x224 RGB in [0, 1]; 21 landmarks of (x, y, z) in crop pixels, a presence
// probability, a handedness probability and world landmarks.
inline constexpr int kLandmarkInputSize = 224;
inline constexpr float kLandmarkZNormalization = 0.4F;  // TensorsToLandmarks normalize_z
// The landmark model's outputs, in the order of its subgraph outputs.
inline constexpr size_t kLandmarksOutput = 0;       // [1, 63]: x, y, z per landmark, crop pixels
inline constexpr size_t kPresenceOutput = 1;        // [1, 1]: probability that a hand is there
inline constexpr size_t kHandednessOutput = 2;      // [1, 1]: probability of a left hand (mirrored)
inline constexpr size_t kWorldLandmarksOutput = 3;  // [1, 63]: metric landmarks, unused
// RectTransformation for landmarks -> next frame's ROI.
inline constexpr RectTransform kTrackingRoiTransform{
    .scale = 2.0F, .shift_x = 0.0F, .shift_y = -0.1F};
// The landmarks that bound the tracking ROI: wrist, thumb CMC/MCP/IP, and the MCP and PIP of each
// finger (HandLandmarksToRectCalculator's partial landmark set).
inline constexpr std::array<Landmark, 12> kTrackingSubset = {
    Landmark::kWrist,    Landmark::kThumbCmc, Landmark::kThumbMcp,  Landmark::kThumbIp,
    Landmark::kIndexMcp, Landmark::kIndexPip, Landmark::kMiddleMcp, Landmark::kMiddlePip,
    Landmark::kRingMcp,  Landmark::kRingPip,  Landmark::kLittleMcp, Landmark::kLittlePip};

// AssociationNormRectCalculator min_similarity_threshold.
inline constexpr float kAssociationThreshold = 0.5F;

inline const std::vector<std::vector<int32_t>> kPalmInputShapes = {
    {1, kPalmInputSize, kPalmInputSize, 3}};
inline const std::vector<std::vector<int32_t>> kPalmOutputShapes = {
    {1, kPalmNumBoxes, kPalmNumCoords}, {1, kPalmNumBoxes, 1}};
inline const std::vector<std::vector<int32_t>> kLandmarkInputShapes = {
    {1, kLandmarkInputSize, kLandmarkInputSize, 3}};
inline const std::vector<std::vector<int32_t>> kLandmarkOutputShapes = {
    {1, static_cast<int32_t>(kNumLandmarks) * 3},
    {1, 1},
    {1, 1},
    {1, static_cast<int32_t>(kNumLandmarks) * 3}};

// Operator counts of the published models (DEQUANTIZE included). The lite models take and give the
// same shapes as the full ones, so their counts are what tells them apart.
inline constexpr size_t kPalmOperators = 272;
inline constexpr size_t kPalmLiteOperators = 232;
inline constexpr size_t kLandmarkOperators = 165;
inline constexpr size_t kLandmarkLiteOperators = 167;

inline const inference::ModelSignature kPalmSignature{
    kPalmInputShapes,
    kPalmOutputShapes,
    kPalmOperators,
    {{kPalmLiteOperators, "palm_detection_lite"}}};
inline const inference::ModelSignature kLandmarkSignature{
    kLandmarkInputShapes,
    kLandmarkOutputShapes,
    kLandmarkOperators,
    {{kLandmarkLiteOperators, "hand_landmark_lite"}}};

}  // namespace gesture::model
