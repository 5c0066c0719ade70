// The tracker's geometry with numbers checkable by hand: golden anchors, palm decoding, weighted
// NMS, letterboxing, ROI rotation, shift and squaring, and the crop sampler's pixel-centre mapping.
#include "gesture/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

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
  hand.landmark.assign(21, {0.5F, 0.6F, 0.0F});
  hand.landmark[0] = {0.5F, 0.8F};
  hand.landmark[5] = {0.4F, 0.4F};
  hand.landmark[9] = {0.5F, 0.4F};
  hand.landmark[13] = {0.6F, 0.4F};
  hand.landmark[8] = {0.5F, -3.0F};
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

}  // namespace
