// Constants that come from the hand models and the reference hand-tracking graphs, in one place.
// Sources: mediapipe/modules/palm_detection/palm_detection_cpu.pbtxt (palm input, anchors,
// decoding), mediapipe/modules/hand_landmark/palm_detection_detection_to_roi.pbtxt (palm -> hand
// ROI), mediapipe/modules/hand_landmark/hand_landmark_cpu.pbtxt (landmark input and decoding) and
// mediapipe/modules/hand_landmark/hand_landmark_landmarks_to_roi.pbtxt (tracking ROI).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "inference/tflite_model.h"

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
inline constexpr float kPalmRoiScale = 2.6F;
inline constexpr float kPalmRoiShiftY = -0.5F;

// Hand landmark model: 224x224 RGB in [0, 1]; 21 landmarks of (x, y, z) in crop pixels, a presence
// probability, a handedness probability and world landmarks.
inline constexpr int kLandmarkInputSize = 224;
inline constexpr int kNumLandmarks = 21;
inline constexpr float kLandmarkZNormalization = 0.4F;  // TensorsToLandmarks normalize_z
// RectTransformation for landmarks -> next frame's ROI.
inline constexpr float kTrackingRoiScale = 2.0F;
inline constexpr float kTrackingRoiShiftY = -0.1F;
// The landmarks that bound the tracking ROI: wrist, thumb CMC/MCP/IP, and the MCP and PIP of each
// finger.
inline constexpr std::array<int, 12> kTrackingSubset = {0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18};
// Landmarks that set the tracking ROI's rotation: wrist, and the index, middle and ring MCPs.
inline constexpr int kWrist = 0, kIndexMcp = 5, kMiddleMcp = 9, kRingMcp = 13;

// AssociationNormRectCalculator min_similarity_threshold.
inline constexpr float kAssociationThreshold = 0.5F;

inline const std::vector<std::vector<int32_t>> kPalmInputShapes = {
    {1, kPalmInputSize, kPalmInputSize, 3}};
inline const std::vector<std::vector<int32_t>> kPalmOutputShapes = {
    {1, kPalmNumBoxes, kPalmNumCoords}, {1, kPalmNumBoxes, 1}};
inline const std::vector<std::vector<int32_t>> kLandmarkInputShapes = {
    {1, kLandmarkInputSize, kLandmarkInputSize, 3}};
inline const std::vector<std::vector<int32_t>> kLandmarkOutputShapes = {
    {1, kNumLandmarks * 3}, {1, 1}, {1, 1}, {1, kNumLandmarks * 3}};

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
