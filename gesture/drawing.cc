/*
 * Marks a hand on a frame by turning each landmark into a pixel, or into nothing when it lies
 * outside, and drawing bones and dots from that list. The list keeps a slot for every landmark, so
 * its positions still match the landmark indices.
 */
#include "gesture/drawing.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <vector>

namespace gesture {

namespace {

const cv::Scalar kLineColor(224, 224, 224);
const cv::Scalar kPointColor(0, 0, 255);  // red in BGR
constexpr int kLineThickness = 2;
constexpr int kPointRadius = 3;

std::optional<cv::Point> to_pixel(const NormalizedLandmark& l, int width, int height) {
  // The range test is negated so that NaN, which fails every comparison, is rejected too.
  if (!(l.x >= 0.0F && l.x <= 1.0F && l.y >= 0.0F && l.y <= 1.0F)) return std::nullopt;
  // A coordinate of exactly 1.0 is inside: at width 640 it floors to 640 and is pulled back to
  // 639.
  return cv::Point(
      std::min(static_cast<int>(std::floor(l.x * static_cast<float>(width))), width - 1),
      std::min(static_cast<int>(std::floor(l.y * static_cast<float>(height))), height - 1));
}

}  // namespace

void DrawingUtils::draw_landmarks(cv::Mat& bgr, const HandLandmarks& hand,
                                  std::span<const Connection> connections) const {
  std::vector<std::optional<cv::Point>> points;
  points.reserve(hand.landmark.size());
  for (const NormalizedLandmark& l : hand.landmark)
    points.push_back(to_pixel(l, bgr.cols, bgr.rows));
  for (const auto& [from, to] : connections) {
    const size_t a = index_of(from);
    const size_t b = index_of(to);
    if (a >= points.size() || b >= points.size() || !points[a] || !points[b]) continue;
    cv::line(bgr, *points[a], *points[b], kLineColor, kLineThickness, cv::LINE_AA);
  }
  // The dots come after the lines so that they cover the line ends.
  for (const auto& p : points) {
    if (p) cv::circle(bgr, *p, kPointRadius, kPointColor, cv::FILLED, cv::LINE_AA);
  }
}

}  // namespace gesture
