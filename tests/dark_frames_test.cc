// The dark frame maker's own steps: none of them changes the pixels it is given.
#include "tools/dark_frames.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

TEST(DarkFrames, PowerLeavesItsArgumentAndWhatSharesItsPixelsAsTheyWere) {
  const cv::Mat original = (cv::Mat_<float>(1, 4) << -0.25F, 0.0F, 0.25F, 1.0F);
  cv::Mat x = original.clone();
  const cv::Mat view = x;  // shares x's pixels, as a cv::Mat passed by value would
  const cv::Mat y = dark_frames::clamped_power(view, 2.0);
  EXPECT_EQ(cv::norm(x, original, cv::NORM_INF), 0.0);
  EXPECT_NE(y.data, x.data);
  const cv::Mat expected = (cv::Mat_<float>(1, 4) << 0.0F, 0.0F, 0.0625F, 1.0F);
  EXPECT_EQ(cv::norm(y, expected, cv::NORM_INF), 0.0);
}

TEST(DarkFrames, DarkenLeavesTheFrameAsItWas) {
  cv::Mat frame(8, 8, CV_8UC3);
  cv::randu(frame, 0, 256);
  const cv::Mat before = frame.clone();
  for (const dark_frames::Darkening& d : dark_frames::kDarkenings) {
    SCOPED_TRACE(std::string(d.name));
    const cv::Mat dark = dark_frames::darken(frame, d, 1);
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);
    EXPECT_EQ(dark.size(), frame.size());
  }
}

}  // namespace
