#include "gesture/low_light.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "gesture/model_settings.h"
#include "gesture/pixel_load.h"

namespace gesture::low_light {

namespace {

constexpr int kNoiseBlock = 16;
// Blocks whose mean luma lies outside this range are clipped black or white, so noiseless.
constexpr double kMinBlockLuma = 6.0;
constexpr double kMaxBlockLuma = 249.0;
constexpr float kMinNoise = 0.5F;  // levels: the blend's floor, for frames that measure cleaner
constexpr double kDiffSmoothing = 1.5;  // pixels: the blend's difference is smoothed this much
constexpr float kFullSizeBlur = 3.0F;   // pixels: wider blurs are made at half the size

// Mean luma of a CV_32FC3 RGB region.
float mean_luma(const cv::Mat& region) {
  const cv::Scalar m = cv::mean(region);
  return static_cast<float>(0.299 * m[0] + 0.587 * m[1] + 0.114 * m[2]);
}

}  // namespace

bool measurable(const cv::Mat& rgb) {
  return rgb.type() == CV_8UC3 && rgb.cols >= kMinMeasuredSize && rgb.rows >= kMinMeasuredSize;
}

FrameLight LightMeter::measure(const cv::Mat& rgb) {
  if (!measurable(rgb)) {
    throw std::invalid_argument("measure_light: frame of type " + cv::typeToString(rgb.type()) +
                                " and size " + std::to_string(rgb.cols) + "x" +
                                std::to_string(rgb.rows) + ", expected 8-bit 3-channel RGB of " +
                                std::to_string(kMinMeasuredSize) + "x" +
                                std::to_string(kMinMeasuredSize) + " or more");
  }
  cv::resize(rgb, half_, cv::Size(rgb.cols / 2, rgb.rows / 2), 0, 0, cv::INTER_AREA);
  cv::cvtColor(half_, gray_, cv::COLOR_RGB2GRAY);
  // The mean and the highlights both come from the luma histogram.
  const int channel = 0;
  const int bins = 256;
  const float range[] = {0.0F, 256.0F};
  const float* ranges[] = {range};
  cv::calcHist(&gray_, 1, &channel, cv::Mat(), histogram_, 1, &bins, ranges);
  const auto total = static_cast<double>(gray_.total());
  double sum = 0.0;
  for (int level = 0; level < bins; ++level)
    sum += level * static_cast<double>(histogram_.at<float>(level));
  FrameLight light;
  light.brightness = static_cast<float>(sum / total);
  const double above = kHighlightShare * total;
  int level = bins - 1;
  for (double count = histogram_.at<float>(level); level > 0 && count <= above;
       count += histogram_.at<float>(--level)) {
  }
  light.highlights = static_cast<float>(level);

  // Immerkaer (1996): for Gaussian noise of deviation s, the mean absolute response to the kernel
  // [1 -2 1; -2 4 -2; 1 -2 1] is s * 6 * sqrt(2 / pi). That kernel is the second derivative in x of
  // the second derivative in y, Sobel's 3x3 one. The responses are whole numbers within 16 * 255,
  // held exactly in 16 bits, and each block's sums of luma and absolute response are summed in
  // whole numbers too, one band of blocks at a time.
  cv::Sobel(gray_, response_, CV_16S, 2, 2, 3);
  int columns = 0;
  for (int x = 1; x + kNoiseBlock < gray_.cols; x += kNoiseBlock) ++columns;
  luma_sums_.resize(static_cast<size_t>(columns));
  response_sums_.resize(static_cast<size_t>(columns));
  constexpr double kBlockPixels = kNoiseBlock * kNoiseBlock;
  const double scale = std::sqrt(std::numbers::pi / 2.0) / 6.0;
  blocks_.clear();
  for (int y = 1; y + kNoiseBlock < gray_.rows; y += kNoiseBlock) {
    std::fill(luma_sums_.begin(), luma_sums_.end(), 0);
    std::fill(response_sums_.begin(), response_sums_.end(), 0);
    for (int row = y; row < y + kNoiseBlock; ++row) {
      const uint8_t* luma = gray_.ptr<uint8_t>(row) + 1;
      const int16_t* response = response_.ptr<int16_t>(row) + 1;
      for (size_t block = 0; block < luma_sums_.size(); ++block) {
        int luma_sum = 0;
        int response_sum = 0;
        for (int i = 0; i < kNoiseBlock; ++i) {
          luma_sum += luma[i];
          response_sum += std::abs(static_cast<int>(response[i]));
        }
        luma_sums_[block] += luma_sum;
        response_sums_[block] += response_sum;
        luma += kNoiseBlock;
        response += kNoiseBlock;
      }
    }
    for (size_t block = 0; block < luma_sums_.size(); ++block) {
      const double luma = luma_sums_[block] / kBlockPixels;
      if (luma < kMinBlockLuma || luma > kMaxBlockLuma) continue;
      blocks_.push_back(static_cast<float>(scale * response_sums_[block] / kBlockPixels));
    }
  }
  if (!blocks_.empty()) {
    const auto tenth = blocks_.begin() + static_cast<std::ptrdiff_t>(blocks_.size() / 10);
    std::nth_element(blocks_.begin(), tenth, blocks_.end());
    light.noise = *tenth;
  }
  return light;
}

FrameLight measure_light(const cv::Mat& rgb) { return LightMeter().measure(rgb); }

void AreaReducer::make_tables(cv::Size from, cv::Size to) {
  // Along one axis, as OpenCV's INTER_AREA computes them (computeResizeAreaTab): each reduced
  // pixel's cell spans `scale` source pixels, and each source pixel it covers counts by the share
  // of the cell it covers. Appends to `taps`; `first` gets each reduced pixel's first tap and,
  // last, the end.
  const auto axis = [](int source, int reduced, std::vector<int>& first, std::vector<Tap>& taps) {
    const double scale = 1.0 / (static_cast<double>(reduced) / source);
    first.clear();
    taps.clear();
    for (int d = 0; d < reduced; ++d) {
      first.push_back(static_cast<int>(taps.size()));
      const double start = d * scale;
      const double end = start + scale;
      const double cell = std::min(scale, source - start);
      const int last = std::min(static_cast<int>(std::floor(end)), source - 1);
      const int whole = std::min(static_cast<int>(std::ceil(start)), last);
      if (whole - start > 1e-3) {
        taps.push_back({whole - 1, static_cast<float>((whole - start) / cell)});
      }
      for (int s = whole; s < last; ++s) taps.push_back({s, static_cast<float>(1.0 / cell)});
      if (end - last > 1e-3) {
        taps.push_back(
            {last, static_cast<float>(std::min(std::min(end - last, 1.0), cell) / cell)});
      }
    }
    first.push_back(static_cast<int>(taps.size()));
  };
  std::vector<int> column_first;
  std::vector<Tap> column_taps;
  axis(from.width, to.width, column_first, column_taps);
  axis(from.height, to.height, row_first_, rows_);
  column_taps_ = 0;
  for (int x = 0; x < to.width; ++x) {
    column_taps_ = std::max(column_taps_, column_first[x + 1] - column_first[x]);
  }
  // A weightless tap adds nothing: the sum it is added to stays the same, bit for bit.
  columns_.assign(static_cast<size_t>(to.width) * column_taps_, Tap{});
  for (int x = 0; x < to.width; ++x) {
    for (int t = 0; t < column_taps_; ++t) {
      const int k = column_first[x] + t;
      columns_[static_cast<size_t>(x) * column_taps_ + t] =
          k < column_first[x + 1] ? column_taps[k]
                                  : Tap{column_taps[column_first[x + 1] - 1].source, 0.0F};
    }
  }
  vector_columns_ = to.width;
  while (vector_columns_ > 0 &&
         columns_[static_cast<size_t>(vector_columns_) * column_taps_ - 1].source >=
             from.width - 1) {
    --vector_columns_;
  }
  stride_ = static_cast<size_t>(to.width) * 3 + 1;  // the last column's store writes a fourth float
  across_.resize(stride_ * from.height);
  sum_.resize(stride_);
  from_ = from;
  to_ = to;
}

void AreaReducer::reduce_row_tail(const cv::Mat& src, int y, int first, float* out) const {
  const uint8_t* row = src.ptr<uint8_t>(y);
  for (int x = first; x < to_.width; ++x) {
    const Tap* taps = &columns_[static_cast<size_t>(x) * column_taps_];
    float sum[3] = {0.0F, 0.0F, 0.0F};
    for (int t = 0; t < column_taps_; ++t) {
      const uint8_t* p = row + 3 * static_cast<size_t>(taps[t].source);
      for (int ch = 0; ch < 3; ++ch) sum[ch] = sum[ch] + static_cast<float>(p[ch]) * taps[t].weight;
    }
    std::copy(sum, sum + 3, out + 3 * static_cast<size_t>(x));
  }
}

void AreaReducer::reduce(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
  CV_Assert(src.type() == CV_8UC3 && size.width > 0 && size.height > 0);
  // OpenCV's choice of path (resize.cpp): an area reduction only where neither side grows, its fast
  // path for whole-number factors.
  const double scale_x = 1.0 / (static_cast<double>(size.width) / src.cols);
  const double scale_y = 1.0 / (static_cast<double>(size.height) / src.rows);
  const bool whole = std::abs(scale_x - cv::saturate_cast<int>(scale_x)) < DBL_EPSILON &&
                     std::abs(scale_y - cv::saturate_cast<int>(scale_y)) < DBL_EPSILON;
  if (size == src.size() || scale_x < 1.0 || scale_y < 1.0 || whole) {
    cv::resize(src, dst, size, 0, 0, cv::INTER_AREA);
    return;
  }
  if (src.size() != from_ || size != to_) make_tables(src.size(), size);
  dst.create(size, CV_8UC3);

  // Across: each source row, each reduced pixel's taps in OpenCV's order, its three channels (and
  // the next pixel's first, unused) in the four lanes of one vector.
  int y = 0;
#if CV_SIMD128
  for (; y + 1 < src.rows; y += 2) {
    const uint8_t* row0 = src.ptr<uint8_t>(y);
    const uint8_t* row1 = src.ptr<uint8_t>(y + 1);
    float* out0 = &across_[stride_ * y];
    float* out1 = out0 + stride_;
    for (int x = 0; x < vector_columns_; ++x) {
      const Tap* taps = &columns_[static_cast<size_t>(x) * column_taps_];
      cv::v_float32x4 w = cv::v_setall_f32(taps[0].weight);
      auto at = 3 * static_cast<size_t>(taps[0].source);
      cv::v_float32x4 sum0 = load_pixel(row0 + at) * w;
      cv::v_float32x4 sum1 = load_pixel(row1 + at) * w;
      for (int t = 1; t < column_taps_; ++t) {
        w = cv::v_setall_f32(taps[t].weight);
        at = 3 * static_cast<size_t>(taps[t].source);
        sum0 = sum0 + load_pixel(row0 + at) * w;
        sum1 = sum1 + load_pixel(row1 + at) * w;
      }
      cv::v_store(out0 + 3 * static_cast<size_t>(x), sum0);
      cv::v_store(out1 + 3 * static_cast<size_t>(x), sum1);
    }
    reduce_row_tail(src, y, vector_columns_, out0);
    reduce_row_tail(src, y + 1, vector_columns_, out1);
  }
#endif
  for (; y < src.rows; ++y) reduce_row_tail(src, y, 0, &across_[stride_ * y]);

  // Down: each reduced row the weighted sum of its source rows, in OpenCV's order, rounded.
  const int n = size.width * 3;
  float* sum = sum_.data();
  for (int r = 0; r < size.height; ++r) {
    for (int k = row_first_[r]; k < row_first_[r + 1]; ++k) {
      const float* across = &across_[stride_ * rows_[k].source];
      const float b = rows_[k].weight;
      const bool first = k == row_first_[r];
      int i = 0;
#if CV_SIMD128
      const cv::v_float32x4 vb = cv::v_setall_f32(b);
      for (; i + 4 <= n; i += 4) {
        const cv::v_float32x4 term = vb * cv::v_load(across + i);
        cv::v_store(sum + i, first ? term : cv::v_load(sum + i) + term);
      }
#endif
      for (; i < n; ++i) sum[i] = first ? b * across[i] : sum[i] + b * across[i];
    }
    auto* out = dst.ptr<uint8_t>(r);
    for (int i = 0; i < n; ++i) out[i] = cv::saturate_cast<uint8_t>(sum[i]);
  }
}

void smooth(cv::Mat& image, float sigma) {
  if (sigma < 0.1F) return;
  if (sigma <= kFullSizeBlur || std::min(image.cols, image.rows) < 8) {
    cv::GaussianBlur(image, image, cv::Size(0, 0), sigma);
    return;
  }
  // A wide blur at half the size, where it costs a quarter as much and loses nothing it keeps.
  cv::Mat half;
  cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(half, half, cv::Size(0, 0), sigma / 2);
  cv::resize(half, image, image.size(), 0, 0, cv::INTER_LINEAR);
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

void blend_still(cv::Mat& current, const cv::Mat& previous, float noise, float factor) {
  CV_Assert(current.type() == CV_32FC3 && previous.type() == CV_32FC3 &&
            current.size() == previous.size());
  // Kept from call to call, so that a steady run of dark frames maps no fresh memory here.
  thread_local cv::Mat diff;
  thread_local cv::Mat mean_diff;
  cv::absdiff(current, previous, diff);
  cv::transform(diff, mean_diff, cv::Matx13f(1.0F / 3, 1.0F / 3, 1.0F / 3));
  cv::GaussianBlur(mean_diff, mean_diff, cv::Size(0, 0), kDiffSmoothing);
  // Weight 1 up to half the threshold, falling to 0 at the threshold.
  const float threshold = factor * std::max(noise, kMinNoise) / 255.0F;
  const auto weight = [threshold](float d) {
    return std::clamp(2.0F - 2.0F * d / threshold, 0.0F, 1.0F);
  };
  for (int y = 0; y < current.rows; ++y) {
    auto* c = current.ptr<float>(y);
    const auto* p = previous.ptr<float>(y);
    const auto* d = mean_diff.ptr<float>(y);
    int x = 0;
#if CV_SIMD128
    // Four pixels at a time, each channel with the same float operations as below (a weight of 0
    // leaves a pixel as it was there too).
    const cv::v_float32x4 zero = cv::v_setzero_f32();
    const cv::v_float32x4 one = cv::v_setall_f32(1.0F);
    const cv::v_float32x4 two = cv::v_setall_f32(2.0F);
    const cv::v_float32x4 t = cv::v_setall_f32(threshold);
    for (; x + 4 <= current.cols; x += 4) {
      const cv::v_float32x4 w = cv::v_min(cv::v_max(two - two * cv::v_load(d + x) / t, zero), one);
      const cv::v_float32x4 scale = one / (one + w);
      cv::v_float32x4 c0, c1, c2, p0, p1, p2;
      const ptrdiff_t at = 3 * static_cast<ptrdiff_t>(x);
      cv::v_load_deinterleave(c + at, c0, c1, c2);
      cv::v_load_deinterleave(p + at, p0, p1, p2);
      cv::v_store_interleave(c + at, (c0 + w * p0) * scale, (c1 + w * p1) * scale,
                             (c2 + w * p2) * scale);
    }
#endif
    for (; x < current.cols; ++x) {
      const float w = weight(d[x]);
      if (!(w > 0.0F)) continue;
      // As cv::Vec3f computes (c + w p) / (1 + w): scaled by the reciprocal.
      const float scale = 1.0F / (1.0F + w);
      for (int ch = 0; ch < 3; ++ch) c[3 * x + ch] = (c[3 * x + ch] + w * p[3 * x + ch]) * scale;
    }
  }
}

Conditioning Conditioner::condition(const cv::Mat& rgb) {
  // A video's frame is judged as one of a stream when it follows a frame of its size; its first
  // frame, and the first after a change of size, is a picture on its own and judged as a photo.
  const bool in_stream = video_ && rgb.size() == last_size_;
  last_size_ = rgb.size();
  if (!measurable(rgb)) {
    previous_dark_ = false;
    return {};
  }
  const FrameLight light = meter_.measure(rgb);
  if (!light.dark(/*video=*/in_stream)) {
    previous_dark_ = false;
    return {};
  }
  // The frame itself while it is processed; in video a copy, for the next frame to blend in.
  Kept* previous = nullptr;
  Kept* current = &kept_[0];
  if (video_) {
    // The last frame is kept when it was dark; it blends in when it is of this frame's size.
    if (previous_dark_ && in_stream) previous = &kept_[current_];
    current_ = 1 - current_;
    current = &kept_[current_];
    rgb.copyTo(current->frame);
    previous_dark_ = true;
  }
  current->reduced_made = false;

  // A photo, and the first dark frame of a video (or of a new size), has no previous frame: it is
  // searched with all it takes.
  const bool as_photo = previous == nullptr;
  Conditioning c;
  // In video a search runs one rendering (kVideoRendering), so that a search frame costs one palm
  // model run. A frame searched as a photo gets all three.
  const auto palm_filter = [this, &rgb, current, noise = light.noise,
                            previous](Rendering rendering) -> PalmRendering {
    PalmRendering r;
    r.filter = [this, &rgb, current, rendering, noise, previous](
                   cv::Mat& input, const PixelRect& roi, const cv::Rect& area) {
      render_palm_input(input, roi, area, rgb, *current, rendering, noise, previous);
    };
    if (rendering == Rendering::kLifted) r.sole_presence = kSoleLiftedPresence;
    return r;
  };
  if (as_photo) {
    for (const Rendering rendering : kRenderings) {
      c.palm_renderings.push_back(palm_filter(rendering));
    }
  } else {
    c.palm_renderings.push_back(palm_filter(kVideoRendering));
  }
  // The second look costs a landmark model run on each frame that finds a hand from a palm: in
  // video, where a followed hand needs none, it is kept for the first frame.
  c.palm_score = as_photo ? kPhotoPalmScore : kPalmScore;
  c.spare_palms = 1;
  c.palm_region_scale = kPalmRegionScale;
  c.crop = crop_filter(light.noise, previous);
  if (as_photo) c.second_look = kSecondLookPresence;
  c.followed_presence = kFollowedPresence;
  c.follow_margin = kFollowMargin;
  if (video_) {
    c.follow_lead = kFollowLead;
    c.landmark_smoothing = kLandmarkSmoothing;
    // A followed hand that now reads as another power is looked at once more, and the mean of the
    // two looks counts; a hand the second look does not find is lost. Under noise the landmark
    // model following a hand that moved or changed its shape now and then puts folded fingers out
    // or folds a raised one; the look centred on the hand where it now is sees it through other
    // noise, and the mean keeps what both see. Over 64 sets of seeds the darkened sequences kept
    // the rule in 1122 runs of 1152: 1118 when the first look stood where the second found no hand,
    // 517 of the first 576 without the look, 1112 when a look scoring under 0.9 was looked at again
    // and the better look counted, and 1119 when every hand whose fingertips moved by 0.3 palm
    // lengths was. That took 22 looks on the 161 heavy-noise frames of bench/binary_cpu.sh, this
    // takes 9, beside 193 other landmark runs (README, "Low light").
    c.recheck_new_power = true;
    // A frame that finds no hand shows the last frame's once more. The recordings skip frames, so
    // even a bright run loses a moving hand every other frame, and noise adds losses of its own:
    // over sixteen sets of seeds the darkened sequences kept the rule in 240 of 288 runs with the
    // hold against 225 without it (holding only a hand found on two frames running: 112 of 144
    // against 114; README, "Low light").
    c.hold_lost_hands = true;
  }
  c.search_when_lost = true;
  return c;
}

namespace {

// Samples `roi` of a frame of size `frame` from its reduced copy into `out` (size x size), with a
// zero border.
void sample_reduced(cv::Size frame, const cv::Mat& reduced, const PixelRect& roi, int size,
                    float* out) {
  const float sx = static_cast<float>(reduced.cols) / static_cast<float>(frame.width);
  const float sy = static_cast<float>(reduced.rows) / static_cast<float>(frame.height);
  const PixelRect scaled{roi.x_center * sx, roi.y_center * sy, roi.width * sx, roi.height * sy,
                         roi.rotation};
  sample_crop(reduced, scaled, size, CropBorder::kZero, out);
}

}  // namespace

const cv::Mat& Conditioner::reduced(Kept& kept, const cv::Mat& frame) {
  if (kept.reduced_made) return kept.reduced;
  // The palm input's scale is that of the whole frame, padded to a square.
  const double scale =
      static_cast<double>(model::kPalmInputSize) / std::max(frame.cols, frame.rows);
  if (scale < 1.0) {
    area_.reduce(frame, kept.reduced,
                 cv::Size(std::max(1, static_cast<int>(std::lround(frame.cols * scale))),
                          std::max(1, static_cast<int>(std::lround(frame.rows * scale)))));
  } else {
    frame.copyTo(kept.reduced);
  }
  kept.reduced_made = true;
  return kept.reduced;
}

void Conditioner::render_palm_input(cv::Mat& input, const PixelRect& roi, const cv::Rect& area,
                                    const cv::Mat& rgb, Kept& current, Rendering rendering,
                                    float noise, Kept* previous) {
  sample_reduced(rgb.size(), reduced(current, rgb), roi, input.cols, input.ptr<float>());
  if (previous != nullptr) {
    before_.create(input.size(), CV_32FC3);
    sample_reduced(rgb.size(), reduced(*previous, previous->frame), roi, input.cols,
                   before_.ptr<float>());
    blend_still(input, before_, noise, kPalmStillFactor);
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

InputFilter Conditioner::crop_filter(float noise, const Kept* previous) {
  return [this, noise, previous](cv::Mat& input, const PixelRect& crop, const cv::Rect& area) {
    if (previous != nullptr) {
      before_.create(input.size(), CV_32FC3);
      sample_crop(previous->frame, crop, input.cols, CropBorder::kReplicate, before_.ptr<float>());
      blend_still(input, before_, noise, kCropStillFactor);
    }
    const float blur = kCropBlurPerNoise * noise * static_cast<float>(input.cols) / crop.width;
    smooth(input, std::min(blur, kCropMaxBlur));
    brighten(input, area, kCropBrightness);
  };
}

}  // namespace gesture::low_light
