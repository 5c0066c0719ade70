// The tracker's geometry with numbers checkable by hand: golden anchors, palm decoding, weighted
// NMS, letterboxing, ROI rotation, shift and squaring, and the crop sampler's pixel-centre mapping.
#include "gesture/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "gesture/image_sampler.h"

namespace {

using namespace gesture;

constexpr float kPi = std::numbers::pi_v<float>;

TEST(Anchors, MatchTheGoldenCentres) {
  const std::vector<Anchor> a = palm_anchors();
  ASSERT_EQ(a.size(), 2016U);
  struct Golden {
    size_t index;
    float x, y;
  };
  for (const Golden& g :
       {Golden{0, 0.0208333F, 0.0208333F}, Golden{1, 0.0208333F, 0.0208333F},
        Golden{2, 0.0625F, 0.0208333F}, Golden{1151, 0.9791667F, 0.9791667F},
        Golden{1152, 0.0416667F, 0.0416667F}, Golden{1157, 0.0416667F, 0.0416667F},
        Golden{1158, 0.125F, 0.0416667F}, Golden{2015, 0.9583333F, 0.9583333F}}) {
    EXPECT_NEAR(a[g.index].x_center, g.x, 1e-6) << "anchor " << g.index;
    EXPECT_NEAR(a[g.index].y_center, g.y, 1e-6) << "anchor " << g.index;
  }
}

TEST(DecodePalms, DecodesXYWHOrderAndFiltersByClippedSigmoid) {
  const std::vector<Anchor> anchors = {{0.5F, 0.25F}, {0.1F, 0.1F}, {0.2F, 0.2F}};
  std::vector<float> boxes(size_t{3} * 18, 0.0F);
  // Box 0: centre offset (+19.2, -9.6) px of 192, size 38.4 x 19.2, keypoint 0 at +9.6 px in x.
  boxes[0] = 19.2F;
  boxes[1] = -9.6F;
  boxes[2] = 38.4F;
  boxes[3] = 19.2F;
  boxes[4] = 9.6F;
  boxes[2 * 18 + 2] = -1.0F;  // box 2: negative width, dropped however high its score
  const std::vector<float> logits = {1000.0F, std::log(0.7F / 0.3F) - 1e-4F, 5.0F};
  const std::vector<Detection> d = decode_palms(boxes, logits, anchors, 0.7F);
  ASSERT_EQ(d.size(), 1U);            // box 1 sits just under 0.7
  EXPECT_FLOAT_EQ(d[0].score, 1.0F);  // logit clipped to 100 before the sigmoid
  EXPECT_NEAR(d[0].xmin, 0.6F - 0.1F, 1e-6);
  EXPECT_NEAR(d[0].ymin, 0.2F - 0.05F, 1e-6);
  EXPECT_NEAR(d[0].width, 0.2F, 1e-6);
  EXPECT_NEAR(d[0].height, 0.1F, 1e-6);
  EXPECT_NEAR(d[0].keypoints[0].x, 0.55F, 1e-6);
  EXPECT_NEAR(d[0].keypoints[0].y, 0.25F, 1e-6);

  // Spans that do not hold 18 values and one logit per anchor are refused, not read past.
  EXPECT_THROW(decode_palms(std::span(boxes).first(53), logits, anchors, 0.7F),
               std::invalid_argument);
  EXPECT_THROW(decode_palms(boxes, std::span(logits).first(2), anchors, 0.7F),
               std::invalid_argument);
}

Detection box(float score, float xmin, float ymin, float w, float h) {
  Detection d;
  d.score = score;
  d.xmin = xmin;
  d.ymin = ymin;
  d.width = w;
  d.height = h;
  d.keypoints[0] = {xmin, ymin};
  return d;
}

TEST(WeightedNms, AveragesOverlapsByScoreAndKeepsTheLeadersScore) {
  // A and B overlap with IoU 0.6 / 1.4 = 0.43 > 0.3; C is apart.
  const Detection a = box(0.9F, 0.0F, 0.0F, 1.0F, 1.0F);
  const Detection b = box(0.6F, 0.4F, 0.0F, 1.0F, 1.0F);
  const Detection c = box(0.8F, 5.0F, 5.0F, 1.0F, 1.0F);
  EXPECT_NEAR(box_iou(a, b), 0.6F / 1.4F, 1e-6);
  const std::vector<Detection> out = weighted_nms({b, c, a}, 0.3F);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FLOAT_EQ(out[0].score, 0.9F);
  EXPECT_NEAR(out[0].xmin, (0.9F * 0.0F + 0.6F * 0.4F) / 1.5F, 1e-6);  // 0.16
  EXPECT_NEAR(out[0].width, 1.0F, 1e-6);
  EXPECT_NEAR(out[0].keypoints[0].x, 0.16F, 1e-6);
  EXPECT_FLOAT_EQ(out[1].score, 0.8F);
  EXPECT_FLOAT_EQ(out[1].xmin, 5.0F);
}

TEST(WeightedNms, StopsAtAZeroAreaLeader) {
  const std::vector<Detection> out =
      weighted_nms({box(0.9F, 0.5F, 0.5F, 0.0F, 0.0F), box(0.8F, 0.0F, 0.0F, 1.0F, 1.0F)}, 0.3F);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_FLOAT_EQ(out[0].score, 0.9F);
}

TEST(Letterbox, PadsAndRemovesForLandscapePortraitAndSquare) {
  struct Case {
    float w, h;
    Padding expected;
  };
  for (const Case& c : {Case{640, 480, {0, 0.125F, 0, 0.125F}},
                        Case{480, 640, {0.125F, 0, 0.125F, 0}}, Case{300, 300, {0, 0, 0, 0}}}) {
    PixelRect r{c.w / 2, c.h / 2, c.w, c.h, 0};
    const Padding p = pad_to_square(r);
    EXPECT_FLOAT_EQ(p.left, c.expected.left) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(p.top, c.expected.top) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(r.width, std::max(c.w, c.h));
    EXPECT_FLOAT_EQ(r.height, std::max(c.w, c.h));
    // The letterboxed tensor's centre and its image's edges map back to the frame's.
    Detection d = box(1, p.left, p.top, 1 - p.left - p.right, 1 - p.top - p.bottom);
    d = remove_letterbox(d, p);
    EXPECT_NEAR(d.xmin, 0, 1e-6);
    EXPECT_NEAR(d.ymin, 0, 1e-6);
    EXPECT_NEAR(d.width, 1, 1e-6);
    EXPECT_NEAR(d.height, 1, 1e-6);
  }
  // A region without a positive size has no aspect to keep.
  for (const float bad : {0.0F, -4.0F, std::nanf("")}) {
    PixelRect flat{10, 10, 20, bad, 0};
    EXPECT_THROW(pad_to_square(flat), std::invalid_argument) << bad;
    PixelRect thin{10, 10, bad, 20, 0};
    EXPECT_THROW(pad_to_square(thin), std::invalid_argument) << bad;
  }
}

TEST(PalmRoi, RotatesShiftsSquaresAndScales) {
  // Upright hand on 640x480: palm box centred (0.5, 0.6), 0.15 x 0.2, middle MCP straight above the
  // wrist.
  Detection palm = box(1, 0.425F, 0.5F, 0.15F, 0.2F);
  palm.keypoints[0] = {0.5F, 0.7F};
  palm.keypoints[2] = {0.5F, 0.5F};
  const NormRect roi = palm_roi(palm, 640, 480);
  EXPECT_NEAR(roi.rotation, 0.0F, 1e-6);
  EXPECT_NEAR(roi.x_center, 0.5F, 1e-6);
  EXPECT_NEAR(roi.y_center, 0.5F, 1e-6);  // shifted up by half the box height
  EXPECT_NEAR(roi.width, 0.39F, 1e-6);    // 96 px long side x 2.6 = 249.6 px
  EXPECT_NEAR(roi.height, 0.52F, 1e-6);

  // Fingers pointing to the image's right: +pi/2, and the shift moves the centre right.
  palm.keypoints[2] = {0.6F, 0.7F};
  const NormRect right = palm_roi(palm, 640, 480);
  EXPECT_NEAR(right.rotation, kPi / 2, 1e-6);
  EXPECT_NEAR(right.x_center, 0.5F + 0.5F * 0.2F * 480 / 640, 1e-6);
  EXPECT_NEAR(right.y_center, 0.6F, 1e-6);
}

TEST(Angles, NormalizeIntoMinusPiToPi) {
  EXPECT_NEAR(normalize_radians(3 * kPi / 2), -kPi / 2, 1e-6);
  EXPECT_NEAR(normalize_radians(-3 * kPi / 2), kPi / 2, 1e-6);
  EXPECT_NEAR(normalize_radians(kPi), -kPi, 1e-6);
  EXPECT_NEAR(normalize_radians(0.5F), 0.5F, 1e-7);
}

TEST(TrackingRoi, BoundsTheSubsetAlongTheHandsAxis) {
  // An upright "hand" on a 100x100 frame: the subset spans x 0.4..0.6 and y 0.4..0.8, wrist at the
  // bottom; fingertips far away must not matter.
  HandLandmarks hand;
  hand.landmark.assign(kNumLandmarks, {0.5F, 0.6F, 0.0F});
  hand[Landmark::kWrist] = {0.5F, 0.8F};
  hand[Landmark::kIndexMcp] = {0.4F, 0.4F};
  hand[Landmark::kMiddleMcp] = {0.5F, 0.4F};
  hand[Landmark::kRingMcp] = {0.6F, 0.4F};
  hand[Landmark::kIndexTip] = {0.5F, -3.0F};
  const NormRect box_rect = landmarks_to_rect(hand, 100, 100);
  EXPECT_NEAR(box_rect.rotation, 0.0F, 1e-6);
  EXPECT_NEAR(box_rect.x_center, 0.5F, 1e-6);
  EXPECT_NEAR(box_rect.y_center, 0.6F, 1e-6);
  EXPECT_NEAR(box_rect.width, 0.2F, 1e-6);
  EXPECT_NEAR(box_rect.height, 0.4F, 1e-6);
  const NormRect next = tracking_roi(hand, 100, 100);
  EXPECT_NEAR(next.y_center, 0.6F - 0.1F * 0.4F, 1e-6);
  EXPECT_NEAR(next.width, 0.8F, 1e-6);  // square on the long side, doubled
  EXPECT_NEAR(next.height, 0.8F, 1e-6);
}

TEST(Association, LaterOverlappingRectReplacesEarlierOne) {
  const NormRect palm{0.5F, 0.5F, 0.4F, 0.4F, 0};
  const NormRect tracked{0.52F, 0.5F, 0.4F, 0.4F, 0.3F};
  const NormRect apart{0.1F, 0.1F, 0.1F, 0.1F, 0};
  const std::vector<NormRect> out = associate_rects({palm, apart}, {tracked}, 0.5F);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FLOAT_EQ(out[0].x_center, 0.1F);
  EXPECT_FLOAT_EQ(out[1].x_center, 0.52F);
}

TEST(Projection, RotatesAboutTheRoiCentre) {
  HandLandmarks hand;
  hand.landmark = {{0.5F, 0.5F, 0.1F}, {1.0F, 0.5F, 0.0F}};
  project_landmarks(hand, Padding{}, NormRect{0.3F, 0.4F, 0.2F, 0.2F, kPi / 2});
  EXPECT_NEAR(hand.landmark[0].x, 0.3F, 1e-6);
  EXPECT_NEAR(hand.landmark[0].y, 0.4F, 1e-6);
  EXPECT_NEAR(hand.landmark[0].z, 0.02F, 1e-6);
  EXPECT_NEAR(hand.landmark[1].x, 0.3F, 1e-6);  // crop right edge turns to below the centre
  EXPECT_NEAR(hand.landmark[1].y, 0.5F, 1e-6);
}

TEST(SampleCrop, SamplesPixelCentresBilinearlyInFloat) {
  // A 4x2 frame whose red channel counts 0..7 along rows; green is 255 everywhere.
  cv::Mat rgb(2, 4, CV_8UC3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) rgb.at<cv::Vec3b>(y, x) = {static_cast<uint8_t>(y * 4 + x), 255, 0};

  // 4x4 samples over the whole 4x2 frame: columns hit pixel centres, rows fall a quarter pixel
  // either side of them, and the top row's samples above the first centre clamp to it.
  std::vector<float> out(size_t{4} * 4 * 3);
  sample_crop(rgb, PixelRect{2, 1, 4, 2, 0}, 4, CropBorder::kReplicate, out.data());
  EXPECT_FLOAT_EQ(out[0] * 255, 0.0F);                        // (0.5, 0.25): row 0 only
  EXPECT_FLOAT_EQ(out[(size_t{1} * 4 + 1) * 3] * 255, 2.0F);  // (1.5, 0.75): 3/4 of 1 + 1/4 of 5
  EXPECT_FLOAT_EQ(out[(size_t{2} * 4 + 1) * 3] * 255, 4.0F);  // (1.5, 1.25): 1/4 of 1 + 3/4 of 5
  EXPECT_FLOAT_EQ(out[1] * 255, 255.0F);

  // A half-pixel step lands between pixels: the mean of the neighbours, not rounded.
  std::vector<float> mid(3);
  sample_crop(rgb, PixelRect{2, 0.5F, 1, 1, 0}, 1, CropBorder::kReplicate, mid.data());
  EXPECT_FLOAT_EQ(mid[0] * 255, 1.5F);

  // Outside the frame: zero border is black, replicate repeats the edge.
  std::vector<float> outside(3);
  sample_crop(rgb, PixelRect{-3, 1, 1, 1, 0}, 1, CropBorder::kZero, outside.data());
  EXPECT_FLOAT_EQ(outside[1], 0.0F);
  sample_crop(rgb, PixelRect{-3, 1, 1, 1, 0}, 1, CropBorder::kReplicate, outside.data());
  EXPECT_FLOAT_EQ(outside[1], 1.0F);

  // A quarter turn clockwise: the tensor's x axis runs down the frame, its y axis to the left.
  std::vector<float> turned(size_t{2} * 2 * 3);
  sample_crop(rgb, PixelRect{1, 1, 2, 2, kPi / 2}, 2, CropBorder::kReplicate, turned.data());
  EXPECT_NEAR(turned[0] * 255, 1.0F, 1e-4);              // u=0,v=0 -> pixel (1, 0)
  EXPECT_NEAR(turned[3] * 255, 5.0F, 1e-4);              // u=1,v=0 -> pixel (1, 1)
  EXPECT_NEAR(turned[size_t{2} * 3] * 255, 0.0F, 1e-4);  // u=0,v=1 -> pixel (0, 0)
}

// The sampler written plainly: the same affine map, every index clamped, floor taken on every
// sample. The optimised sampler must agree with it bit for bit.
void naive_sample_crop(const cv::Mat& rgb, const PixelRect& roi, int size, CropBorder border,
                       float* out) {
  const int w = rgb.cols;
  const int h = rgb.rows;
  const double c = std::cos(static_cast<double>(roi.rotation));
  const double s = std::sin(static_cast<double>(roi.rotation));
  const double n = size;
  const double ux = c * roi.width / n, uy = s * roi.width / n;
  const double vx = -s * roi.height / n, vy = c * roi.height / n;
  const double start = 0.5 / n - 0.5;
  const double x0 = roi.x_center + c * start * roi.width - s * start * roi.height - 0.5;
  const double y0 = roi.y_center + s * start * roi.width + c * start * roi.height - 0.5;
  for (int v = 0; v < size; ++v) {
    for (int u = 0; u < size; ++u, out += 3) {
      double x = (x0 + v * vx) + u * ux;
      double y = (y0 + v * vy) + u * uy;
      if (border == CropBorder::kZero && (x < -0.5 || x > w - 0.5 || y < -0.5 || y > h - 0.5)) {
        out[0] = out[1] = out[2] = 0.0F;
        continue;
      }
      x = std::clamp(std::isnan(x) ? -1.0 : x, -1.0, static_cast<double>(w));
      y = std::clamp(std::isnan(y) ? -1.0 : y, -1.0, static_cast<double>(h));
      const double fx = std::floor(x), fy = std::floor(y);
      const auto wx = static_cast<float>(x - fx), wy = static_cast<float>(y - fy);
      const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
      const auto pixel = [&](int px, int py) {
        return rgb.ptr<uint8_t>(std::clamp(py, 0, h - 1)) +
               3 * static_cast<size_t>(std::clamp(px, 0, w - 1));
      };
      for (int ch = 0; ch < 3; ++ch) {
        const float p00 = pixel(ix, iy)[ch], p01 = pixel(ix + 1, iy)[ch];
        const float p10 = pixel(ix, iy + 1)[ch], p11 = pixel(ix + 1, iy + 1)[ch];
        const float top = p00 + wx * (p01 - p00);
        const float bottom = p10 + wx * (p11 - p10);
        out[ch] = (top + wy * (bottom - top)) * (1.0F / 255.0F);
      }
    }
  }
}

TEST(SampleCrop, AgreesBitForBitWithThePlainSamplerOnRandomRegions) {
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  for (int trial = 0; trial < 800; ++trial) {
    const int w = 1 + static_cast<int>(rng() % 48);
    const int h = 1 + static_cast<int>(rng() % 40);
    cv::Mat rgb(h, w, CV_8UC3);
    cv::randu(rgb, 0, 256);
    // The first half: centres inside, near and beyond the edges; sizes from a sliver to three
    // frames; any angle. The second half: regions well inside the frame, up to half its size,
    // whose rows lie wholly inside it (the sampler takes those four and two samples at a time).
    const bool inside = trial >= 400;
    const float spread = inside ? 0.5F : 2.0F;
    const float scale = inside ? 0.5F : 3.0F;
    const PixelRect roi{(0.5F + (unit(rng) - 0.5F) * spread) * static_cast<float>(w),
                        (0.5F + (unit(rng) - 0.5F) * spread) * static_cast<float>(h),
                        unit(rng) * scale * static_cast<float>(w),
                        unit(rng) * scale * static_cast<float>(h), (unit(rng) * 2 - 1) * kPi};
    const int size = 1 + static_cast<int>(rng() % (inside ? 24 : 12));
    for (const CropBorder border : {CropBorder::kReplicate, CropBorder::kZero}) {
      std::vector<float> fast(static_cast<size_t>(size * size * 3));
      std::vector<float> plain(fast.size());
      sample_crop(rgb, roi, size, border, fast.data());
      naive_sample_crop(rgb, roi, size, border, plain.data());
      ASSERT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0)
          << "trial " << trial << ": " << w << "x" << h << " frame, crop " << size
          << (border == CropBorder::kZero ? ", zero border" : ", replicate");
    }
  }
}

}  // namespace
