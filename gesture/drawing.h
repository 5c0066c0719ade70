// Drawing a hand onto a frame: its 21 points and the bones between them.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <span>
#include <utility>

#include "gesture/hand_landmarks.h"

namespace gesture {

using Connection = std::pair<Landmark, Landmark>;

// The 21 bones of a hand: the palm's outline (wrist to thumb base, wrist to index and little bases,
// and the knuckle line) and each finger from its base to its tip.
inline constexpr std::array<Connection, 21> HAND_CONNECTIONS = {{
    {Landmark::kWrist, Landmark::kThumbCmc},      {Landmark::kThumbCmc, Landmark::kThumbMcp},
    {Landmark::kThumbMcp, Landmark::kThumbIp},    {Landmark::kThumbIp, Landmark::kThumbTip},
    {Landmark::kWrist, Landmark::kIndexMcp},      {Landmark::kIndexMcp, Landmark::kIndexPip},
    {Landmark::kIndexPip, Landmark::kIndexDip},   {Landmark::kIndexDip, Landmark::kIndexTip},
    {Landmark::kMiddleMcp, Landmark::kMiddlePip}, {Landmark::kMiddlePip, Landmark::kMiddleDip},
    {Landmark::kMiddleDip, Landmark::kMiddleTip}, {Landmark::kRingMcp, Landmark::kRingPip},
    {Landmark::kRingPip, Landmark::kRingDip},     {Landmark::kRingDip, Landmark::kRingTip},
    {Landmark::kWrist, Landmark::kLittleMcp},     {Landmark::kLittleMcp, Landmark::kLittlePip},
    {Landmark::kLittlePip, Landmark::kLittleDip}, {Landmark::kLittleDip, Landmark::kLittleTip},
    {Landmark::kIndexMcp, Landmark::kMiddleMcp},  // the knuckle line
    {Landmark::kMiddleMcp, Landmark::kRingMcp},   {Landmark::kRingMcp, Landmark::kLittleMcp},
}};

class DrawingUtils {
 public:
  // Draws the connections as white lines and the points as red dots onto `bgr` (CV_8UC3) in place.
  // Points outside the frame are skipped, and so is every connection that touches one.
  void draw_landmarks(cv::Mat& bgr, const HandLandmarks& hand,
                      std::span<const Connection> connections) const;
};

}  // namespace gesture
