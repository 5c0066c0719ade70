// Drawing a hand onto a frame: its 21 points and the bones between them.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <span>
#include <utility>

#include "gesture/hand_landmarks.h"

namespace gesture {

using Connection = std::pair<int, int>;

// The 21 bones of a hand: the palm's outline (wrist to thumb base, wrist to index and little bases,
// and the knuckle line) and each finger from its base to its tip.
inline constexpr std::array<Connection, 21> HAND_CONNECTIONS = {{
    {0, 1},   {1, 2},   {2, 3},   {3, 4},    // thumb
    {0, 5},   {5, 6},   {6, 7},   {7, 8},    // index
    {9, 10},  {10, 11}, {11, 12},            // middle
    {13, 14}, {14, 15}, {15, 16},            // ring
    {0, 17},  {17, 18}, {18, 19}, {19, 20},  // little
    {5, 9},   {9, 13},  {13, 17},            // knuckles
}};

class DrawingUtils {
 public:
  // Draws the connections as white lines and the points as red dots onto `bgr` (CV_8UC3) in place.
  // Points outside the frame are skipped, and so is every connection that touches one.
  void draw_landmarks(cv::Mat& bgr, const HandLandmarks& hand,
                      std::span<const Connection> connections) const;
};

}  // namespace gesture
