// Input filters run on a model's input buffer in place; one that leaves its image on other memory,
// which would hand the model the unfiltered input, is refused.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gesture/image_sampler.h"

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

}  // namespace
