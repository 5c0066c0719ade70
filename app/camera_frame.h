// The frames the loop works on: 8-bit BGR, whatever 8-bit layout the camera delivers.
#pragma once

#include <opencv2/core.hpp>

namespace app {

// `frame` as 8-bit 3-channel BGR: the frame itself (no copy) when it is one already; gray (1
// channel) and BGRA (4 channels) converted into `converted`, whose buffer is reused from call to
// call, and that returned. Any other frame, not 8-bit or with 2 or more than 4 channels, throws
// std::runtime_error with one line naming its type and size and what was expected.
const cv::Mat& bgr_frame(const cv::Mat& frame, cv::Mat& converted);

}  // namespace app
