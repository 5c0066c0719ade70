// The low-light way: how dark and noisy a frame is, and how a dark frame's model inputs are
// conditioned (conditioning.h). The tracker (hand_tracker.h) asks its Conditioner once per frame;
// a frame that measures bright gets no conditioning and goes the reference pipeline's way.
//
// The constants were chosen on darkened, noisy copies of the test photos and webcam sequences
// (README, "Low light"): every photo and sequence frame of tests/data/hands is judged bright, the
// closest by a sixth of a threshold, except one photo taken in the dark.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

#include "gesture/conditioning.h"

namespace gesture::low_light {

// A frame is dark when its mean luma is below kDarkBrightness (of 255), or when its noise is more
// than kDarkNoiseRatio of its mean luma: a camera that raises its gain in a dim room keeps the
// picture bright but makes it grainy.
inline constexpr float kDarkBrightness = 40.0F;
inline constexpr float kDarkNoiseRatio = 0.035F;
// A frame is dark too when it is dim (mean luma below kDimBrightness), grainy (noise above
// kDimNoiseRatio of its mean luma) and without highlights (its brightest parts, the
// kHighlightShare of pixels, below kDimHighlights): a short exposure greys out the highlights,
// which a dim but well-exposed picture keeps.
inline constexpr float kDimBrightness = 100.0F;
inline constexpr float kDimNoiseRatio = 0.02F;
inline constexpr float kDimHighlights = 200.0F;
inline constexpr double kHighlightShare = 0.001;
// In video a dim frame is dark, grainy or not, when its highlights are greyed out further, below
// kVideoDimHighlights: a webcam with its exposure or brightness turned down gives such frames with
// little noise, and on them the reference pipeline loses the hand now and then (the webcam
// sequences darkened ten such ways kept the bright run's powers in 239 of 320 runs on its way, and
// in 311 since; in all 320 with every frame taken the low-light way). A photo keeps the grain in
// its rule: a dim, flat photo taken in good light measures the same (the shared epsrc photos: mean
// luma 93 to 98, highlights 120 to 142), and it goes the reference way, as does a video's first
// frame, which is a picture on its own. The bright webcam frames' highlights are 184 and above.
inline constexpr float kVideoDimHighlights = 160.0F;

// Palm detection on a dark frame: the 192x192 input is sampled from the frame reduced to the
// input's scale by area averaging (so that each input pixel averages the frame pixels it covers,
// where the reference pipeline's bilinear sampling keeps one pixel's noise), in three renderings:
// smoothed with a Gaussian of kPalmBlur input pixels, with one of kPalmFrameBlur frame pixels (at
// most kPalmMaxBlur input pixels), or with one of kPalmLiftBlur input pixels and then lifted
// (values to the power kPalmLift, which raises the shadows most), each brightened towards
// kPalmBrightness. A palm counts from kPalmScore, or from kPhotoPalmScore in a photo and in a
// video's first dark frame (searched as a photo is, with every rendering and the second look): the
// landmark model's presence, unchanged, still decides whether a hand is there. The photo's is lower
// because a photo has one look: under heavy noise most of the hands it missed had no palm scoring
// 0.35 in any rendering. Lower still (0.15), a face in a photo without a hand passed for one. In
// video, lower or higher scores kept fewer of the darkened sequences' lists (README, "Low light").
inline constexpr float kPalmBlur = 1.0F;
inline constexpr float kPalmFrameBlur = 2.0F;
inline constexpr float kPalmMaxBlur = 3.0F;
inline constexpr float kPalmLiftBlur = 1.5F;
inline constexpr float kPalmLift = 0.5F;
inline constexpr float kPalmBrightness = 0.45F;
inline constexpr float kPalmScore = 0.35F;
inline constexpr float kPhotoPalmScore = 0.25F;
// The hand region made from a palm on a dark frame is widened by kPalmRegionScale about its
// centre. Under noise the palm model draws its box smaller than on the same frame bright: on the
// darkened webcam sequences, the region from a dark frame's palm was 3% to 17% narrower than the
// bright frame's (the mean of the log ratio -0.03 to -0.19 by darkening, more under heavier noise),
// and a region that narrow cuts a fist short, which the landmark model then reads as pointing
// (webcam_b's last fists). Over 64 sets of seeds the darkened sequences kept the rule in 1106 of
// 1152 runs against 1045 (1.05: 549 of the first 576 against 528; 1.15: 547; README, "Low
// light").
inline constexpr float kPalmRegionScale = 1.1F;
// The landmark crop of a dark frame: smoothed with a Gaussian of kCropBlurPerNoise frame pixels per
// level of noise (at most kCropMaxBlur crop pixels), brightened towards kCropBrightness.
inline constexpr float kCropBlurPerNoise = 0.8F;
inline constexpr float kCropMaxBlur = 8.0F;
inline constexpr float kCropBrightness = 0.5F;
// Brightening scales by at most this factor, and never darkens.
inline constexpr float kMaxGain = 3.0F;
// A hand found from a palm in a photo, or in the first dark frame of a video, is looked at once
// more through the region its own landmarks give, when the first look scores a presence above this;
// it must score above this in the second look too, and the better look counts. A real hand holds
// up to the second look; on darkened photos without a hand, most of the hands the landmark model
// saw (faces, shadows) fell to nearly nothing there (README, "Low light").
inline constexpr float kSecondLookPresence = 0.3F;
// A hand whose palm the lifted rendering alone finds, of the three a photo's search runs, needs its
// second look to score above kSoleLiftedPresence: lifting the shadows lifts their noise too, and on
// darkened photos without a hand most of the hands that held up to the second look came from such
// palms (26 of 31, mostly in a face's white shirt), where most real hands found so score above 0.95
// there. On 8640 darkened copies of the photos without a hand it took the hands found from 23 to 6
// (0.9: 9, 0.98: 3), and under each darkening it lost 0 to 0.4 of every 36 hand photos found, 0 to
// 0.3 of those with the right power (README, "Low light").
inline constexpr float kSoleLiftedPresence = 0.95F;
// A followed hand counts from this presence on (the reference pipeline's 0.5 for a bright frame):
// noise lowers the landmark model's confidence in a hand it still places well. A lost one is
// searched for on the same frame.
inline constexpr float kFollowedPresence = 0.3F;
// The region a dark frame's hand is followed through into the next frame is this much wider than
// the reference pipeline's: a webcam in a dim room exposes longer and delivers fewer frames, so the
// hand moves further from one to the next (the recorded sequences skip frames as it moves), and a
// region with more margin keeps more of a hand that moved. On the webcam sequences under heavy
// noise it found the hand on 5% more frames with 14% fewer palm searches; 1.15 and wider kept fewer
// of the darkened sequences' lists (README, "Low light").
inline constexpr float kFollowMargin = 1.08F;
// A dark frame's followed hand is met where it is going: the region it is followed through into the
// next frame is moved on by kFollowLead times the way it moved since the last frame (video only).
// A region that lags a moving hand cuts through it off centre, and under noise the landmark model
// then reads folded fingers put out (webcam_b's three raised fingers read as an open hand). Over
// sixteen sets of seeds the darkened sequences kept the rule in 252 of 288 runs against 240
// without it, and in 253 against 243 over sixteen more (0.5: 241, 0.8: 250, 1.5: 245; leading only
// beyond a dead zone of a tenth or a fifth of the region's width: 232, 242). A hand that stops or
// turns is met off centre instead and is now and then lost: on the bench's 644 heavy-noise frames,
// 26 more palm runs and 15 more landmark runs (README, "Low light").
inline constexpr float kFollowLead = 1.0F;
// A dark frame's followed hand is reported with its landmarks blended with the last frame's, that
// frame's weighing kLandmarkSmoothing (video only; the region it is followed through next comes
// from its own landmarks, so the blend does not slow the following). Under noise the landmark model
// misreads a finger for a frame or two: folded fingers put out, a fist read as pointing. On the
// darkened webcam sequences over sixteen sets of seeds the rule held in 228 of 288 runs against 217
// without the blend (over twelve sets, 0.3 kept 4 fewer than 0.4 and 0.5 2 fewer; over four, 0.7
// kept 9 fewer than 0.4: the blend then lags a real change of shape; README, "Low light"). A hand
// the frame that loses it finds again at once, within the region it was followed through, is
// blended with the lost hand the same way: 510 of 576 runs against 505, no model run more.
inline constexpr float kLandmarkSmoothing = 0.4F;
// The previous frame's sample is blended in where the two differ by less than this many times the
// frame's noise (video only; a moving hand or a cut keeps the new frame as it is): the palm input
// (reduced, so quieter than the frame) up to kPalmStillFactor, the landmark crop up to
// kCropStillFactor. The crop's is tighter: a hand that moved a little differs from its last place
// by not much more than the noise there, and blending the two blurs the fingers' outlines (with
// 4, the darkened webcam sequences lost more of their fists to other shapes; README, "Low light").
inline constexpr float kPalmStillFactor = 4.0F;
inline constexpr float kCropStillFactor = 2.0F;

// How dark and noisy a frame is.
struct FrameLight {
  float brightness = 0.0F;  // mean luma, 0 to 255
  float noise = 0.0F;       // standard deviation of the noise in its flattest parts, 8-bit levels
  float highlights = 0.0F;  // the luma that only kHighlightShare of the pixels exceed

  // Whether the frame goes the low-light way, as a video's frame or as a photo.
  bool dark(bool video) const {
    return brightness < kDarkBrightness || noise > kDarkNoiseRatio * brightness ||
           (brightness < kDimBrightness &&
            ((noise > kDimNoiseRatio * brightness && highlights < kDimHighlights) ||
             (video && highlights < kVideoDimHighlights)));
  }
};

// Whether a frame can be measured: 8-bit RGB of at least kMinMeasuredSize pixels each way.
inline constexpr int kMinMeasuredSize = 4;
bool measurable(const cv::Mat& rgb);

// Measures 8-bit RGB frames at half their size: the mean luma, the highlights, and the noise as
// the tenth percentile over 16x16 blocks of Immerkaer's estimate (the mean absolute response to
// the Laplacian difference kernel), leaving out blocks that are nearly black or white. Textured
// blocks read high; the percentile keeps to the flat ones. Keeps its buffers from frame to frame.
class LightMeter {
 public:
  // Throws std::invalid_argument for a frame that is not measurable().
  FrameLight measure(const cv::Mat& rgb);

 private:
  cv::Mat half_, gray_, response_, histogram_;
  std::vector<int> luma_sums_, response_sums_;  // one band of blocks
  std::vector<float> blocks_;
};

// One measurement with a meter of its own.
FrameLight measure_light(const cv::Mat& rgb);

// Reduces an 8-bit 3-channel image by area averaging, to exactly what cv::resize with INTER_AREA
// gives, in about a third of its time where the factor is not a whole number. There OpenCV adds
// one source pixel at a time into the reduced row, each waiting on the last; this adds a reduced
// pixel's few source pixels, all channels at once, with the same weights in the same order, two
// source rows side by side. A whole-number factor (OpenCV's fast path) and an enlargement go to
// cv::resize. Keeps its tables and buffers while the sizes stay the same.
class AreaReducer {
 public:
  void reduce(const cv::Mat& src, cv::Mat& dst, cv::Size size);

 private:
  // One source pixel (column or row) and its weight in a reduced one.
  struct Tap {
    int source = 0;
    float weight = 0.0F;
  };
  void make_tables(cv::Size from, cv::Size to);
  // Source row `y` reduced across, into `out`: the columns from `first` on, one at a time.
  void reduce_row_tail(const cv::Mat& src, int y, int first, float* out) const;

  cv::Size from_, to_;
  // The columns' taps, each column's padded to column_taps_ with weightless repeats of its last;
  // the first vector_columns_ columns never reach the source's last column, so four bytes can be
  // read at each tap.
  std::vector<Tap> columns_;
  int column_taps_ = 0;
  int vector_columns_ = 0;
  // The rows' taps, reduced row r's from rows_[row_first_[r]] to rows_[row_first_[r + 1]].
  std::vector<Tap> rows_;
  std::vector<int> row_first_;
  std::vector<float> across_;  // every source row reduced across, a row of stride_ floats each
  size_t stride_ = 0;
  std::vector<float> sum_;
};

// The low-light state of one tracker: measures each frame and conditions the dark ones. In video
// it keeps the last frame while frames stay dark, to blend in what stayed still.
class Conditioner {
 public:
  explicit Conditioner(bool video) : video_(video) {}

  // No conditioning for a frame that measures bright or cannot be measured; for a dark one, the
  // palm renderings and their score, the spare palm, the wider region from a palm, the filtered
  // crop, the second look (a photo and a video's first dark frame only), the followed hand's
  // presence and the search on the frame that loses it; in video, the lead of a followed hand's
  // region, the blend of its landmarks and the hold of a lost one.
  // The filters refer to this object and to `rgb`: they serve until the next call, while `rgb` is
  // unchanged.
  Conditioning condition(const cv::Mat& rgb);

 private:
  // How a dark frame's palm input is smoothed: lightly, by a few frame pixels, or lightly with its
  // shadows lifted.
  enum class Rendering { kFine, kCoarse, kLifted };
  static constexpr Rendering kRenderings[] = {Rendering::kFine, Rendering::kCoarse,
                                              Rendering::kLifted};
  // A video's searches after its first dark frame run this rendering alone. The three once took
  // turns there: the darkened webcam sequences kept the bright run's list in 100 of 144 runs so,
  // and in 111 with this one alone, 105 with the fine one, 108 with the two in turn. A search
  // with the lifted one was the weakest: alone it kept none of webcam_b's (README, "Low light").
  static constexpr Rendering kVideoRendering = Rendering::kCoarse;
  // A frame as the filters use it: in video a copy of the frame, and the frame reduced to the
  // palm input's scale, made when a search first needs it (most frames of a followed hand run
  // none).
  struct Kept {
    cv::Mat frame;
    cv::Mat reduced;
    bool reduced_made = false;
  };

  // `kept`'s frame (`frame`, the frame itself, for the current one) reduced to the palm input's
  // scale, made on the first call.
  const cv::Mat& reduced(Kept& kept, const cv::Mat& frame);
  // Samples the palm input from the frame's reduced copy, blends in the previous frame's and
  // renders it.
  void render_palm_input(cv::Mat& input, const PixelRect& roi, const cv::Rect& area,
                         const cv::Mat& rgb, Kept& current, Rendering rendering, float noise,
                         Kept* previous);
  InputFilter crop_filter(float noise, const Kept* previous);

  bool video_;
  LightMeter meter_;
  AreaReducer area_;
  // The current frame (in video a copy, kept as the next frame's previous one) and the one before.
  Kept kept_[2];
  int current_ = 0;
  bool previous_dark_ = false;  // video: kept_[current_] holds the last frame, and it was dark
  cv::Size last_size_;          // the last frame's size
  cv::Mat before_;              // the previous frame's sample of the region being filtered
};

// Smooths a CV_32FC3 image in place with a Gaussian of `sigma` pixels; nothing under 0.1. One
// wider than 3 pixels is made at half the image's size and brought back bilinearly.
void smooth(cv::Mat& image, float sigma);

// Raises a CV_32FC3 image in [0, 1] to the power `exponent` in place (below 1: the shadows lift
// most); negatives become 0.
void lift(cv::Mat& image, float exponent);

// Scales a CV_32FC3 image in [0, 1] in place so that the mean luma of `area` reaches `target`, by a
// factor between 1 and kMaxGain, and clips at 1. Zeros (the letterbox) stay zero.
void brighten(cv::Mat& image, const cv::Rect& area, float target);

// Blends `previous` (the same region sampled from the previous frame) into `current`, both
// CV_32FC3 in [0, 1]: fully where they differ by less than `factor` / 2 times `noise` (8-bit
// levels), not at all from `factor` times on, the difference taken on the channels' mean and
// smoothed first, so that single noisy pixels do not decide.
void blend_still(cv::Mat& current, const cv::Mat& previous, float noise, float factor);

}  // namespace gesture::low_light
