#include "gesture/image_sampler.h"

#include <algorithm>
#include <cmath>

namespace gesture {

void sample_crop(const cv::Mat& rgb, const PixelRect& roi, int size, CropBorder border,
                 float* out) {
  CV_Assert(rgb.type() == CV_8UC3 && size > 0);
  const int w = rgb.cols;
  const int h = rgb.rows;
  const double c = std::cos(static_cast<double>(roi.rotation));
  const double s = std::sin(static_cast<double>(roi.rotation));
  const double n = size;
  // The affine map from tensor pixel to frame point, evaluated directly per pixel (no
  // accumulation).
  const double ux = c * roi.width / n;
  const double uy = s * roi.width / n;
  const double vx = -s * roi.height / n;
  const double vy = c * roi.height / n;
  const double start = 0.5 / n - 0.5;
  // The frame point of pixel (0, 0), shifted by -0.5 so that bilinear weights come straight from
  // it.
  const double x0 = roi.x_center + c * start * roi.width - s * start * roi.height - 0.5;
  const double y0 = roi.y_center + s * start * roi.width + c * start * roi.height - 0.5;
  const bool zero = border == CropBorder::kZero;
  constexpr float kScale = 1.0F / 255.0F;
  const size_t step = rgb.step[0];
  const uint8_t* base = rgb.data;

  for (int v = 0; v < size; ++v) {
    const double row_x = x0 + v * vx;
    const double row_y = y0 + v * vy;
    for (int u = 0; u < size; ++u, out += 3) {
      double x = row_x + u * ux;
      double y = row_y + u * uy;
      // Outside the frame (position x + 0.5 not in [0, W]) the zero border gives black.
      if (zero && (x < -0.5 || x > w - 0.5 || y < -0.5 || y > h - 0.5)) {
        out[0] = out[1] = out[2] = 0.0F;
        continue;
      }
      // Beyond one pixel past the edge every index clamps alike; this also keeps NaN and huge
      // values out of the integer conversion.
      if (!(x > -1.0)) x = -1.0;
      if (!(x < w)) x = w;
      if (!(y > -1.0)) y = -1.0;
      if (!(y < h)) y = h;
      const double fx = std::floor(x);
      const double fy = std::floor(y);
      const auto wx = static_cast<float>(x - fx);
      const auto wy = static_cast<float>(y - fy);
      const int ix = static_cast<int>(fx);
      const int iy = static_cast<int>(fy);
      const auto xa = static_cast<size_t>(std::clamp(ix, 0, w - 1));
      const auto xb = static_cast<size_t>(std::clamp(ix + 1, 0, w - 1));
      const uint8_t* ra = base + static_cast<size_t>(std::clamp(iy, 0, h - 1)) * step;
      const uint8_t* rb = base + static_cast<size_t>(std::clamp(iy + 1, 0, h - 1)) * step;
      const uint8_t* p00 = ra + 3 * xa;
      const uint8_t* p01 = ra + 3 * xb;
      const uint8_t* p10 = rb + 3 * xa;
      const uint8_t* p11 = rb + 3 * xb;
      for (int ch = 0; ch < 3; ++ch) {
        const float top = static_cast<float>(p00[ch]) + wx * static_cast<float>(p01[ch] - p00[ch]);
        const float bottom =
            static_cast<float>(p10[ch]) + wx * static_cast<float>(p11[ch] - p10[ch]);
        out[ch] = (top + wy * (bottom - top)) * kScale;
      }
    }
  }
}

}  // namespace gesture
