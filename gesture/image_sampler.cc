#include "gesture/image_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "gesture/pixel_load.h"

namespace gesture {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GD_SAMPLER_AVX2 1
// Four bytes from a and four from b as eight floats.
__attribute__((target("avx2"))) inline __m256 load_two(const uint8_t* a, const uint8_t* b) {
  int32_t ia = 0;
  int32_t ib = 0;
  std::memcpy(&ia, a, sizeof ia);
  std::memcpy(&ib, b, sizeof ib);
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_unpacklo_epi32(_mm_cvtsi32_si128(ia), _mm_cvtsi32_si128(ib))));
}

// The fast path of a row's samples from `first` to `end` (all inside the frame), four at a time on
// a processor with AVX2, into `out` (sample `first`'s place): each lane does the double and float
// operations of the two-at-a-time loop in sample_crop (no fused multiply-add), so the results are
// identical. Two samples share a vector, three channels and the next pixel's first (unused) each.
// Returns the sample it stopped before.
__attribute__((target("avx2"))) int sample_row_avx2(const uint8_t* base, size_t step, double row_x,
                                                    double row_y, double ux, double uy, int first,
                                                    int end, float* out) {
  const __m256d vux = _mm256_set1_pd(ux);
  const __m256d vuy = _mm256_set1_pd(uy);
  const __m256d vrow_x = _mm256_set1_pd(row_x);
  const __m256d vrow_y = _mm256_set1_pd(row_y);
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256 scale = _mm256_set1_ps(1.0F / 255.0F);
  // Each pair's six values to the front of its vector.
  const __m256i packed = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  __m256d vu = _mm256_setr_pd(first, first + 1.0, first + 2.0, first + 3.0);
  alignas(16) int ix[4];
  alignas(16) int iy[4];
  int u = first;
  for (; u + 4 <= end; u += 4, out += 12, vu = _mm256_add_pd(vu, four)) {
    const __m256d x = _mm256_add_pd(vrow_x, _mm256_mul_pd(vu, vux));
    const __m256d y = _mm256_add_pd(vrow_y, _mm256_mul_pd(vu, vuy));
    const __m128i x_floor = _mm256_cvttpd_epi32(x);
    const __m128i y_floor = _mm256_cvttpd_epi32(y);
    _mm_store_si128(reinterpret_cast<__m128i*>(ix), x_floor);
    _mm_store_si128(reinterpret_cast<__m128i*>(iy), y_floor);
    const __m256 wx =
        _mm256_castps128_ps256(_mm256_cvtpd_ps(_mm256_sub_pd(x, _mm256_cvtepi32_pd(x_floor))));
    const __m256 wy =
        _mm256_castps128_ps256(_mm256_cvtpd_ps(_mm256_sub_pd(y, _mm256_cvtepi32_pd(y_floor))));
    __m256 pair[2];
    for (int k = 0; k < 2; ++k) {
      const int a = 2 * k;
      const int b = 2 * k + 1;
      const uint8_t* pa = base + static_cast<size_t>(iy[a]) * step + 3 * static_cast<size_t>(ix[a]);
      const uint8_t* pb = base + static_cast<size_t>(iy[b]) * step + 3 * static_cast<size_t>(ix[b]);
      const __m256 q00 = load_two(pa, pb);
      const __m256 q01 = load_two(pa + 3, pb + 3);
      const __m256 q10 = load_two(pa + step, pb + step);
      const __m256 q11 = load_two(pa + step + 3, pb + step + 3);
      const __m256i spread = _mm256_setr_epi32(a, a, a, a, b, b, b, b);
      const __m256 vwx = _mm256_permutevar8x32_ps(wx, spread);
      const __m256 vwy = _mm256_permutevar8x32_ps(wy, spread);
      const __m256 top = _mm256_add_ps(q00, _mm256_mul_ps(vwx, _mm256_sub_ps(q01, q00)));
      const __m256 bottom = _mm256_add_ps(q10, _mm256_mul_ps(vwx, _mm256_sub_ps(q11, q10)));
      const __m256 r =
          _mm256_mul_ps(_mm256_add_ps(top, _mm256_mul_ps(vwy, _mm256_sub_ps(bottom, top))), scale);
      pair[k] = _mm256_permutevar8x32_ps(r, packed);
    }
    // Twelve floats in a row: samples 0 and 1 from the first vector, 2 and 3 from the second.
    const __m128 first_low = _mm256_castps256_ps128(pair[0]);
    const __m128 first_high = _mm256_extractf128_ps(pair[0], 1);
    const __m128 second_low = _mm256_castps256_ps128(pair[1]);
    const __m128 second_high = _mm256_extractf128_ps(pair[1], 1);
    _mm_storeu_ps(out, first_low);
    _mm_storeu_ps(out + 4, _mm_shuffle_ps(first_high, second_low, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm_storeu_ps(out + 8, _mm_shuffle_ps(second_low, second_high, _MM_SHUFFLE(1, 0, 3, 2)));
  }
  return u;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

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

  // Bilinear blend of the 2x2 pixels from p00 (top left), p01 (right of it), p10 (below it), p11.
  const auto blend = [](const uint8_t* p00, const uint8_t* p01, const uint8_t* p10,
                        const uint8_t* p11, float wx, float wy, float* px) {
    for (int ch = 0; ch < 3; ++ch) {
      const float top = static_cast<float>(p00[ch]) + wx * static_cast<float>(p01[ch] - p00[ch]);
      const float bottom = static_cast<float>(p10[ch]) + wx * static_cast<float>(p11[ch] - p10[ch]);
      px[ch] = (top + wy * (bottom - top)) * kScale;
    }
  };
  // The same blend on all three channels at once. Each lane does the scalar blend's float
  // operations in the same order, so the results are identical; it reads one byte past p01 and p11
  // (the next pixel's first channel), which the caller keeps inside the frame.
  const auto blend_wide = [](const uint8_t* p00, const uint8_t* p10, float wx, float wy,
                             float* px) {
#if CV_SIMD128
    const cv::v_float32x4 q00 = load_pixel(p00), q01 = load_pixel(p00 + 3);
    const cv::v_float32x4 q10 = load_pixel(p10), q11 = load_pixel(p10 + 3);
    const cv::v_float32x4 vwx = cv::v_setall_f32(wx);
    const cv::v_float32x4 top = q00 + vwx * (q01 - q00);
    const cv::v_float32x4 bottom = q10 + vwx * (q11 - q10);
    const cv::v_float32x4 r =
        (top + cv::v_setall_f32(wy) * (bottom - top)) * cv::v_setall_f32(kScale);
    cv::v_store_low(px, r);
    px[2] = cv::v_extract_n<2>(r);
#else
    blend(p00, p00 + 3, p10, p10 + 3, wx, wy, px);
#endif
  };
  // Samples whose 2x2 neighbourhood and the pixel right of it lie inside the frame take the fast
  // path: no border, no clamping, and truncation is the floor.
  const double fast_x_end = w - 2;
  const double fast_y_end = h - 1;
  const auto inside = [&](double x, double y) {
    return x >= 0.0 && y >= 0.0 && x < fast_x_end && y < fast_y_end;
  };

  // One sample by the plain path, which handles the frame's edges and beyond.
  const auto sample_one = [&](double x, double y, float* px) {
    if (inside(x, y)) {
      const int ix = static_cast<int>(x);
      const int iy = static_cast<int>(y);
      const uint8_t* p00 = base + static_cast<size_t>(iy) * step + 3 * static_cast<size_t>(ix);
      blend_wide(p00, p00 + step, static_cast<float>(x - ix), static_cast<float>(y - iy), px);
      return;
    }
    // Outside the frame (position x + 0.5 not in [0, W]) the zero border gives black.
    if (zero && (x < -0.5 || x > w - 0.5 || y < -0.5 || y > h - 0.5)) {
      px[0] = px[1] = px[2] = 0.0F;
      return;
    }
    // Beyond one pixel past the edge every index clamps alike; this also keeps NaN and huge
    // values out of the integer conversion.
    if (!(x > -1.0)) x = -1.0;
    if (!(x < w)) x = w;
    if (!(y > -1.0)) y = -1.0;
    if (!(y < h)) y = h;
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const int ix = static_cast<int>(fx);
    const int iy = static_cast<int>(fy);
    const auto xa = static_cast<size_t>(std::clamp(ix, 0, w - 1));
    const auto xb = static_cast<size_t>(std::clamp(ix + 1, 0, w - 1));
    const uint8_t* ra = base + static_cast<size_t>(std::clamp(iy, 0, h - 1)) * step;
    const uint8_t* rb = base + static_cast<size_t>(std::clamp(iy + 1, 0, h - 1)) * step;
    blend(ra + 3 * xa, ra + 3 * xb, rb + 3 * xa, rb + 3 * xb, static_cast<float>(x - fx),
          static_cast<float>(y - fy), px);
  };

  for (int v = 0; v < size; ++v) {
    const double row_x = x0 + v * vx;
    const double row_y = y0 + v * vy;
    float* const row = out + 3 * static_cast<size_t>(v) * static_cast<size_t>(size);
    const auto pixel = [row](int u) { return row + 3 * static_cast<size_t>(u); };
    const auto inside_at = [&](int u) { return inside(row_x + u * ux, row_y + u * uy); };
    int u = 0;
    // The positions move monotonically along a row, so the samples that take the fast path are one
    // run: the plain path up to its start, the fast path through it, the plain path after it.
    for (; u < size && !inside_at(u); ++u) sample_one(row_x + u * ux, row_y + u * uy, pixel(u));
    int end = size;
    if (u < size && !inside_at(size - 1)) {
      // The first sample past the run, between u (inside) and size - 1 (not).
      int in = u;
      int out_of = size - 1;
      while (out_of - in > 1) {
        const int mid = in + (out_of - in) / 2;
        (inside_at(mid) ? in : out_of) = mid;
      }
      end = out_of;
    }
#if CV_SIMD128_64F
    // Four samples at a time with AVX2 (sample_row_avx2), then two at a time, get their positions
    // and weights with the same double operations as the plain path, in vector registers.
#ifdef GD_SAMPLER_AVX2
    if (kHaveAvx2) u = sample_row_avx2(base, step, row_x, row_y, ux, uy, u, end, pixel(u));
#endif
    {
      const cv::v_float64x2 vux = cv::v_setall_f64(ux);
      const cv::v_float64x2 vuy = cv::v_setall_f64(uy);
      const cv::v_float64x2 vrow_x = cv::v_setall_f64(row_x);
      const cv::v_float64x2 vrow_y = cv::v_setall_f64(row_y);
      const cv::v_float64x2 two = cv::v_setall_f64(2.0);
      cv::v_float64x2 vu(u, u + 1.0);
      alignas(16) int ix[4];
      alignas(16) int iy[4];
      alignas(16) float wx[4];
      alignas(16) float wy[4];
      for (; u + 2 <= end; u += 2, vu += two) {
        const cv::v_float64x2 x = vrow_x + vu * vux;
        const cv::v_float64x2 y = vrow_y + vu * vuy;
        const cv::v_int32x4 x_floor = cv::v_trunc(x);
        const cv::v_int32x4 y_floor = cv::v_trunc(y);
        cv::v_store_aligned(ix, x_floor);
        cv::v_store_aligned(iy, y_floor);
        cv::v_store_aligned(wx, cv::v_cvt_f32(x - cv::v_cvt_f64(x_floor)));
        cv::v_store_aligned(wy, cv::v_cvt_f32(y - cv::v_cvt_f64(y_floor)));
        for (int k = 0; k < 2; ++k) {
          const uint8_t* p00 =
              base + static_cast<size_t>(iy[k]) * step + 3 * static_cast<size_t>(ix[k]);
          blend_wide(p00, p00 + step, wx[k], wy[k], pixel(u + k));
        }
      }
    }
#endif
    for (; u < size; ++u) sample_one(row_x + u * ux, row_y + u * uy, pixel(u));
  }
}

void apply_input_filter(const InputFilter& filter, float* buffer, int size, const PixelRect& roi,
                        const cv::Rect& area) {
  cv::Mat input(size, size, CV_32FC3, buffer);
  filter(input, roi, area);
  if (input.data != reinterpret_cast<uchar*>(buffer) || input.rows != size || input.cols != size ||
      input.type() != CV_32FC3 || !input.isContinuous()) {
    throw std::logic_error(
        "input filter: left the model's input as a " + std::to_string(input.cols) + "x" +
        std::to_string(input.rows) + " " + cv::typeToString(input.type()) +
        (input.data != reinterpret_cast<uchar*>(buffer) ? " on other memory" : "") +
        ", expected the " + std::to_string(size) + "x" + std::to_string(size) +
        " CV_32FC3 image it was given, changed in place");
  }
}

}  // namespace gesture
