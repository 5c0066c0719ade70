// Input filters run on a model's input buffer in place; one that leaves its image on other memory,
// which would hand the model the unfiltered input, is refused. The still blend of the low-light
// filters averages in what stayed as it was and leaves what moved; their area reduction gives
// OpenCV's, value for value.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "gesture/image_sampler.h"
#include "gesture/low_light.h"

namespace {

using gesture::InputFilter;

constexpr int kSize = 4;

std::vector<float> buffer() { return std::vector<float>(size_t{kSize} * kSize * 3, 0.5F); }

void run(const InputFilter& filter, std::vector<float>& input) {
  gesture::apply_input_filter(filter, input.data(), kSize, gesture::PixelRect{},
                              cv::Rect(0, 0, kSize, kSize));
}

TEST(InputFilter, AFilterChangesTheModelsInputInPlace) {
  std::vector<float> input = buffer();
  run([](cv::Mat& image, const gesture::PixelRect&, const cv::Rect&) { image *= 2.0; }, input);
  for (const float v : input) EXPECT_EQ(v, 1.0F);
  run(
      [](cv::Mat& image, const gesture::PixelRect&, const cv::Rect&) {
        image.convertTo(image, CV_32FC3, 0.5);  // same size and type: written in place
      },
      input);
  for (const float v : input) EXPECT_EQ(v, 0.5F);
}

TEST(InputFilter, AFilterThatLeavesItsImageElsewhereIsRefused) {
  struct Case {
    const char* name;
    InputFilter filter;
  };
  const std::vector<Case> cases = {
      {"a new image assigned",
       [](cv::Mat& image, const gesture::PixelRect&, const cv::Rect&) {
         image = cv::Mat(kSize, kSize, CV_32FC3, cv::Scalar::all(1.0));
       }},
      {"a result of another type", [](cv::Mat& image, const gesture::PixelRect&,
                                      const cv::Rect&) { image.convertTo(image, CV_64FC3); }},
      {"a part of the image", [](cv::Mat& image, const gesture::PixelRect&,
                                 const cv::Rect&) { image = image(cv::Rect(1, 1, 2, 2)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> input = buffer();
    EXPECT_THROW(run(c.filter, input), std::logic_error);
  }
}

// The previous frame's sample counts fully where the two differ by up to half the threshold
// (`factor` times the noise), less and less up to the threshold, and not at all beyond it. The
// image is 7 pixels wide, so that both the four-at-a-time pixels and the rest are checked.
TEST(StillBlend, AveragesWhatStayedAndLeavesWhatMoved) {
  struct Case {
    float factor;
    float difference;  // in noise levels
    float weight;      // the previous sample's expected weight
  };
  const float noise = 6.0F;
  const float current = 0.4F;
  for (const Case& c : std::vector<Case>{{2.0F, 0.5F, 1.0F},
                                         {2.0F, 1.5F, 0.5F},
                                         {2.0F, 2.5F, 0.0F},
                                         {4.0F, 1.5F, 1.0F},
                                         {4.0F, 3.0F, 0.5F},
                                         {4.0F, -5.0F, 0.0F}}) {
    SCOPED_TRACE(testing::Message() << "factor " << c.factor << ", difference " << c.difference);
    const float previous = current + c.difference * noise / 255.0F;
    cv::Mat image(5, 7, CV_32FC3, cv::Scalar::all(current));
    const cv::Mat before(5, 7, CV_32FC3, cv::Scalar::all(previous));
    gesture::low_light::blend_still(image, before, noise, c.factor);
    const float expected = (current + c.weight * previous) / (1.0F + c.weight);
    const cv::Mat values = image.reshape(1);
    for (auto it = values.begin<float>(); it != values.end<float>(); ++it) {
      EXPECT_NEAR(*it, expected, 1e-6F);
    }
  }
}

// Whole-number factors and enlargements go to OpenCV; the rest are computed here. One reducer
// serves all the sizes in turn, so its tables are remade on each change; a view into a wider image
// has rows that are not contiguous.
TEST(AreaReduction, GivesWhatOpenCVsAreaResizeGives) {
  struct Case {
    cv::Size from;
    cv::Size to;
    bool view;
  };
  gesture::low_light::AreaReducer reducer;
  cv::RNG rng(12);
  for (const Case& c : std::vector<Case>{{{640, 480}, {192, 144}, false},
                                         {{640, 480}, {192, 144}, true},
                                         {{1280, 720}, {192, 108}, false},
                                         {{480, 640}, {144, 192}, false},
                                         {{641, 479}, {192, 143}, false},
                                         {{333, 201}, {192, 116}, true},
                                         {{200, 150}, {192, 144}, false},
                                         {{7, 5}, {3, 2}, false},
                                         {{7, 5}, {7, 2}, false},
                                         {{1920, 1080}, {192, 108}, false},
                                         {{100, 80}, {192, 154}, false}}) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << (c.view ? ", a view" : ""));
    cv::Mat wide(c.from.height, c.from.width + (c.view ? 5 : 0), CV_8UC3);
    rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat src = wide(cv::Rect(cv::Point(c.view ? 3 : 0, 0), c.from));
    cv::Mat expected;
    cv::resize(src, expected, c.to, 0, 0, cv::INTER_AREA);
    for (int pass = 0; pass < 2; ++pass) {
      cv::Mat reduced;
      reducer.reduce(src, reduced, c.to);
      ASSERT_EQ(reduced.size(), c.to);
      EXPECT_EQ(cv::norm(reduced, expected, cv::NORM_INF), 0.0);
    }
  }
}

}  // namespace
