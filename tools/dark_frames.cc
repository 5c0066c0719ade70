#include "tools/dark_frames.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace dark_frames {

namespace {

constexpr double kSrgbGamma = 2.2;  // the plain power law stands in for sRGB's curve

// Mean luma of a CV_32FC3 BGR image in [0, 1], in 8-bit levels.
double mean_luma(const cv::Mat& bgr) {
  const cv::Scalar m = cv::mean(bgr);
  return 255.0 * (0.114 * m[0] + 0.587 * m[1] + 0.299 * m[2]);
}

// The linear-light factor that brings the mean luma of `v` to `target`, found by bisection on a
// copy a quarter of the size: the mean grows with the factor, and clipping at white keeps it from
// being a plain ratio.
double exposure_for_luma(const cv::Mat& v, double target) {
  cv::Mat small;
  cv::resize(v, small, cv::Size(std::max(1, v.cols / 4), std::max(1, v.rows / 4)), 0, 0,
             cv::INTER_AREA);
  const cv::Mat linear = clamped_power(small, kSrgbGamma);
  const auto luma_at = [&](double factor) {
    return mean_luma(clamped_power(cv::min(linear * factor, 1.0), 1.0 / kSrgbGamma));
  };
  double lo = 0.0;
  double hi = 1.0;
  while (luma_at(hi) < target && hi < 1e3) hi *= 2.0;
  for (int i = 0; i < 20; ++i) {
    const double mid = 0.5 * (lo + hi);
    (luma_at(mid) < target ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Standard normal noise of the frame's size: three channels apart, or one shared by all three.
cv::Mat normal_noise(cv::RNG& rng, cv::Size size, bool per_channel) {
  cv::Mat noise(size, per_channel ? CV_32FC3 : CV_32FC1);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
  if (per_channel) return noise;
  cv::Mat shared;
  cv::merge(std::vector<cv::Mat>{noise, noise, noise}, shared);
  return shared;
}

}  // namespace

cv::Mat clamped_power(const cv::Mat& x, double exponent) {
  cv::Mat out;
  cv::max(x, 0.0, out);
  cv::pow(out, exponent, out);
  return out;
}

cv::Mat darken(const cv::Mat& bgr, const Darkening& d, uint64_t seed) {
  if (bgr.type() != CV_8UC3 || bgr.empty()) {
    throw std::invalid_argument("darken: frame of type " + cv::typeToString(bgr.type()) +
                                ", expected a non-empty 8-bit 3-channel image");
  }
  cv::RNG rng(seed);
  cv::Mat v;
  bgr.convertTo(v, CV_32FC3, 1.0 / 255.0);
  switch (d.curve) {
    case Curve::kExposure:
      v = clamped_power(clamped_power(v, kSrgbGamma) * d.amount, 1.0 / kSrgbGamma);
      break;
    case Curve::kScale:
      v *= d.amount;
      break;
    case Curve::kGamma:
      v = clamped_power(v, d.amount);
      break;
    case Curve::kLuma:
      v = clamped_power(cv::min(clamped_power(v, kSrgbGamma) * exposure_for_luma(v, d.amount), 1.0),
                        1.0 / kSrgbGamma);
      break;
  }
  if (d.full_well > 0.0F) {
    // Shot noise: in linear light, a deviation of sqrt(photons) on `photons` = value * full_well.
    cv::Mat linear = clamped_power(v, kSrgbGamma);
    cv::Mat deviation;
    cv::sqrt(linear / d.full_well, deviation);
    linear += normal_noise(rng, v.size(), d.per_channel).mul(deviation);
    v = clamped_power(linear, 1.0 / kSrgbGamma);
  }
  if (d.read_noise > 0.0F) {
    v += normal_noise(rng, v.size(), d.per_channel) * (d.read_noise / 255.0);
  }
  cv::Mat out;
  v.convertTo(out, CV_8UC3, 255.0);
  if (d.jpeg_quality > 0) {
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", out, jpeg, {cv::IMWRITE_JPEG_QUALITY, d.jpeg_quality});
    out = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  }
  return out;
}

}  // namespace dark_frames
