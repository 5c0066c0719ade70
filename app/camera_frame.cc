/*
 * Brings 8-bit gray, BGR and BGRA frames to one BGR layout and throws for anything else.
 */
#include "app/camera_frame.h"

#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

namespace app {

namespace {

std::string size_string(const cv::Mat& m) {
  // Width comes first, so 480 rows of 640 columns read 640x480; other dimension counts keep
  // storage order.
  if (m.dims == 2) return std::to_string(m.cols) + "x" + std::to_string(m.rows);
  std::string s;
  for (int i = 0; i < m.dims; ++i) s += (i > 0 ? "x" : "") + std::to_string(m.size[i]);
  return s;
}

}  // namespace

// The result refers to one of the two arguments, so it must not outlive them.
const cv::Mat& bgr_frame(const cv::Mat& frame, cv::Mat& converted) {
  if (frame.depth() == CV_8U) {
    switch (frame.channels()) {
      case 3:
        return frame;
      case 1:
        cv::cvtColor(frame, converted, cv::COLOR_GRAY2BGR);
        return converted;
      case 4:
        cv::cvtColor(frame, converted, cv::COLOR_BGRA2BGR);
        return converted;
      default:
        break;
    }
  }
  throw std::runtime_error("Unsupported camera frame: " + cv::typeToString(frame.type()) + " " +
                           size_string(frame) +
                           ", expected 8-bit gray, BGR or BGRA (CV_8UC1, CV_8UC3 or CV_8UC4)");
}

}  // namespace app
