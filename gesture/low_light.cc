#include "gesture/low_light.h"

#include <algorithm>
#include <iterator>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace gesture::low_light {

namespace {

constexpr int kNoiseBlock = 16;
// Blocks whose mean luma lies outside this range are clipped black or white, so noiseless.
constexpr double kMinBlockLuma = 6.0;
constexpr double kMaxBlockLuma = 249.0;
constexpr float kMinNoise = 0.5F;  // levels: the blend's floor, for frames that measure cleaner
constexpr double kDiffSmoothing = 1.5;  // pixels: the blend's difference is smoothed this much

// Mean luma of a CV_32FC3 RGB region.
float mean_luma(const cv::Mat& region) {
  const cv::Scalar m = cv::mean(region);
  return static_cast<float>(0.299 * m[0] + 0.587 * m[1] + 0.114 * m[2]);
}

}  // namespace

bool measurable(const cv::Mat& rgb) {
  return rgb.type() == CV_8UC3 && rgb.cols >= kMinMeasuredSize && rgb.rows >= kMinMeasuredSize;
}

FrameLight measure_light(const cv::Mat& rgb) {
  if (!measurable(rgb)) {
    throw std::invalid_argument("measure_light: frame of type " + cv::typeToString(rgb.type()) +
                                " and size " + std::to_string(rgb.cols) + "x" +
                                std::to_string(rgb.rows) +
                                ", expected 8-bit 3-channel RGB of 4x4 or more");
  }
  cv::Mat half;
  cv::resize(rgb, half, cv::Size(rgb.cols / 2, rgb.rows / 2), 0, 0, cv::INTER_AREA);
  cv::Mat gray;
  cv::cvtColor(half, gray, cv::COLOR_RGB2GRAY);
  // The mean and the highlights both come from the luma histogram.
  cv::Mat histogram;
  const int channel = 0;
  const int bins = 256;
  const float range[] = {0.0F, 256.0F};
  const float* ranges[] = {range};
  cv::calcHist(&gray, 1, &channel, cv::Mat(), histogram, 1, &bins, ranges);
  const auto total = static_cast<double>(gray.total());
  double sum = 0.0;
  for (int level = 0; level < bins; ++level)
    sum += level * static_cast<double>(histogram.at<float>(level));
  FrameLight light;
  light.brightness = static_cast<float>(sum / total);
  const double above = kHighlightShare * total;
  int level = bins - 1;
  for (double count = histogram.at<float>(level); level > 0 && count <= above;
       count += histogram.at<float>(--level)) {
  }
  light.highlights = static_cast<float>(level);

  // Immerkaer (1996): for Gaussian noise of deviation s, the mean absolute response to this kernel
  // is s * 6 * sqrt(2 / pi).
  const cv::Matx33f kernel(1, -2, 1, -2, 4, -2, 1, -2, 1);
  cv::Mat response;
  cv::filter2D(gray, response, CV_32F, kernel);
  response = cv::abs(response);
  const double scale = std::sqrt(std::numbers::pi / 2.0) / 6.0;
  std::vector<float> blocks;
  for (int y = 1; y + kNoiseBlock < gray.rows; y += kNoiseBlock) {
    for (int x = 1; x + kNoiseBlock < gray.cols; x += kNoiseBlock) {
      const cv::Rect block(x, y, kNoiseBlock, kNoiseBlock);
      const double luma = cv::mean(gray(block))[0];
      if (luma < kMinBlockLuma || luma > kMaxBlockLuma) continue;
      blocks.push_back(static_cast<float>(scale * cv::mean(response(block))[0]));
    }
  }
  if (!blocks.empty()) {
    const auto tenth = blocks.begin() + static_cast<std::ptrdiff_t>(blocks.size() / 10);
    std::nth_element(blocks.begin(), tenth, blocks.end());
    light.noise = *tenth;
  }
  return light;
}

void smooth(cv::Mat& image, float sigma) {
  if (sigma < 0.1F) return;
  cv::GaussianBlur(image, image, cv::Size(0, 0), sigma);
}

void lift(cv::Mat& image, float exponent) {
  cv::max(image, 0.0, image);
  cv::pow(image, exponent, image);
}

void brighten(cv::Mat& image, const cv::Rect& area, float target) {
  const float luma = mean_luma(image(area));
  const float gain = std::clamp(target / std::max(luma, 1e-3F), 1.0F, kMaxGain);
  if (gain == 1.0F) return;
  image *= gain;
  cv::min(image, 1.0, image);
}

void blend_still(cv::Mat& current, const cv::Mat& previous, float noise) {
  CV_Assert(current.type() == CV_32FC3 && previous.type() == CV_32FC3 &&
            current.size() == previous.size());
  cv::Mat diff;
  cv::absdiff(current, previous, diff);
  cv::Mat mean_diff;
  cv::transform(diff, mean_diff, cv::Matx13f(1.0F / 3, 1.0F / 3, 1.0F / 3));
  cv::GaussianBlur(mean_diff, mean_diff, cv::Size(0, 0), kDiffSmoothing);
  // Weight 1 up to half the threshold, falling to 0 at the threshold.
  const float threshold = kStillNoiseFactor * std::max(noise, kMinNoise) / 255.0F;
  for (int y = 0; y < current.rows; ++y) {
    auto* c = current.ptr<cv::Vec3f>(y);
    const auto* p = previous.ptr<cv::Vec3f>(y);
    const auto* d = mean_diff.ptr<float>(y);
    for (int x = 0; x < current.cols; ++x) {
      const float w = std::clamp(2.0F - 2.0F * d[x] / threshold, 0.0F, 1.0F);
      if (w > 0.0F) c[x] = (c[x] + w * p[x]) / (1.0F + w);
    }
  }
}

Conditioning Conditioner::condition(const cv::Mat& rgb) {
  if (!measurable(rgb)) {
    previous_dark_ = false;
    return {};
  }
  const FrameLight light = measure_light(rgb);
  if (!light.dark()) {
    previous_dark_ = false;
    return {};
  }
  const cv::Mat* previous = nullptr;
  if (video_) {
    const cv::Mat& last = frames_[current_];
    if (previous_dark_ && last.size() == rgb.size()) previous = &last;
    current_ = 1 - current_;
    rgb.copyTo(frames_[current_]);
    previous_dark_ = true;
  }
  Conditioning c;
  if (video_) {
    // One rendering per search, in turn, to keep a search frame's cost at one palm model run: the
    // filter takes the rendering whose turn it is when a search runs it.
    c.palm_renderings.push_back([this, noise = light.noise, previous](
                                    cv::Mat& input, const PixelRect& roi, const cv::Rect& area) {
      const Rendering rendering = kRenderings[next_rendering_];
      next_rendering_ = (next_rendering_ + 1) % std::size(kRenderings);
      render_palm_input(input, roi, area, rendering, noise, previous);
    });
  } else {
    for (const Rendering rendering : kRenderings) {
      c.palm_renderings.push_back([this, rendering, noise = light.noise, previous](
                                      cv::Mat& input, const PixelRect& roi, const cv::Rect& area) {
        render_palm_input(input, roi, area, rendering, noise, previous);
      });
    }
  }
  c.palm_score = kPalmScore;
  c.spare_palms = 1;
  c.crop = crop_filter(light.noise, previous);
  c.second_look = kSecondLookPresence;
  return c;
}

void Conditioner::render_palm_input(cv::Mat& input, const PixelRect& roi, const cv::Rect& area,
                                    Rendering rendering, float noise, const cv::Mat* previous) {
  if (previous != nullptr) {
    before_.create(input.size(), CV_32FC3);
    sample_crop(*previous, roi, input.cols, CropBorder::kZero, before_.ptr<float>());
    blend_still(input, before_, noise);
  }
  switch (rendering) {
    case Rendering::kFine:
      smooth(input, kPalmBlur);
      break;
    case Rendering::kCoarse:
      smooth(input,
             std::min(kPalmFrameBlur * static_cast<float>(input.cols) / roi.width, kPalmMaxBlur));
      break;
    case Rendering::kLifted:
      smooth(input, kPalmLiftBlur);
      lift(input, kPalmLift);
      break;
  }
  brighten(input, area, kPalmBrightness);
}

InputFilter Conditioner::crop_filter(float noise, const cv::Mat* previous) {
  return [this, noise, previous](cv::Mat& input, const PixelRect& crop, const cv::Rect& area) {
    if (previous != nullptr) {
      before_.create(input.size(), CV_32FC3);
      sample_crop(*previous, crop, input.cols, CropBorder::kReplicate, before_.ptr<float>());
      blend_still(input, before_, noise);
    }
    const float blur = kCropBlurPerNoise * noise * static_cast<float>(input.cols) / crop.width;
    smooth(input, std::min(blur, kCropMaxBlur));
    brighten(input, area, kCropBrightness);
  };
}

}  // namespace gesture::low_light
