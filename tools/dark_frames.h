// Dark, noisy copies of bright frames, as a webcam in a dim room delivers them: less light (the
// exposure, the brightness or the tone curve cut), the sensor's noise (shot noise that grows with
// the light, read noise on top, the same on all three channels or apart) and the camera's JPEG.
// Every copy is made from a seed, so the tests and benchmarks that use them see the same frames on
// every run and machine.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string_view>

namespace dark_frames {

enum class Curve {
  kExposure,  // linear light times `amount`: a shorter exposure or a dimmer room
  kScale,     // 8-bit values times `amount`: the brightness turned down
  kGamma,     // 8-bit values to the power `amount` (over 1 darkens the shadows most)
  kLuma,      // linear light scaled so that the frame's mean luma comes to `amount` (8-bit levels):
              // a camera's exposure control settling on a dark picture
};

struct Darkening {
  std::string_view name;
  Curve curve = Curve::kScale;
  float amount = 1.0F;
  float full_well = 0.0F;   // shot noise: photons at full white (fewer: noisier); 0 for none
  float read_noise = 0.0F;  // Gaussian noise after the curve, in 8-bit levels
  bool per_channel = true;  // noise drawn apart for each channel, else once per pixel
  int jpeg_quality = 0;     // 1 to 100: the camera's JPEG; 0 for none
};

// The darkenings the tests and benchmarks use: the exposure cut to a third and to a quarter, the
// brightness down 35% and by half, a tone curve that sinks the shadows, and a camera at high gain
// (a mean luma of 35 to 45 under heavy noise of 8 to 12 levels on each channel), each with its own
// noise and JPEG quality.
inline constexpr std::array<Darkening, 9> kDarkenings = {{
    {"brightness/3, shot+read noise, JPEG 60", Curve::kScale, 1.0F / 3, 200, 4, true, 60},
    {"exposure/3, shot+read noise, JPEG 60", Curve::kExposure, 1.0F / 3, 200, 3, true, 60},
    {"brightness -35%, luma noise 10, JPEG 50", Curve::kScale, 0.65F, 0, 10, false, 50},
    {"gamma 2.2, channel noise 6, JPEG 70", Curve::kGamma, 2.2F, 0, 6, true, 70},
    {"exposure/4, shot+read noise, JPEG 75", Curve::kExposure, 0.25F, 100, 4, true, 75},
    {"brightness/2, luma shot noise, JPEG 65", Curve::kScale, 0.5F, 300, 0, false, 65},
    {"luma 35, heavy noise 12, JPEG 70", Curve::kLuma, 35.0F, 0, 12, true, 70},
    {"luma 40, heavy noise 10, JPEG 70", Curve::kLuma, 40.0F, 0, 10, true, 70},
    {"luma 45, heavy noise 8, JPEG 70", Curve::kLuma, 45.0F, 0, 8, true, 70},
}};

// The darkening that stands for a camera at high gain in the benchmarks: a mean luma of 40 under
// noise of 10 levels.
inline constexpr size_t kHeavyNoise = 7;

// A dark copy of an 8-bit BGR frame, the same for the same seed.
cv::Mat darken(const cv::Mat& bgr, const Darkening& darkening, uint64_t seed);

// x^exponent elementwise, negatives taken as 0 (noise can push a value below 0), as a new matrix:
// `x`, and whatever shares its pixels, is left as it was.
cv::Mat clamped_power(const cv::Mat& x, double exponent);

}  // namespace dark_frames
