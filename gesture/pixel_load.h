// Loading one 8-bit RGB pixel into a vector of four floats, for the samplers and reducers that
// work on a pixel's three channels at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>

namespace gesture {

#if CV_SIMD128
// The four bytes from `p` (a pixel's three channels and the next byte, which the caller keeps
// inside the image) as four floats. OpenCV's loader reads them as one int, so they are copied to
// an aligned place first: `p` has no alignment (the copy compiles to the same single load).
inline cv::v_float32x4 load_pixel(const uint8_t* p) {
  alignas(4) uint8_t bytes[4];
  std::memcpy(bytes, p, sizeof bytes);
  return cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_load_expand_q(bytes)));
}
#endif

}  // namespace gesture
