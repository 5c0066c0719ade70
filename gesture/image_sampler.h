// Samples a rotated region of an 8-bit RGB frame into a float tensor, the way the reference
// pipeline's GPU crop does (image_to_tensor_converter_gl_texture.cc with the matrix of
// GetRotatedSubRectToRectTransformMatrix): tensor pixel (u, v) of an N x N tensor samples the frame
// at
//   p = centre + R(rotation) * (((u + 0.5) / N - 0.5) * width, ((v + 0.5) / N - 0.5) * height)
// with pixel i covering [i, i + 1), bilinearly in float from the 8-bit values, divided by 255 and
// never rounded back to 8 bits.
#pragma once

#include <functional>
#include <opencv2/core.hpp>

#include "gesture/geometry.h"

namespace gesture {

enum class CropBorder {
  kReplicate,  // indices clamp to the frame's edge (the landmark crop)
  kZero,  // samples outside the frame are 0; inside, indices clamp (the letterboxed palm input)
};

// Writes size x size x 3 floats in [0, 1] to `out`. `rgb` must be CV_8UC3.
void sample_crop(const cv::Mat& rgb, const PixelRect& roi, int size, CropBorder border, float* out);

// Changes a model's input in place between sampling and inference: `input` is the size x size
// CV_32FC3 image sampled from `roi` of the frame (the square region, after padding), `area` the
// part of it that the frame covers (the rest is letterbox). A palm rendering (palm_detector.h)
// gets the same arguments and makes the input whole instead. The filter must write into `input`'s
// own pixels: pointing it at other memory would leave the model the unfiltered image.
using InputFilter = std::function<void(cv::Mat& input, const PixelRect& roi, const cv::Rect& area)>;

// Runs `filter` on the size x size CV_32FC3 image in `buffer`, a model's input. Throws
// std::logic_error when the filter left `input` on other memory, or with another size or type.
void apply_input_filter(const InputFilter& filter, float* buffer, int size, const PixelRect& roi,
                        const cv::Rect& area);

}  // namespace gesture
