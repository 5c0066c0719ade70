// The runner against naive NHWC kernels on small seeded random tensors: each case is a one-op model
// built in memory, run through XNNPACK and compared with a plain loop that follows TFLite's
// definition.
#include "inference/xnn_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/core.hpp>
#include <random>
#include <set>

#include "tests/model_builder.h"

namespace {

using namespace testing_models;
using inference::TfliteModel;
using inference::XnnRunner;

// A 4-D NHWC tensor with N = 1.
struct Image {
  // `v` holds h * w * c values with the channel varying fastest, then x, then y. In a 5x4x6 image,
  // (y=1, x=2, ch=3) is element (1 * 4 + 2) * 6 + 3 = 39. Neither accessor checks its range, so
  // callers have to keep coordinates inside the image.
  int h = 0, w = 0, c = 0;
  std::vector<float> v;
  // The cast to size_t comes before the first multiplication, so the whole index is computed in
  // size_t rather than int.
  float at(int y, int x, int ch) const { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
  float& at(int y, int x, int ch) { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
};

// Draws n values from [lo, hi) and advances the caller's generator. The values therefore depend on
// how many draws were made before, not just on the seed.
std::vector<float> random_values(size_t n, std::mt19937& rng, float lo = -1.0F, float hi = 1.0F) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// TFLite SAME padding: the output covers ceil(in / stride) positions; the pad before is half the
// total.
int same_out(int in, int stride) { return (in + stride - 1) / stride; }
// The total pad is what the last window needs beyond the input: in 12, k 5, stride 2 gives 6
// outputs and 5 * 2 + 5 - 12 = 3, so 1 goes before and 2 after. An odd total puts the extra
// element after. The clamp at 0 covers windows shorter than the stride: in 4, k 1, stride 2 would
// otherwise give -1.
int same_pad_before(int in, int k, int stride) {
  return std::max((same_out(in, stride) - 1) * stride + k - in, 0) / 2;
}

// Convolution; `depthwise` filters are [1,k,k,C], others [O,k,k,C].
Image naive_conv(const Image& x, const std::vector<float>& filter, const std::vector<float>& bias,
                 int out_c, int k, int stride, bool same, bool depthwise, float lo, float hi) {
  Image y;
  // Without padding the window has to fit entirely, so the division rounds down: 7 rows under a
  // window of 2 at stride 2 give 3 outputs, against 4 with SAME. The formula needs k no larger
  // than the input.
  y.h = same ? same_out(x.h, stride) : (x.h - k) / stride + 1;
  y.w = same ? same_out(x.w, stride) : (x.w - k) / stride + 1;
  y.c = out_c;
  y.v.assign(static_cast<size_t>(y.h) * y.w * y.c, 0.0F);
  // With VALID the pad is 0 and the output size above already keeps the windows inside the input,
  // so the bounds test in the loop skips nothing.
  const int pt = same ? same_pad_before(x.h, k, stride) : 0;
  const int pl = same ? same_pad_before(x.w, k, stride) : 0;
  for (int oy = 0; oy < y.h; ++oy) {
    for (int ox = 0; ox < y.w; ++ox) {
      for (int o = 0; o < out_c; ++o) {
        // The sum is kept in double and narrowed once at the end, so the reference adds little
        // rounding error of its own to the comparison with the runner.
        double sum = bias[static_cast<size_t>(o)];
        for (int ky = 0; ky < k; ++ky) {
          for (int kx = 0; kx < k; ++kx) {
            const int iy = oy * stride + ky - pt;
            const int ix = ox * stride + kx - pl;
            // Skipping a tap outside the image has the same effect as reading a zero there, which
            // is what SAME padding means for a convolution.
            if (iy < 0 || ix < 0 || iy >= x.h || ix >= x.w) continue;
            if (depthwise) {
              // Output channel o reads input channel o alone, so this branch needs out_c equal to
              // x.c, a depth multiplier of 1. The filter index has the channel last, matching the
              // [1,k,k,C] layout.
              sum += x.at(iy, ix, o) * filter[(static_cast<size_t>(ky) * k + kx) * out_c + o];
            } else {
              for (int ci = 0; ci < x.c; ++ci) {
                // The index unrolls [O,k,k,C] from the outside in. With k 3 and 2 input channels,
                // o=1, ky=0, kx=2, ci=1 is ((1 * 3 + 0) * 3 + 2) * 2 + 1 = 23.
                sum += x.at(iy, ix, ci) *
                       filter[((static_cast<size_t>(o) * k + ky) * k + kx) * x.c + ci];
              }
            }
          }
        }
        // The fused activation applies after the bias has been added. For a convolution without
        // activation the bounds are infinite and the clamp changes nothing.
        y.at(oy, ox, o) = std::clamp(static_cast<float>(sum), lo, hi);
      }
    }
  }
  return y;
}

// Shares its output size and padding arithmetic with naive_conv, but treats the padded border
// differently: positions outside the image are left out of the maximum instead of counting as
// zeros.
Image naive_max_pool(const Image& x, int k, int stride, bool same) {
  Image y;
  y.h = same ? same_out(x.h, stride) : (x.h - k) / stride + 1;
  y.w = same ? same_out(x.w, stride) : (x.w - k) / stride + 1;
  y.c = x.c;
  y.v.resize(static_cast<size_t>(y.h) * y.w * y.c);
  const int pt = same ? same_pad_before(x.h, k, stride) : 0;
  const int pl = same ? same_pad_before(x.w, k, stride) : 0;
  for (int oy = 0; oy < y.h; ++oy) {
    for (int ox = 0; ox < y.w; ++ox) {
      for (int ch = 0; ch < x.c; ++ch) {
        // Starting from minus infinity rather than 0 matters because the inputs are drawn from
        // [-1, 1): a window of negative values has to return its largest negative value.
        float best = -std::numeric_limits<float>::infinity();
        for (int ky = 0; ky < k; ++ky) {
          for (int kx = 0; kx < k; ++kx) {
            const int iy = oy * stride + ky - pt;
            const int ix = ox * stride + kx - pl;
            // With 7 rows, a 2x2 window, stride 2 and SAME, the total pad is 3 * 2 + 2 - 7 = 1 and
            // none of it goes before. The last window covers rows 6 and 7, and row 7 is dropped
            // here.
            if (iy >= 0 && ix >= 0 && iy < x.h && ix < x.w) best = std::max(best, x.at(iy, ix, ch));
          }
        }
        y.at(oy, ox, ch) = best;
      }
    }
  }
  return y;
}

// TFLite RESIZE_BILINEAR with half_pixel_centers: source = (dest + 0.5) * in / out - 0.5.
Image naive_resize_half_pixel(const Image& x, int out_h, int out_w) {
  Image y{out_h, out_w, x.c, std::vector<float>(static_cast<size_t>(out_h) * out_w * x.c)};
  // Maps one output coordinate to its two source neighbours and the weight of the second. For 6 to
  // 12, d=1 gives s = 1.5 * 6 / 12 - 0.5 = 0.25, so neighbours 0 and 1 with t = 0.25. When s is a
  // whole number, floor and ceil agree and t is 0.
  const auto source = [](int d, int in, int out, int& lo, int& hi, float& t) {
    const float s =
        (static_cast<float>(d) + 0.5F) * static_cast<float>(in) / static_cast<float>(out) - 0.5F;
    const float f = std::floor(s);
    // The clamps repeat the edge pixel. For 6 to 12, d=0 gives s = -0.25, whose floor -1 becomes
    // 0, and d=11 gives s = 5.25, whose ceil 6 becomes 5.
    lo = std::max(static_cast<int>(f), 0);
    hi = std::min(static_cast<int>(std::ceil(s)), in - 1);
    // The weight is measured from the unclamped floor, so d=0 above gets t = 0.75. That has no
    // effect on the result, because both neighbours are then the same pixel and their difference
    // is 0.
    t = s - f;
  };
  for (int oy = 0; oy < out_h; ++oy) {
    int y0 = 0, y1 = 0;
    float ty = 0;
    source(oy, x.h, out_h, y0, y1, ty);
    for (int ox = 0; ox < out_w; ++ox) {
      int x0 = 0, x1 = 0;
      float tx = 0;
      source(ox, x.w, out_w, x0, x1, tx);
      for (int ch = 0; ch < x.c; ++ch) {
        // Interpolates along x on the two source rows first, then along y between the two results.
        const float top = x.at(y0, x0, ch) + (x.at(y0, x1, ch) - x.at(y0, x0, ch)) * tx;
        const float bottom = x.at(y1, x0, ch) + (x.at(y1, x1, ch) - x.at(y1, x0, ch)) * tx;
        y.at(oy, ox, ch) = top + (bottom - top) * ty;
      }
    }
  }
  return y;
}

// Encodes the values as half precision, two bytes each, for a kFloat16 tensor. The bytes are
// copied into the returned vector before `half` releases its buffer.
std::vector<uint8_t> to_fp16_bytes(const std::vector<float>& v) {
  cv::Mat half;
  // The Mat is a header over the vector's own memory, without a copy. Its constructor takes a
  // non-const pointer, hence the const_cast; convertTo only reads from it.
  cv::Mat(1, static_cast<int>(v.size()), CV_32F, const_cast<float*>(v.data()))
      .convertTo(half, CV_16F);
  return {half.data, half.data + v.size() * 2};
}

// Rounds through fp16, as weights stored in half precision are.
std::vector<float> fp16_round(const std::vector<float>& v) {
  // The returned values are exactly representable in fp16, so passing them to to_fp16_bytes
  // afterwards loses nothing more.
  cv::Mat half;
  cv::Mat back;
  cv::Mat(1, static_cast<int>(v.size()), CV_32F, const_cast<float*>(v.data()))
      .convertTo(half, CV_16F);
  half.convertTo(back, CV_32F);
  return {back.ptr<float>(), back.ptr<float>() + v.size()};
}

// A model description with the flattened input to feed it and the flattened result to expect. Both
// vectors follow the tensors' own element order, so they can be copied and compared element by
// element.
struct Case {
  std::string name;
  ModelSpec desc;
  std::vector<float> input;
  std::vector<float> expected;  // the model's single output
};

// Used as the clamp bounds of a convolution that has no activation.
constexpr float kInf = std::numeric_limits<float>::infinity();

// One convolution case: weights are stored as fp16 behind DEQUANTIZE, as in the hand models.
Case conv_case(const std::string& name, bool depthwise, int h, int w, int c, int out_c, int k,
               int stride, bool same, Activation activation, std::mt19937& rng) {
  // The input is drawn first, then the filter, then the bias. Changing that order changes the
  // numbers of this case, and a different number of draws changes the cases after it.
  Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
  const std::vector<int32_t> fshape =
      depthwise ? std::vector<int32_t>{1, k, k, out_c} : std::vector<int32_t>{out_c, k, k, c};
  // Rounding happens before the naive kernel runs, so it and the model multiply by identical
  // weights. Comparing against the unrounded values would leave relative weight errors up to about
  // 5e-4, far above the 1e-5 tolerance of the comparison. A depthwise filter has no input-channel
  // dimension, hence the factor 1.
  std::vector<float> filter =
      fp16_round(random_values(static_cast<size_t>(k) * k * out_c * (depthwise ? 1 : c), rng));
  std::vector<float> bias = fp16_round(random_values(static_cast<size_t>(out_c), rng));
  const bool relu6 = activation == Activation::kRelu6;
  // RELU6 limits the result to [0, 6]. Any other activation passed here is treated as no clamp, so
  // supporting a further one needs its own bounds.
  const float hi = relu6 ? 6.0F : kInf;
  const float lo = relu6 ? 0.0F : -kInf;
  const Image y = naive_conv(x, filter, bias, out_c, k, stride, same, depthwise, lo, hi);
  ModelSpec s;
  // Operators refer to tensors by position in this list: 0 x, 1 and 2 the stored fp16 weights, 3
  // and 4 their FLOAT32 forms, 5 the output. Tensors 3 and 4 carry no data because the DEQUANTIZE
  // operators produce them.
  s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
               {"filter16", TensorType::kFloat16, fshape, to_fp16_bytes(filter)},
               {"bias16", TensorType::kFloat16, {out_c}, to_fp16_bytes(bias)},
               {"filter", TensorType::kFloat32, fshape, {}},
               {"bias", TensorType::kFloat32, {out_c}, {}},
               {"y", TensorType::kFloat32, {1, y.h, y.w, out_c}, {}}};
  // Both DEQUANTIZE operators come before the convolution that reads tensors 3 and 4, since
  // operators have to be listed in an order where values exist before they are read.
  s.ops = {{static_cast<int32_t>(BuiltinOp::kDequantize), {1}, {3}},
           {static_cast<int32_t>(BuiltinOp::kDequantize), {2}, {4}},
           {static_cast<int32_t>(depthwise ? BuiltinOp::kDepthwiseConv2d : BuiltinOp::kConv2d),
            {0, 3, 4},
            {5},
            depthwise ? depthwise_options(stride, same, activation)
                      : conv_options(stride, same, activation)}};
  s.inputs = {0};
  s.outputs = {5};
  return {name, s, x.v, y.v};
}

// Builds the whole list from a single generator, so adding, removing or resizing a case shifts the
// random data of those behind it. The first entry is also used alone by the test that drops its
// model.
std::vector<Case> cases() {
  // A fixed seed gives the same tensors on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261215);
  std::vector<Case> out;
  // SAME over 12 at kernel 5 and stride 2 pads 1 before and 2 after, so a runner that put the odd
  // element first would shift the whole output.
  out.push_back(conv_case("conv 5x5 stride 2 SAME (palm stem)", false, 12, 12, 3, 8, 5, 2, true,
                          Activation::kNone, rng));
  // The two axes need different padding: height 11 gives a total of 5 * 2 + 3 - 11 = 2, split 1
  // and 1, while width 10 gives 4 * 2 + 3 - 10 = 1, all of it after. Swapping the axes would show
  // up.
  out.push_back(conv_case("conv 3x3 stride 2 SAME RELU6 (hand stem)", false, 11, 10, 3, 4, 3, 2,
                          true, Activation::kRelu6, rng));
  out.push_back(
      conv_case("conv 1x1 VALID", false, 6, 5, 7, 9, 1, 1, false, Activation::kNone, rng));
  // The depthwise cases pass the same number for input and output channels, as naive_conv
  // requires.
  out.push_back(conv_case("depthwise 5x5 stride 1 SAME", true, 9, 9, 6, 6, 5, 1, true,
                          Activation::kNone, rng));
  out.push_back(conv_case("depthwise 5x5 stride 2 SAME", true, 10, 10, 4, 4, 5, 2, true,
                          Activation::kNone, rng));
  // Here height 8 pads 0 before and 1 after, and width 7 pads 1 on both sides.
  out.push_back(conv_case("depthwise 3x3 stride 2 SAME RELU6", true, 8, 7, 5, 5, 3, 2, true,
                          Activation::kRelu6, rng));

  {  // PReLU with a [1,1,C] slope
    const int h = 5, w = 4, c = 6;
    Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
    const std::vector<float> slope = random_values(c, rng, 0.0F, 0.5F);
    Image y = x;
    // Channels vary fastest, so i % c is the channel of element i: with 6 channels, element 8
    // belongs to channel 2 and uses slope[2]. Non-negative values pass through unchanged.
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] = x.v[i] >= 0 ? x.v[i] : x.v[i] * slope[i % c];
    ModelSpec s;
    // The slope has its bytes in the model, which makes it a constant, and its shape leaves out
    // the batch dimension.
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"slope", TensorType::kFloat32, {1, 1, c}, bytes_of(slope)},
                 {"y", TensorType::kFloat32, {1, h, w, c}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kPrelu), {0, 1}, {2}}};
    s.inputs = {0};
    s.outputs = {2};
    out.push_back({"prelu with [1,1,C] slope", s, x.v, y.v});
  }
  // Two exact doublings and one uneven ratio. For 5 to 7 the sample positions do not repeat a
  // simple pattern: d=1 lands at 1.5 * 5 / 7 - 0.5, about 0.571, and d=3 lands exactly on 2.
  for (const auto& [in, outsz] : {std::pair{6, 12}, std::pair{12, 24}, std::pair{5, 7}}) {
    const int c = 3;
    Image x{in, in, c, random_values(static_cast<size_t>(in) * in * c, rng)};
    const Image y = naive_resize_half_pixel(x, outsz, outsz);
    ModelSpec s;
    // The target size travels as a constant INT32 tensor in height, width order, read as the
    // operator's second input.
    s.tensors = {{"x", TensorType::kFloat32, {1, in, in, c}, {}},
                 {"size", TensorType::kInt32, {2}, bytes_of(std::vector<int32_t>{outsz, outsz})},
                 {"y", TensorType::kFloat32, {1, outsz, outsz, c}, {}}};
    // The flags leave align_corners off and turn half_pixel_centers on, the convention
    // naive_resize_half_pixel computes.
    s.ops = {{static_cast<int32_t>(BuiltinOp::kResizeBilinear),
              {0, 1},
              {2},
              resize_options(false, true)}};
    s.inputs = {0};
    s.outputs = {2};
    out.push_back(
        {"resize bilinear half-pixel " + std::to_string(in) + "->" + std::to_string(outsz), s, x.v,
         y.v});
  }
  // Height 7 is what separates the two modes: SAME gives 4 rows and VALID 3. Width 8 gives 4
  // columns either way.
  for (const bool same : {true, false}) {
    const int h = 7, w = 8, c = 4;
    Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
    const Image y = naive_max_pool(x, 2, 2, same);
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"y", TensorType::kFloat32, {1, y.h, y.w, c}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kMaxPool2d), {0}, {1}, pool_options(2, 2, same)}};
    s.inputs = {0};
    s.outputs = {1};
    out.push_back({std::string("max pool 2x2 stride 2 ") + (same ? "SAME" : "VALID"), s, x.v, y.v});
  }
  {  // zero channels appended, as the palm model widens its features
    const int h = 3, w = 3, c = 2;
    Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
    // Five channels are 1 zero before, the 2 of the input, and 2 zeros after. Starting from all
    // zeros means that just the copied channels have to be written.
    Image y{h, w, 5, std::vector<float>(static_cast<size_t>(h) * w * 5, 0.0F)};
    // Input channel ch lands at ch + 1 because of the one channel inserted in front. Padding both
    // sides by different amounts tells the two apart.
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j)
        for (int ch = 0; ch < c; ++ch) y.at(i, j, ch + 1) = x.at(i, j, ch);
    ModelSpec s;
    // The paddings are one (before, after) pair per dimension in N, H, W, C order. The first three
    // pairs are zero and the last, 1 and 2, widens the channels.
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"pads",
                  TensorType::kInt32,
                  {4, 2},
                  bytes_of(std::vector<int32_t>{0, 0, 0, 0, 0, 0, 1, 2})},
                 {"y", TensorType::kFloat32, {1, h, w, 5}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kPad), {0, 1}, {2}}};
    s.inputs = {0};
    s.outputs = {2};
    out.push_back({"pad channels 1 before, 2 after", s, x.v, y.v});
  }
  {  // the landmark head: mean over H and W, then fully connected, then logistic
    const int h = 4, w = 3, c = 6, o = 2;
    Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
    const std::vector<float> wts = random_values(static_cast<size_t>(o) * c, rng);
    const std::vector<float> bias = random_values(o, rng);
    std::vector<float> y(o);
    for (int k = 0; k < o; ++k) {
      // The accumulator starts at the bias and stays in double through the mean, the weighted sum
      // and the logistic, with one narrowing at the end.
      double acc = bias[k];
      for (int ch = 0; ch < c; ++ch) {
        double mean = 0;
        // Steps over the h * w positions with a stride of c values, so it visits one channel
        // across the whole image.
        for (int i = 0; i < h * w; ++i) mean += x.v[static_cast<size_t>(i) * c + ch];
        // The weights are stored as [outputs, inputs], so row k holds the c factors of output k.
        acc += mean / (h * w) * wts[static_cast<size_t>(k) * c + ch];
      }
      y[k] = static_cast<float>(1.0 / (1.0 + std::exp(-acc)));
    }
    ModelSpec s;
    // The operators form a chain through tensors 2 and 5: x is averaged into `mean`, that is
    // multiplied into `fc`, and `y` is its logistic. Axes 1 and 2 are height and width in NHWC.
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"axes", TensorType::kInt32, {2}, bytes_of(std::vector<int32_t>{1, 2})},
                 {"mean", TensorType::kFloat32, {1, c}, {}},
                 {"w", TensorType::kFloat32, {o, c}, bytes_of(wts)},
                 {"b", TensorType::kFloat32, {o}, bytes_of(bias)},
                 {"fc", TensorType::kFloat32, {1, o}, {}},
                 {"y", TensorType::kFloat32, {1, o}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kMean), {0, 1}, {2}},
             {static_cast<int32_t>(BuiltinOp::kFullyConnected), {2, 3, 4}, {5}},
             {static_cast<int32_t>(BuiltinOp::kLogistic), {5}, {6}}};
    s.inputs = {0};
    s.outputs = {6};
    out.push_back({"mean, fully connected, logistic", s, x.v, y});
  }
  {  // the mean itself as a model output, [1,C] without the kept dimensions
    // Unlike the case before, no operator follows the mean, so its rank-2 result has to come out
    // of the runner directly.
    const int h = 3, w = 5, c = 4;
    Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
    std::vector<float> y(c);
    for (int ch = 0; ch < c; ++ch) {
      double mean = 0;
      for (int i = 0; i < h * w; ++i) mean += x.v[static_cast<size_t>(i) * c + ch];
      y[ch] = static_cast<float>(mean / (h * w));
    }
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"axes", TensorType::kInt32, {2}, bytes_of(std::vector<int32_t>{1, 2})},
                 {"y", TensorType::kFloat32, {1, c}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kMean), {0, 1}, {2}}};
    s.inputs = {0};
    s.outputs = {2};
    out.push_back({"mean as a model output", s, x.v, y});
  }
  {  // the palm heads: two maps reshaped to rows and concatenated along axis 1, plus a residual add
    const int c = 4;
    // Four pixels of four channels. Flattened in NHWC order, the pixels already are the 4 rows of
    // c values that the reshape produces, so the expected vector needs no reordering.
    Image x{2, 2, c, random_values(size_t{2} * 2 * c, rng)};
    std::vector<float> y;
    for (float v : x.v) y.push_back(2 * v);  // x + x as 4 rows
    for (int ch = 0; ch < c; ++ch) {         // then the 2x2 maximum as one row
      // The 2x2 window covers the whole image, leaving one pixel, which becomes the fifth row
      // behind the four of the sum.
      y.push_back(std::max({x.at(0, 0, ch), x.at(0, 1, ch), x.at(1, 0, ch), x.at(1, 1, ch)}));
    }
    ModelSpec s;
    // Tensors 2 and 4 are the two parts, of 4 and 1 rows, that make up the 5 rows of `y`. Each is
    // the result of a reshape, so the values reach the output through a RESHAPE and a
    // CONCATENATION in turn.
    s.tensors = {{"x", TensorType::kFloat32, {1, 2, 2, c}, {}},
                 {"sum", TensorType::kFloat32, {1, 2, 2, c}, {}},
                 {"rows_a", TensorType::kFloat32, {1, 4, c}, {}},
                 {"max", TensorType::kFloat32, {1, 1, 1, c}, {}},
                 {"rows_b", TensorType::kFloat32, {1, 1, c}, {}},
                 {"y", TensorType::kFloat32, {1, 5, c}, {}}};
    // ADD reads tensor 0 for both operands, and the pooling reads it again, so this graph also
    // covers an activation with several readers.
    s.ops = {{static_cast<int32_t>(BuiltinOp::kAdd), {0, 0}, {1}},
             {static_cast<int32_t>(BuiltinOp::kReshape), {1}, {2}},
             {static_cast<int32_t>(BuiltinOp::kMaxPool2d), {0}, {3}, pool_options(2, 2, false)},
             {static_cast<int32_t>(BuiltinOp::kReshape), {3}, {4}},
             {static_cast<int32_t>(BuiltinOp::kConcatenation), {2, 4}, {5}, concat_options(1)}};
    s.inputs = {0};
    s.outputs = {5};
    out.push_back({"add, reshape and concatenation into one output", s, x.v, y});
  }
  {  // three parts along the last axis, named from the end; the first dimensions are 1
    // With 1s in front of the axis the parts lie one behind the other in memory, 5 + 5 + 5 = 15
    // values, and the expected vector is built by appending them in that order.
    const int c = 5;
    const std::vector<float> x = random_values(c, rng);
    std::vector<float> y;
    y.reserve(size_t{3} * c);
    for (float v : x) y.push_back(static_cast<float>(1.0 / (1.0 + std::exp(-double{v}))));
    for (float v : x) y.push_back(2 * v);
    for (float v : x) y.push_back(v);  // the reshape only reinterprets
    ModelSpec s;
    // Axis -1 of a rank-3 tensor is axis 2. Tensor 3 has the same shape as x, so its RESHAPE
    // changes neither sizes nor values, yet it still counts as the operator result a concatenation
    // part has to be.
    s.tensors = {{"x", TensorType::kFloat32, {1, 1, c}, {}},
                 {"sigmoid", TensorType::kFloat32, {1, 1, c}, {}},
                 {"twice", TensorType::kFloat32, {1, 1, c}, {}},
                 {"same", TensorType::kFloat32, {1, 1, c}, {}},
                 {"y", TensorType::kFloat32, {1, 1, 3 * c}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kLogistic), {0}, {1}},
             {static_cast<int32_t>(BuiltinOp::kAdd), {0, 0}, {2}},
             {static_cast<int32_t>(BuiltinOp::kReshape), {0}, {3}},
             {static_cast<int32_t>(BuiltinOp::kConcatenation), {1, 2, 3}, {4}, concat_options(-1)}};
    s.inputs = {0};
    s.outputs = {4};
    out.push_back({"concatenation of three parts along axis -1", s, x, y});
  }
  return out;
}

// Takes each case through the full path: serialise the description, parse it, build a runner, fill
// its input, invoke it and compare output 0.
TEST(XnnRunner, MatchesNaiveKernelsOnSeededRandomTensors) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const TfliteModel model = TfliteModel::parse(build_model(c.desc), "case.tflite");
    XnnRunner runner(model);
    // The size is checked before the copy because std::copy would write past the input buffer if
    // the case were larger. A failed ASSERT leaves the test, so the remaining cases are then not
    // run.
    ASSERT_EQ(runner.input().size(), c.input.size());
    std::copy(c.input.begin(), c.input.end(), runner.input().begin());
    runner.invoke();
    // The output is read after invoke, and its length is checked before the loop indexes
    // `expected` with it.
    const std::span<const float> got = runner.output(0);
    ASSERT_EQ(got.size(), c.expected.size());
    float worst = 0.0F;
    for (size_t i = 0; i < got.size(); ++i) {
      // The error is close to absolute for small values and relative for large ones: an expected 0
      // allows a difference of 1e-5, an expected 9 allows 1e-4. A plain relative error would blow
      // up near zero.
      worst = std::max(worst, std::abs(got[i] - c.expected[i]) / (1.0F + std::abs(c.expected[i])));
    }
    EXPECT_LT(worst, 1e-5F) << c.name;
  }
}

// Window sizes, strides and dilations are int32 fields of the file; the arithmetic on them must not
// overflow, and each case must get the message that describes it.
TEST(XnnRunner, WindowArithmeticOnHugeFieldsGivesTheTrueMessage) {
  // Builds a model with x as tensor 0, y as tensor 1 and, when a filter shape is given, a constant
  // `w` as tensor 2. An empty filter shape means an operator without weights, as pooling is.
  const auto one_op = [](BuiltinOp op, OptionsSpec options, std::vector<int32_t> in,
                         std::vector<int32_t> out, const std::vector<int32_t>& filter = {}) {
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, std::move(in), {}},
                 {"y", TensorType::kFloat32, std::move(out), {}}};
    std::vector<int32_t> inputs = {0};
    if (!filter.empty()) {
      size_t n = 1;
      // Multiplies in size_t. The filters passed here have at most 9 elements, because it is the
      // option fields that are huge and not the data.
      for (int32_t d : filter) n *= static_cast<size_t>(d);
      // All weights are 1. Their values do not matter, since the test expects these models to be
      // refused before anything runs.
      s.tensors.push_back({"w", TensorType::kFloat32, filter, bytes_of(std::vector<float>(n, 1))});
      inputs.push_back(2);
    }
    s.ops = {{static_cast<int32_t>(op), inputs, {1}, std::move(options)}};
    s.inputs = {0};
    s.outputs = {1};
    return s;
  };
  const auto dilated_depthwise = [](int32_t dilation) {
    using F = schema::DepthwiseConv2DOptions;
    // The lambda captures the dilation by value, so the returned options stay valid after this
    // call has ended.
    return OptionsSpec{schema::BuiltinOptions::kDepthwiseConv2DOptions,
                       [=](flatbuffers::FlatBufferBuilder& b) {
                         // FlatBuffers leaves out a field whose value equals the default given as
                         // the last argument. Passing -1, which none of these values is, makes
                         // sure that the strides, multiplier and dilations are written.
                         b.AddElement<int8_t>(field(F::kPadding), padding(false), -1);
                         b.AddElement<int32_t>(field(F::kStrideW), 1, -1);
                         b.AddElement<int32_t>(field(F::kStrideH), 1, -1);
                         b.AddElement<int32_t>(field(F::kDepthMultiplier), 1, -1);
                         b.AddElement<int32_t>(field(F::kDilationWFactor), dilation, -1);
                         b.AddElement<int32_t>(field(F::kDilationHFactor), dilation, -1);
                       }};
  };
  // `expected` is the complete message, including the file name given to parse.
  struct Shape {
    const char* name;
    ModelSpec desc;
    std::string expected;
  };
  // The numbers sit just past 32-bit limits. 65536 * 65536 is 2^32, which wraps to 0 in 32 bits.
  // For stride 2^31 - 1, 16 + 2147483647 - 1 = 2147483662 exceeds the int32 maximum, while the
  // true output size is ceil(16 / stride) = 1. For dilation 2^30 a 3-tap window spans 2 * 2^30 + 1
  // = 2147483649. The true 1x1 pool is listed beside the huge one so that the two cannot be
  // confused.
  const std::vector<Shape> cases = {
      {"65536x65536 pool: 2^32 elements, not a 1x1 window",
       one_op(BuiltinOp::kMaxPool2d, pool_options(65536, 1, true), {1, 2, 2, 1}, {1, 2, 2, 1}),
       "case.tflite: operator 0 (MAX_POOL_2D): XNNPACK would allocate 65538 MiB for it "
       "(indirection table 65538 MiB), more than the 512 MiB cap on planned memory"},
      {"a true 1x1 pool",
       one_op(BuiltinOp::kMaxPool2d, pool_options(1, 1, true), {1, 2, 2, 1}, {1, 2, 2, 1}),
       "case.tflite: operator 0 (MAX_POOL_2D): pooling window 1x1, expected at least 2 elements"},
      {"SAME stride 2^31-1: in + stride - 1",
       one_op(BuiltinOp::kConv2d, conv_options(2147483647, true), {1, 16, 16, 1}, {1, 16, 16, 1},
              {1, 1, 1, 1}),
       "case.tflite: operator 0 (CONV_2D): output tensor 1 'y' is FLOAT32 [1,16,16,1], expected "
       "FLOAT32 [1,1,1,1]"},
      {"VALID 3x3 with dilation 2^30: (kernel - 1) * dilation",
       one_op(BuiltinOp::kDepthwiseConv2d, dilated_depthwise(1 << 30), {1, 8, 8, 1}, {1, 6, 6, 1},
              {1, 3, 3, 1}),
       "case.tflite: operator 0 (DEPTHWISE_CONV_2D): VALID window spanning 2147483649x2147483649 "
       "over input 8x8, expected a window that fits in the input"},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Parsing and construction share the try block, so the test accepts the message from either
      // stage. Reaching the next line means that neither threw.
      XnnRunner runner(TfliteModel::parse(build_model(c.desc), "case.tflite"));
      ADD_FAILURE() << "accepted";
    } catch (const inference::ModelError& e) {
      // One operand is a std::string, so this compares the text and not the pointers.
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

// Graphs the reader accepts but the runner cannot run as given: one per check the lowering makes,
// each rejected with its own message.
TensorSpec activation(std::string name, std::vector<int32_t> shape) {
  // Leaving the data empty marks a tensor whose value comes from the model input or from an
  // operator.
  return {std::move(name), TensorType::kFloat32, std::move(shape), {}};
}
// Makes a tensor with zero-filled data of the right byte length, which is what distinguishes a
// constant from an activation. Shape {2} as FLOAT16 needs 2 * 2 = 4 bytes. The contents are
// irrelevant to the graphs that use it, which are expected to be refused.
TensorSpec constant(std::string name, std::vector<int32_t> shape, TensorType type) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  // Sized before `shape` is moved into the result.
  std::vector<uint8_t> data(n * inference::element_size(type), 0);
  return {std::move(name), type, std::move(shape), std::move(data)};
}
TensorSpec weights(std::string name, std::vector<int32_t> shape) {
  return constant(std::move(name), std::move(shape), TensorType::kFloat32);
}
// A 1-D INT32 constant for sizes, axes, shapes and paddings, used where the values themselves are
// what gets checked. Paddings built this way have shape [8] instead of [4,2].
TensorSpec ints(std::string name, const std::vector<int32_t>& values) {
  const int32_t n = static_cast<int32_t>(values.size());
  return {std::move(name), TensorType::kInt32, {n}, bytes_of(values)};
}
// A tensor's or operator's place in its list is the index that the other lists and the error
// messages use.
ModelSpec graph(std::vector<TensorSpec> tensors, std::vector<OpSpec> ops,
                std::vector<int32_t> inputs, std::vector<int32_t> outputs) {
  ModelSpec s;
  s.tensors = std::move(tensors);
  s.ops = std::move(ops);
  s.inputs = std::move(inputs);
  s.outputs = std::move(outputs);
  return s;
}
int32_t code(BuiltinOp op) { return static_cast<int32_t>(op); }

// LOGISTIC of x into a and into b, then both concatenated along axis 1 into c.
ModelSpec concatenation(std::vector<int32_t> b_shape, std::vector<int32_t> c_shape,
                        OptionsSpec options = concat_options(1)) {
  // Tensors are 0 x, 1 a, 2 b, 3 c, and the concatenation is operator 2. The fitting shapes are
  // [1,4,2] for b and [1,8,2] for c, since 4 + 4 = 8 along axis 1; the catalogue passes others to
  // break one rule at a time. A b of [1,4,3] does not match its LOGISTIC's input either, yet the
  // message expected is the concatenation's.
  return graph({activation("x", {1, 4, 2}), activation("a", {1, 4, 2}),
                activation("b", std::move(b_shape)), activation("c", std::move(c_shape))},
               {{code(BuiltinOp::kLogistic), {0}, {1}},
                {code(BuiltinOp::kLogistic), {0}, {2}},
                {code(BuiltinOp::kConcatenation), {1, 2}, {3}, std::move(options)}},
               {0}, {3});
}

// Two concatenations, the inner one's result a part of the outer one, both model outputs in the
// order given: LOGISTIC of x into a, b and e; a and b into `inner`, then `inner` and e into
// `outer`.
ModelSpec nested_concatenations(bool inner_first) {
  // The sizes add up, 4 + 4 = 8 for `inner` and 8 + 4 = 12 for `outer`, so the nesting is the
  // remaining reason to refuse the graph. The flag changes the order of the output list and
  // nothing else.
  return graph(
      {activation("x", {1, 4, 2}), activation("a", {1, 4, 2}), activation("b", {1, 4, 2}),
       activation("inner", {1, 8, 2}), activation("e", {1, 4, 2}), activation("outer", {1, 12, 2})},
      {{code(BuiltinOp::kLogistic), {0}, {1}},
       {code(BuiltinOp::kLogistic), {0}, {2}},
       {code(BuiltinOp::kConcatenation), {1, 2}, {3}, concat_options(1)},
       {code(BuiltinOp::kLogistic), {0}, {4}},
       {code(BuiltinOp::kConcatenation), {3, 4}, {5}, concat_options(1)}},
      {0}, inner_first ? std::vector<int32_t>{3, 5} : std::vector<int32_t>{5, 3});
}

// Every entry has to be refused by parse or by the runner's constructor, with exactly the text
// given. Since a graph could break several rules, the texts also fix which check reports first.
TEST(XnnRunner, RejectsEachGraphItCannotRunWithItsOwnMessage) {
  const auto op = [](BuiltinOp o, std::vector<int32_t> in, std::vector<int32_t> out,
                     OptionsSpec options = {}) {
    return OpSpec(code(o), std::move(in), std::move(out), std::move(options));
  };
  // Tensor 0 of most graphs below. Its 4 * 4 * 2 = 32 elements and 2 channels are what many of the
  // expected messages refer to.
  const TensorSpec x = activation("x", {1, 4, 4, 2});
  // The axis is a fitting 1, so the fused activation is the one thing wrong with these options.
  const auto concat_with_activation = OptionsSpec{
      schema::BuiltinOptions::kConcatenationOptions, [](flatbuffers::FlatBufferBuilder& b) {
        b.AddElement<int32_t>(field(schema::ConcatenationOptions::kAxis), 1, -1);
        b.AddElement<int8_t>(field(schema::ConcatenationOptions::kFusedActivationFunction),
                             static_cast<int8_t>(Activation::kRelu), -1);
      }};
  const auto keep_num_dims = OptionsSpec{
      schema::BuiltinOptions::kFullyConnectedOptions, [](flatbuffers::FlatBufferBuilder& b) {
        // The field's default here is 0, so the 1 is written to the model.
        b.AddElement<uint8_t>(field(schema::FullyConnectedOptions::kKeepNumDims), 1, 0);
      }};
  // `expected` leaves out the file name prefix, which the comparison adds.
  struct BrokenGraph {
    const char* name;
    ModelSpec desc;
    std::string expected;
  };
  // The last group is sized by arithmetic. Resizing to 8192x8192 makes 2^26 pixels: 32 table bytes
  // each is 2048 MiB and 8 weight bytes each 512 MiB. One output over 2^24 inputs, padded to 16,
  // is 2^24 * 16 * 4 bytes = 1024 MiB before the bias, reported as 1025. A 3x3 kernel over 2^24
  // pixels needs 9 pointers of 8 bytes each, 1152 MiB, reported as 1153. The tensors themselves
  // stay below these figures, so a check of values alone would not explain the refusal.
  const std::vector<BrokenGraph> catalogue = {
      // The graph as a whole.
      {"model input not FLOAT32",
       graph({constant("x", {1, 4, 4, 2}, TensorType::kInt32), activation("y", {1, 4, 4, 2})},
             {op(BuiltinOp::kLogistic, {0}, {1})}, {0}, {1}),
       "tensor 0 'x': model input of INT32 with data, expected a FLOAT32 tensor without data"},
      {"a tensor read before it is written",
       graph({x, activation("a", {1, 4, 4, 2}), activation("y", {1, 4, 4, 2})},
             {op(BuiltinOp::kLogistic, {1}, {2}), op(BuiltinOp::kLogistic, {0}, {1})}, {0}, {2}),
       "operator 0 (LOGISTIC): reads tensor 1 'a' before any operator writes it"},
      {"a tensor written twice",
       graph({x, activation("y", {1, 4, 4, 2})},
             {op(BuiltinOp::kLogistic, {0}, {1}), op(BuiltinOp::kLogistic, {0}, {1})}, {0}, {1}),
       "operator 1 (LOGISTIC): writes tensor 1 'y', which already has a value"},
      {"a result nothing reads",
       graph({x, activation("a", {1, 4, 4, 2}), activation("y", {1, 4, 4, 2})},
             {op(BuiltinOp::kLogistic, {0}, {1}), op(BuiltinOp::kLogistic, {0}, {2})}, {0}, {2}),
       "operator 0 (LOGISTIC): result tensor 1 'a' is never used, expected another operator or a "
       "model output to read it"},
      // fp16 weights behind DEQUANTIZE.
      {"DEQUANTIZE with two inputs",
       graph({x, constant("w16", {2}, TensorType::kFloat16), activation("w", {2})},
             {op(BuiltinOp::kDequantize, {1, 1}, {2})}, {0}, {2}),
       "operator 0 (DEQUANTIZE): has 2 inputs and 1 outputs, expected 1 and 1"},
      {"DEQUANTIZE of an activation",
       graph({x, activation("w", {1, 4, 4, 2})}, {op(BuiltinOp::kDequantize, {0}, {1})}, {0}, {1}),
       "operator 0 (DEQUANTIZE): input tensor 0 'x' is FLOAT32 without data, expected a FLOAT16 "
       "constant"},
      {"DEQUANTIZE into another shape",
       graph({x, constant("w16", {2}, TensorType::kFloat16), activation("w", {3})},
             {op(BuiltinOp::kDequantize, {1}, {2})}, {0}, {2}),
       "operator 0 (DEQUANTIZE): output FLOAT32 [3], expected FLOAT32 [2]"},
      // Model outputs.
      {"model output no operator computes",
       graph({x, activation("y", {1, 4, 4, 2})}, {op(BuiltinOp::kLogistic, {0}, {1})}, {0},
             {1, 0}),
       "output 1: tensor 0 'x' is not computed by any operator, expected an operator's result"},
      {"model output not FLOAT32",
       graph({x, {"y", TensorType::kInt32, {1, 4, 4, 2}, {}}},
             {op(BuiltinOp::kLogistic, {0}, {1})}, {0}, {1}),
       "output 0: tensor 1 'y' is INT32, expected FLOAT32"},
      {"model input listed twice",
       graph({x, activation("y", {1, 4, 4, 2})}, {op(BuiltinOp::kLogistic, {0}, {1})}, {0, 0},
             {1}),
       "tensor 0 'x': listed twice as a model input, expected each input once"},
      {"model output listed twice",
       graph({x, activation("y", {1, 4, 4, 2})}, {op(BuiltinOp::kLogistic, {0}, {1})}, {0},
             {1, 1}),
       "output 1: tensor 1 'y' is listed twice"},
      // Concatenations, written in place into a model output.
      {"concatenation read by another operator",
       [] {
         // Adds a LOGISTIC that reads `c` and makes its result the sole model output. The
         // concatenation then has no output buffer that its parts could be written into.
         ModelSpec s = concatenation({1, 4, 2}, {1, 8, 2});
         s.tensors.push_back(activation("y", {1, 8, 2}));
         s.ops.emplace_back(code(BuiltinOp::kLogistic), std::vector<int32_t>{3},
                            std::vector<int32_t>{4});
         s.outputs = {4};
         return s;
       }(),
       "operator 2 (CONCATENATION): result feeds another operator, expected it to be a model "
       "output"},
      {"concatenation that is a model output and read by another operator",
       [] {
         // The same extra reader, but `c` stays in the output list. There is an output buffer now,
         // and the second reader alone is enough for a refusal, with a different message.
         ModelSpec s = concatenation({1, 4, 2}, {1, 8, 2});
         s.tensors.push_back(activation("y", {1, 8, 2}));
         s.ops.emplace_back(code(BuiltinOp::kLogistic), std::vector<int32_t>{3},
                            std::vector<int32_t>{4});
         s.outputs = {3, 4};
         return s;
       }(),
       "operator 2 (CONCATENATION): result tensor 3 'c' is read by operator 3 (LOGISTIC), "
       "expected only the model output to read it (the parts are written straight into the "
       "output's buffer)"},
      {"concatenation nested in another, both model outputs", nested_concatenations(true),
       "operator 2 (CONCATENATION): result tensor 3 'inner' is read by operator 4 "
       "(CONCATENATION), expected only the model output to read it (the parts are written "
       "straight into the output's buffer)"},
      {"concatenation without inputs",
       graph({x, activation("y", {1, 4, 4, 2})}, {op(BuiltinOp::kConcatenation, {}, {1})}, {0},
             {1}),
       "operator 0 (CONCATENATION): expected inputs and one output"},
      {"concatenation axis past the rank", concatenation({1, 4, 2}, {1, 8, 2}, concat_options(5)),
       "operator 2 (CONCATENATION): axis 5 for rank 3"},
      {"concatenation with a fused activation",
       concatenation({1, 4, 2}, {1, 8, 2}, concat_with_activation),
       "operator 2 (CONCATENATION): fused activation, expected none"},
      {"concatenation whose parts are not contiguous",
       concatenation({1, 4, 2}, {1, 4, 4}, concat_options(2)),
       "operator 2 (CONCATENATION): output [1,4,4] along axis 2, expected only 1s before the axis"},
      {"concatenation of a model input",
       graph({activation("x", {1, 4, 2}), activation("b", {1, 4, 2}), activation("c", {1, 8, 2})},
             {op(BuiltinOp::kLogistic, {0}, {1}),
              op(BuiltinOp::kConcatenation, {0, 1}, {2}, concat_options(1))},
             {0}, {2}),
       "operator 1 (CONCATENATION) input 0: expected a FLOAT32 result of another operator"},
      {"concatenation part read elsewhere",
       [] {
         // The concatenation itself is valid. Tensor 1 gets a second reader, and both results are
         // model outputs so that the check for unused results does not apply.
         ModelSpec s = concatenation({1, 4, 2}, {1, 8, 2});
         s.tensors.push_back(activation("y", {1, 4, 2}));
         s.ops.emplace_back(code(BuiltinOp::kLogistic), std::vector<int32_t>{1},
                            std::vector<int32_t>{4});
         s.outputs = {3, 4};
         return s;
       }(),
       "operator 2 (CONCATENATION) input 0: tensor 1 'a' is also read elsewhere, expected the "
       "concatenation to be its only reader"},
      {"concatenation part of another shape", concatenation({1, 4, 3}, {1, 8, 2}),
       "operator 2 (CONCATENATION) input 1: shape [1,4,3] does not fit output [1,8,2] along axis "
       "1"},
      {"concatenation part that is also a model output",
       [] {
         ModelSpec s = concatenation({1, 4, 2}, {1, 8, 2});
         // A part is written into its place inside the output of `c`, so it cannot also fill an
         // output buffer of its own. The message names output 1 because `a` is second in this
         // list.
         s.outputs = {3, 1};
         return s;
       }(),
       "output 1: tensor 1 'a' is also a part of a concatenated output, expected it to be one or "
       "the other"},
      {"concatenation parts that do not add up", concatenation({1, 4, 2}, {1, 9, 2}),
       "operator 2 (CONCATENATION): inputs add up to 8 along axis 1, expected 9"},
      // Checks every operator gets.
      {"wrong number of inputs",
       graph({x, activation("y", {1, 4, 4, 2})}, {op(BuiltinOp::kLogistic, {0, 0}, {1})}, {0},
             {1}),
       "operator 0 (LOGISTIC): has 2 inputs and 1 outputs, expected 1 and 1"},
      {"required input omitted",
       graph({x, activation("y", {1, 4, 4, 3})},
             {op(BuiltinOp::kConv2d, {0, -1}, {1}, conv_options(1, true))}, {0}, {1}),
       "operator 0 (CONV_2D): input 1 is missing"},
      {"input of another rank",
       graph({activation("x", {1, 4, 2}), weights("w", {3, 1, 1, 2}), activation("y", {1, 4, 3})},
             {op(BuiltinOp::kConv2d, {0, 1}, {2}, conv_options(1, true))}, {0}, {2}),
       "operator 0 (CONV_2D): input tensor 0 'x' is FLOAT32 [1,4,2], expected a FLOAT32 4-D "
       "activation"},
      {"filter that is not a constant",
       graph({x, activation("w", {3, 1, 1, 2}), activation("y", {1, 4, 4, 3})},
             {op(BuiltinOp::kConv2d, {0, 1}, {2}, conv_options(1, true))}, {0, 1}, {2}),
       "operator 0 (CONV_2D): filter tensor 1 'w' is non-constant [3,1,1,2], expected constant "
       "FLOAT32 [3,1,1,2]"},
      {"paddings that are not INT32",
       graph({x, weights("p", {4, 2}), activation("y", {1, 4, 4, 2})},
             {op(BuiltinOp::kPad, {0, 1}, {2})}, {0}, {2}),
       "operator 0 (PAD): paddings tensor 1 'p' is FLOAT32 [4,2], expected 8 constant INT32 "
       "values"},
      {"fused TANH",
       graph({x, weights("w", {3, 1, 1, 2}), activation("y", {1, 4, 4, 3})},
             {op(BuiltinOp::kConv2d, {0, 1}, {2}, conv_options(1, true, Activation::kTanh))}, {0},
             {2}),
       "operator 0 (CONV_2D): fused activation 4, expected NONE, RELU, RELU_N1_TO_1 or RELU6"},
      {"stride 0",
       graph({x, weights("w", {3, 1, 1, 2}), activation("y", {1, 4, 4, 3})},
             {op(BuiltinOp::kConv2d, {0, 1}, {2}, conv_options(0, true))}, {0}, {2}),
       "operator 0 (CONV_2D): window 1x1, stride 0x0, dilation 1x1, expected positive sizes and "
       "SAME or VALID padding"},
      // One check of each op's own.
      {"CONV_2D filter not 4-D",
       graph({x, weights("w", {3, 2}), activation("y", {1, 4, 4, 3})},
             {op(BuiltinOp::kConv2d, {0, 1}, {2}, conv_options(1, true))}, {0}, {2}),
       "operator 0 (CONV_2D): filter tensor 1 'w' is [3,2], expected 4-D"},
      {"DEPTHWISE_CONV_2D channels not a multiple of the input's",
       graph({x, weights("w", {1, 1, 1, 3}), activation("y", {1, 4, 4, 3})},
             {op(BuiltinOp::kDepthwiseConv2d, {0, 1}, {2}, depthwise_options(1, true))}, {0}, {2}),
       "operator 0 (DEPTHWISE_CONV_2D): filter has 3 channels, expected a multiple of the input's "
       "2"},
      {"ADD of shapes that do not broadcast",
       graph({x, activation("b", {1, 4, 4, 3}), activation("y", {1, 4, 4, 3})},
             {op(BuiltinOp::kAdd, {0, 1}, {2})}, {0, 1}, {2}),
       "operator 0 (ADD): inputs [1,4,4,2] and [1,4,4,3] do not broadcast"},
      {"PRELU slope that varies along more than channels",
       graph({x, weights("s", {1, 2, 2}), activation("y", {1, 4, 4, 2})},
             {op(BuiltinOp::kPrelu, {0, 1}, {2})}, {0}, {2}),
       "operator 0 (PRELU): slope tensor 1 's' is [1,2,2], expected constant FLOAT32 [1,1,2]"},
      {"PAD by a negative amount",
       graph({x, ints("p", {0, 0, -1, 0, 0, 0, 0, 0}), activation("y", {1, 3, 4, 2})},
             {op(BuiltinOp::kPad, {0, 1}, {2})}, {0}, {2}),
       "operator 0 (PAD): padding -1,0 in dimension 1, expected values in [0, 65536]"},
      {"RESIZE_BILINEAR to size 0",
       graph({x, ints("size", {0, 4}), activation("y", {1, 1, 4, 2})},
             {op(BuiltinOp::kResizeBilinear, {0, 1}, {2}, resize_options(false, true))}, {0}, {2}),
       "operator 0 (RESIZE_BILINEAR): size [0,4], expected positive sizes"},
      {"RESIZE_BILINEAR with both corner modes",
       graph({x, ints("size", {8, 8}), activation("y", {1, 8, 8, 2})},
             {op(BuiltinOp::kResizeBilinear, {0, 1}, {2}, resize_options(true, true))}, {0}, {2}),
       "operator 0 (RESIZE_BILINEAR): align_corners and half_pixel_centers both set, expected at "
       "most one"},
      {"RESHAPE to another number of elements",
       graph({x, activation("y", {1, 30})}, {op(BuiltinOp::kReshape, {0}, {1})}, {0}, {1}),
       "operator 0 (RESHAPE): output [1,30] for input [1,4,4,2], expected FLOAT32 with as many "
       "elements"},
      {"VALID window larger than its input",
       graph({activation("x", {1, 2, 2, 1}), activation("y", {1, 1, 1, 1})},
             {op(BuiltinOp::kMaxPool2d, {0}, {1}, pool_options(3, 1, false))}, {0}, {1}),
       "operator 0 (MAX_POOL_2D): VALID window spanning 3x3 over input 2x2, expected a window "
       "that fits in the input"},
      {"RESHAPE whose shape an operator computes",
       graph({x, activation("v", {3}), activation("s", {3}), activation("y", {1, 16, 2})},
             {op(BuiltinOp::kLogistic, {1}, {2}), op(BuiltinOp::kReshape, {0, 2}, {3})}, {0, 1},
             {3}),
       "operator 1 (RESHAPE): shape tensor 2 's' is FLOAT32 [3], expected 3 constant INT32 "
       "values"},
      {"RESHAPE shape that disagrees with its output",
       graph({x, ints("shape", {1, -1, 4}), activation("y", {1, 16, 2})},
             {op(BuiltinOp::kReshape, {0, 1}, {2})}, {0}, {2}),
       "operator 0 (RESHAPE): shape [1,-1,4] for output [1,16,2], expected the output's sizes, "
       "one of them possibly -1"},
      {"MEAN over other axes",
       graph({x, ints("axes", {1, 3}), activation("y", {1, 2})},
             {op(BuiltinOp::kMean, {0, 1}, {2})}, {0}, {2}),
       "operator 0 (MEAN): axes [1,3], expected [1,2] (height and width)"},
      {"FULLY_CONNECTED weights not 2-D",
       graph({activation("x", {1, 2}), weights("w", {3, 2, 1}), activation("y", {1, 3})},
             {op(BuiltinOp::kFullyConnected, {0, 1}, {2})}, {0}, {2}),
       "operator 0 (FULLY_CONNECTED): weights tensor 1 'w' are [3,2,1], expected 2-D"},
      {"FULLY_CONNECTED input that does not split into rows",
       graph({activation("x", {1, 5}), weights("w", {3, 2}), activation("y", {1, 3})},
             {op(BuiltinOp::kFullyConnected, {0, 1}, {2})}, {0}, {2}),
       "operator 0 (FULLY_CONNECTED): input [1,5] does not split into rows of 2"},
      {"FULLY_CONNECTED keeping its input's dimensions",
       graph({activation("x", {1, 2}), weights("w", {3, 2}), activation("y", {1, 3})},
             {op(BuiltinOp::kFullyConnected, {0, 1}, {2}, keep_num_dims)}, {0}, {2}),
       "operator 0 (FULLY_CONNECTED): keep_num_dims set, expected a 2-D result"},
      // What XNNPACK allocates for one node, beyond its values: tiny files, huge allocations.
      {"RESIZE_BILINEAR to 8192x8192: a table entry and weights per output pixel",
       graph({activation("x", {1, 2, 2, 1}), ints("size", {8192, 8192}),
              activation("y", {1, 8192, 8192, 1})},
             {op(BuiltinOp::kResizeBilinear, {0, 1}, {2}, resize_options(false, true))}, {0}, {2}),
       "operator 0 (RESIZE_BILINEAR): XNNPACK would allocate 2560 MiB for it (indirection table "
       "2048 MiB, interpolation weights 512 MiB), more than the 512 MiB cap on planned memory"},
      {"FULLY_CONNECTED with 1 output over 2^24 inputs: weights padded to 16 outputs",
       graph({activation("x", {1, 1 << 24}), constant("w16", {1, 1 << 24}, TensorType::kFloat16),
              activation("w", {1, 1 << 24}), activation("y", {1, 1})},
             {op(BuiltinOp::kDequantize, {1}, {2}), op(BuiltinOp::kFullyConnected, {0, 2}, {3})},
             {0}, {3}),
       "operator 1 (FULLY_CONNECTED): XNNPACK would allocate 1025 MiB for it (packed weights "
       "1025 MiB), more than the 512 MiB cap on planned memory"},
      {"CONV_2D 3x3 over 4096x4096: a table entry per tap and output pixel",
       graph({activation("x", {1, 4096, 4096, 1}), weights("w", {1, 3, 3, 1}),
              activation("y", {1, 4096, 4096, 1})},
             {op(BuiltinOp::kConv2d, {0, 1}, {2}, conv_options(1, true))}, {0}, {2}),
       "operator 0 (CONV_2D): XNNPACK would allocate 1153 MiB for it (indirection table 1153 "
       "MiB), more than the 512 MiB cap on planned memory"},
      {"DEPTHWISE_CONV_2D 7x7 over 65536 channels: a GEMM per channel, padded to 16 outputs",
       graph({activation("x", {1, 1, 1, 65536}), weights("w", {1, 7, 7, 65536}),
              activation("y", {1, 1, 1, 65536})},
             {op(BuiltinOp::kDepthwiseConv2d, {0, 1}, {2}, depthwise_options(1, true))}, {0}, {2}),
       "operator 0 (DEPTHWISE_CONV_2D): XNNPACK would allocate 789 MiB for it (packed weights "
       "788 MiB), more than the 512 MiB cap on planned memory"},
  };
  // Collects the complete texts seen so far, to show that no two entries produce the same one.
  std::set<std::string> messages;
  for (const BrokenGraph& c : catalogue) {
    SCOPED_TRACE(c.name);
    try {
      XnnRunner runner(TfliteModel::parse(build_model(c.desc), "case.tflite"));
      ADD_FAILURE() << "accepted";
    } catch (const inference::ModelError& e) {
      // The file name passed to parse has to appear in front of messages from the runner as well.
      EXPECT_EQ(e.what(), "case.tflite: " + c.expected);
      // insert reports false when the text is already present. A new entry therefore needs a
      // message of its own, which shows that it does not just repeat an earlier one.
      EXPECT_TRUE(messages.insert(e.what()).second) << "message shared with another case";
    }
  }
}

// The catalogue covers the order with `inner` first. This test adds the reverse and expects the
// same text, so the refusal may not depend on which output is looked at first.
TEST(XnnRunner, RefusesNestedConcatenationsWhateverTheOutputOrder) {
  for (const bool inner_first : {true, false}) {
    SCOPED_TRACE(inner_first ? "inner listed first" : "outer listed first");
    try {
      // The short file name "c" becomes the prefix of the message and is unrelated to the tensor
      // names.
      XnnRunner runner(TfliteModel::parse(build_model(nested_concatenations(inner_first)), "c"));
      ADD_FAILURE() << "accepted";
    } catch (const inference::ModelError& e) {
      EXPECT_EQ(std::string(e.what()),
                "c: operator 2 (CONCATENATION): result tensor 3 'inner' is read by operator 4 "
                "(CONCATENATION), expected only the model output to read it (the parts are "
                "written straight into the output's buffer)");
    }
  }
}

// Models of 150000 operators are refused by their size before their tensors and operators are
// read; a chain at the cap loads and runs. (Load times through gesture_replay --check-model are a
// measurement, README "Tools", not a timed test.)
TEST(XnnRunner, RefusesModelsPastTheOperatorCapAndRunsOneAtIt) {
  // Both graph shapes are expected to be refused with the same text, which depends on the operator
  // count and not on how the operators are connected.
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "chain" : "fan");
    try {
      XnnRunner runner(TfliteModel::parse(logistic_model(150000, chain), "big"));
      ADD_FAILURE() << "accepted";
    } catch (const inference::ModelError& e) {
      EXPECT_EQ(std::string(e.what()),
                "big: model: 150000 operators, expected at most 4096 (the hand models have 165 to "
                "272)");
    }
  }
  // 4096 is the largest count accepted, so this model sits exactly on the boundary and has to pass
  // both parsing and construction.
  XnnRunner runner(TfliteModel::parse(logistic_model(4096, /*chain=*/true), "chain"));
  runner.input()[0] = 0.25F;
  runner.invoke();
  double expected = 0.25;
  // Repeats the logistic once per operator in double. The sequence settles near 0.659, where the
  // slope v * (1 - v) is about 0.22, so float rounding errors shrink from step to step and a
  // tolerance of 1e-5 holds even after 4096 operators.
  for (int i = 0; i < 4096; ++i) expected = 1.0 / (1.0 + std::exp(-expected));
  EXPECT_NEAR(runner.output(0)[0], expected, 1e-5);
}

// The first case is copied out of the temporary list; a reference into it would dangle once that
// statement ends. It has fp16 weights behind DEQUANTIZE, so data derived from the file has to
// survive along with the runner.
TEST(XnnRunner, KeepsWorkingAfterTheModelIsDropped) {
  // The runner owns its weights: the parsed file may go away before the first run.
  const Case c = cases().front();
  // Declared outside the inner block so that the runner outlives the model it was built from.
  std::unique_ptr<XnnRunner> runner;
  {
    // Both the parsed model and the bytes returned by build_model are gone by the closing brace,
    // before the input is filled.
    const TfliteModel model = TfliteModel::parse(build_model(c.desc), "case.tflite");
    runner = std::make_unique<XnnRunner>(model);
  }
  std::copy(c.input.begin(), c.input.end(), runner->input().begin());
  runner->invoke();
  // One value is enough here: it depends on the filter and bias, and the full comparison of this
  // case is made by the first test.
  EXPECT_NEAR(runner->output(0)[0], c.expected[0], 1e-5);
}

}  // namespace
