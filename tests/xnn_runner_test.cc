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

#include "tests/model_builder.h"

namespace {

using namespace testing_models;
using inference::TfliteModel;
using inference::XnnRunner;

// A 4-D NHWC tensor with N = 1.
struct Image {
  int h = 0, w = 0, c = 0;
  std::vector<float> v;
  float at(int y, int x, int ch) const { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
  float& at(int y, int x, int ch) { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
};

std::vector<float> random_values(size_t n, std::mt19937& rng, float lo = -1.0F, float hi = 1.0F) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// TFLite SAME padding: the output covers ceil(in / stride) positions; the pad before is half the
// total.
int same_out(int in, int stride) { return (in + stride - 1) / stride; }
int same_pad_before(int in, int k, int stride) {
  return std::max((same_out(in, stride) - 1) * stride + k - in, 0) / 2;
}

// Convolution; `depthwise` filters are [1,k,k,C], others [O,k,k,C].
Image naive_conv(const Image& x, const std::vector<float>& filter, const std::vector<float>& bias,
                 int out_c, int k, int stride, bool same, bool depthwise, float lo, float hi) {
  Image y;
  y.h = same ? same_out(x.h, stride) : (x.h - k) / stride + 1;
  y.w = same ? same_out(x.w, stride) : (x.w - k) / stride + 1;
  y.c = out_c;
  y.v.assign(static_cast<size_t>(y.h) * y.w * y.c, 0.0F);
  const int pt = same ? same_pad_before(x.h, k, stride) : 0;
  const int pl = same ? same_pad_before(x.w, k, stride) : 0;
  for (int oy = 0; oy < y.h; ++oy) {
    for (int ox = 0; ox < y.w; ++ox) {
      for (int o = 0; o < out_c; ++o) {
        double sum = bias[static_cast<size_t>(o)];
        for (int ky = 0; ky < k; ++ky) {
          for (int kx = 0; kx < k; ++kx) {
            const int iy = oy * stride + ky - pt;
            const int ix = ox * stride + kx - pl;
            if (iy < 0 || ix < 0 || iy >= x.h || ix >= x.w) continue;
            if (depthwise) {
              sum += x.at(iy, ix, o) * filter[(static_cast<size_t>(ky) * k + kx) * out_c + o];
            } else {
              for (int ci = 0; ci < x.c; ++ci) {
                sum += x.at(iy, ix, ci) *
                       filter[((static_cast<size_t>(o) * k + ky) * k + kx) * x.c + ci];
              }
            }
          }
        }
        y.at(oy, ox, o) = std::clamp(static_cast<float>(sum), lo, hi);
      }
    }
  }
  return y;
}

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
        float best = -std::numeric_limits<float>::infinity();
        for (int ky = 0; ky < k; ++ky) {
          for (int kx = 0; kx < k; ++kx) {
            const int iy = oy * stride + ky - pt;
            const int ix = ox * stride + kx - pl;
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
  const auto source = [](int d, int in, int out, int& lo, int& hi, float& t) {
    const float s =
        (static_cast<float>(d) + 0.5F) * static_cast<float>(in) / static_cast<float>(out) - 0.5F;
    const float f = std::floor(s);
    lo = std::max(static_cast<int>(f), 0);
    hi = std::min(static_cast<int>(std::ceil(s)), in - 1);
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
        const float top = x.at(y0, x0, ch) + (x.at(y0, x1, ch) - x.at(y0, x0, ch)) * tx;
        const float bottom = x.at(y1, x0, ch) + (x.at(y1, x1, ch) - x.at(y1, x0, ch)) * tx;
        y.at(oy, ox, ch) = top + (bottom - top) * ty;
      }
    }
  }
  return y;
}

std::vector<uint8_t> to_fp16_bytes(const std::vector<float>& v) {
  cv::Mat half;
  cv::Mat(1, static_cast<int>(v.size()), CV_32F, const_cast<float*>(v.data()))
      .convertTo(half, CV_16F);
  return {half.data, half.data + v.size() * 2};
}

// Rounds through fp16, as weights stored in half precision are.
std::vector<float> fp16_round(const std::vector<float>& v) {
  cv::Mat half;
  cv::Mat back;
  cv::Mat(1, static_cast<int>(v.size()), CV_32F, const_cast<float*>(v.data()))
      .convertTo(half, CV_16F);
  half.convertTo(back, CV_32F);
  return {back.ptr<float>(), back.ptr<float>() + v.size()};
}

struct Case {
  std::string name;
  ModelSpec desc;
  std::vector<float> input;
  std::vector<float> expected;  // the model's single output
};

constexpr float kInf = std::numeric_limits<float>::infinity();

// One convolution case: weights are stored as fp16 behind DEQUANTIZE, as in the hand models.
Case conv_case(const std::string& name, bool depthwise, int h, int w, int c, int out_c, int k,
               int stride, bool same, int8_t activation, std::mt19937& rng) {
  Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
  const std::vector<int32_t> fshape =
      depthwise ? std::vector<int32_t>{1, k, k, out_c} : std::vector<int32_t>{out_c, k, k, c};
  std::vector<float> filter =
      fp16_round(random_values(static_cast<size_t>(k) * k * out_c * (depthwise ? 1 : c), rng));
  std::vector<float> bias = fp16_round(random_values(static_cast<size_t>(out_c), rng));
  const float hi = activation == 3 ? 6.0F : kInf;
  const float lo = activation == 3 ? 0.0F : -kInf;
  const Image y = naive_conv(x, filter, bias, out_c, k, stride, same, depthwise, lo, hi);
  ModelSpec s;
  s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
               {"filter16", TensorType::kFloat16, fshape, to_fp16_bytes(filter)},
               {"bias16", TensorType::kFloat16, {out_c}, to_fp16_bytes(bias)},
               {"filter", TensorType::kFloat32, fshape, {}},
               {"bias", TensorType::kFloat32, {out_c}, {}},
               {"y", TensorType::kFloat32, {1, y.h, y.w, out_c}, {}}};
  s.ops = {{static_cast<int32_t>(BuiltinOp::kDequantize), {1}, {3}, 0, {}},
           {static_cast<int32_t>(BuiltinOp::kDequantize), {2}, {4}, 0, {}},
           {static_cast<int32_t>(depthwise ? BuiltinOp::kDepthwiseConv2d : BuiltinOp::kConv2d),
            {0, 3, 4},
            {5},
            static_cast<uint8_t>(depthwise ? 2 : 1),
            depthwise ? depthwise_options(stride, same, activation)
                      : conv_options(stride, same, activation)}};
  s.inputs = {0};
  s.outputs = {5};
  return {name, s, x.v, y.v};
}

std::vector<Case> cases() {
  std::mt19937 rng(20261215);
  std::vector<Case> out;
  out.push_back(
      conv_case("conv 5x5 stride 2 SAME (palm stem)", false, 12, 12, 3, 8, 5, 2, true, 0, rng));
  out.push_back(conv_case("conv 3x3 stride 2 SAME RELU6 (hand stem)", false, 11, 10, 3, 4, 3, 2,
                          true, 3, rng));
  out.push_back(conv_case("conv 1x1 VALID", false, 6, 5, 7, 9, 1, 1, false, 0, rng));
  out.push_back(conv_case("depthwise 5x5 stride 1 SAME", true, 9, 9, 6, 6, 5, 1, true, 0, rng));
  out.push_back(conv_case("depthwise 5x5 stride 2 SAME", true, 10, 10, 4, 4, 5, 2, true, 0, rng));
  out.push_back(
      conv_case("depthwise 3x3 stride 2 SAME RELU6", true, 8, 7, 5, 5, 3, 2, true, 3, rng));

  {  // PReLU with a [1,1,C] slope
    const int h = 5, w = 4, c = 6;
    Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
    const std::vector<float> slope = random_values(c, rng, 0.0F, 0.5F);
    Image y = x;
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] = x.v[i] >= 0 ? x.v[i] : x.v[i] * slope[i % c];
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"slope", TensorType::kFloat32, {1, 1, c}, bytes_of(slope)},
                 {"y", TensorType::kFloat32, {1, h, w, c}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kPrelu), {0, 1}, {2}, 0, {}}};
    s.inputs = {0};
    s.outputs = {2};
    out.push_back({"prelu with [1,1,C] slope", s, x.v, y.v});
  }
  for (const auto& [in, outsz] : {std::pair{6, 12}, std::pair{12, 24}, std::pair{5, 7}}) {
    const int c = 3;
    Image x{in, in, c, random_values(static_cast<size_t>(in) * in * c, rng)};
    const Image y = naive_resize_half_pixel(x, outsz, outsz);
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, in, in, c}, {}},
                 {"size", TensorType::kInt32, {2}, bytes_of(std::vector<int32_t>{outsz, outsz})},
                 {"y", TensorType::kFloat32, {1, outsz, outsz, c}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kResizeBilinear),
              {0, 1},
              {2},
              15,
              resize_options(false, true)}};
    s.inputs = {0};
    s.outputs = {2};
    out.push_back(
        {"resize bilinear half-pixel " + std::to_string(in) + "->" + std::to_string(outsz), s, x.v,
         y.v});
  }
  for (const bool same : {true, false}) {
    const int h = 7, w = 8, c = 4;
    Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
    const Image y = naive_max_pool(x, 2, 2, same);
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"y", TensorType::kFloat32, {1, y.h, y.w, c}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kMaxPool2d), {0}, {1}, 5, pool_options(2, 2, same)}};
    s.inputs = {0};
    s.outputs = {1};
    out.push_back({std::string("max pool 2x2 stride 2 ") + (same ? "SAME" : "VALID"), s, x.v, y.v});
  }
  {  // zero channels appended, as the palm model widens its features
    const int h = 3, w = 3, c = 2;
    Image x{h, w, c, random_values(static_cast<size_t>(h) * w * c, rng)};
    Image y{h, w, 5, std::vector<float>(static_cast<size_t>(h) * w * 5, 0.0F)};
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j)
        for (int ch = 0; ch < c; ++ch) y.at(i, j, ch + 1) = x.at(i, j, ch);
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"pads",
                  TensorType::kInt32,
                  {4, 2},
                  bytes_of(std::vector<int32_t>{0, 0, 0, 0, 0, 0, 1, 2})},
                 {"y", TensorType::kFloat32, {1, h, w, 5}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kPad), {0, 1}, {2}, 0, {}}};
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
      double acc = bias[k];
      for (int ch = 0; ch < c; ++ch) {
        double mean = 0;
        for (int i = 0; i < h * w; ++i) mean += x.v[static_cast<size_t>(i) * c + ch];
        acc += mean / (h * w) * wts[static_cast<size_t>(k) * c + ch];
      }
      y[k] = static_cast<float>(1.0 / (1.0 + std::exp(-acc)));
    }
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, h, w, c}, {}},
                 {"axes", TensorType::kInt32, {2}, bytes_of(std::vector<int32_t>{1, 2})},
                 {"mean", TensorType::kFloat32, {1, c}, {}},
                 {"w", TensorType::kFloat32, {o, c}, bytes_of(wts)},
                 {"b", TensorType::kFloat32, {o}, bytes_of(bias)},
                 {"fc", TensorType::kFloat32, {1, o}, {}},
                 {"y", TensorType::kFloat32, {1, o}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kMean), {0, 1}, {2}, 0, {}},
             {static_cast<int32_t>(BuiltinOp::kFullyConnected), {2, 3, 4}, {5}, 0, {}},
             {static_cast<int32_t>(BuiltinOp::kLogistic), {5}, {6}, 0, {}}};
    s.inputs = {0};
    s.outputs = {6};
    out.push_back({"mean, fully connected, logistic", s, x.v, y});
  }
  {  // the palm heads: two maps reshaped to rows and concatenated along axis 1, plus a residual add
    const int c = 4;
    Image x{2, 2, c, random_values(size_t{2} * 2 * c, rng)};
    std::vector<float> y;
    for (float v : x.v) y.push_back(2 * v);  // x + x as 4 rows
    for (int ch = 0; ch < c; ++ch) {         // then the 2x2 maximum as one row
      y.push_back(std::max({x.at(0, 0, ch), x.at(0, 1, ch), x.at(1, 0, ch), x.at(1, 1, ch)}));
    }
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, 2, 2, c}, {}},
                 {"sum", TensorType::kFloat32, {1, 2, 2, c}, {}},
                 {"rows_a", TensorType::kFloat32, {1, 4, c}, {}},
                 {"max", TensorType::kFloat32, {1, 1, 1, c}, {}},
                 {"rows_b", TensorType::kFloat32, {1, 1, c}, {}},
                 {"y", TensorType::kFloat32, {1, 5, c}, {}}};
    s.ops = {{static_cast<int32_t>(BuiltinOp::kAdd), {0, 0}, {1}, 11, {}},
             {static_cast<int32_t>(BuiltinOp::kReshape), {1}, {2}, 0, {}},
             {static_cast<int32_t>(BuiltinOp::kMaxPool2d), {0}, {3}, 5, pool_options(2, 2, false)},
             {static_cast<int32_t>(BuiltinOp::kReshape), {3}, {4}, 0, {}},
             {static_cast<int32_t>(BuiltinOp::kConcatenation), {2, 4}, {5}, 10, concat_options(1)}};
    s.inputs = {0};
    s.outputs = {5};
    out.push_back({"add, reshape and concatenation into one output", s, x.v, y});
  }
  return out;
}

TEST(XnnRunner, MatchesNaiveKernelsOnSeededRandomTensors) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const TfliteModel model = TfliteModel::parse(build_model(c.desc), "case.tflite");
    XnnRunner runner(model);
    ASSERT_EQ(runner.input().size(), c.input.size());
    std::copy(c.input.begin(), c.input.end(), runner.input().begin());
    runner.invoke();
    const std::span<const float> got = runner.output(0);
    ASSERT_EQ(got.size(), c.expected.size());
    float worst = 0.0F;
    for (size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::abs(got[i] - c.expected[i]) / (1.0F + std::abs(c.expected[i])));
    }
    EXPECT_LT(worst, 1e-5F) << c.name;
  }
}

// Window sizes, strides and dilations are int32 fields of the file; the arithmetic on them must not
// overflow, and each case must get the message that describes it.
TEST(XnnRunner, WindowArithmeticOnHugeFieldsGivesTheTrueMessage) {
  const auto one_op = [](BuiltinOp op, uint8_t options_type, OptionsWriter options,
                         std::vector<int32_t> in, std::vector<int32_t> out,
                         std::vector<int32_t> filter = {}) {
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, std::move(in), {}},
                 {"y", TensorType::kFloat32, std::move(out), {}}};
    std::vector<int32_t> inputs = {0};
    if (!filter.empty()) {
      size_t n = 1;
      for (int32_t d : filter) n *= static_cast<size_t>(d);
      s.tensors.push_back({"w", TensorType::kFloat32, filter, bytes_of(std::vector<float>(n, 1))});
      inputs.push_back(2);
    }
    s.ops = {{static_cast<int32_t>(op), inputs, {1}, options_type, std::move(options)}};
    s.inputs = {0};
    s.outputs = {1};
    return s;
  };
  const auto dilated_depthwise = [](int32_t dilation) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
      b.AddElement<int8_t>(field(0), 1, -1);  // VALID
      b.AddElement<int32_t>(field(1), 1, -1);
      b.AddElement<int32_t>(field(2), 1, -1);
      b.AddElement<int32_t>(field(3), 1, -1);
      b.AddElement<int32_t>(field(5), dilation, -1);
      b.AddElement<int32_t>(field(6), dilation, -1);
    };
  };
  struct Shape {
    const char* name;
    ModelSpec desc;
    std::string expected;
  };
  const std::vector<Shape> cases = {
      {"65536x65536 pool: 2^32 elements, not a 1x1 window",
       one_op(BuiltinOp::kMaxPool2d, 5, pool_options(65536, 1, true), {1, 2, 2, 1}, {1, 2, 2, 1}),
       "case.tflite: operator 0 (MAX_POOL_2D): window 65536x65536 over 2x2 outputs needs an "
       "indirection table of 131072 MiB, more than the 512 MiB cap on planned memory"},
      {"a true 1x1 pool",
       one_op(BuiltinOp::kMaxPool2d, 5, pool_options(1, 1, true), {1, 2, 2, 1}, {1, 2, 2, 1}),
       "case.tflite: operator 0 (MAX_POOL_2D): pooling window 1x1, expected at least 2 elements"},
      {"SAME stride 2^31-1: in + stride - 1",
       one_op(BuiltinOp::kConv2d, 1, conv_options(2147483647, true), {1, 16, 16, 1}, {1, 16, 16, 1},
              {1, 1, 1, 1}),
       "case.tflite: operator 0 (CONV_2D): output tensor 1 'y' is FLOAT32 [1,16,16,1], expected "
       "FLOAT32 [1,1,1,1]"},
      {"VALID 3x3 with dilation 2^30: (kernel - 1) * dilation",
       one_op(BuiltinOp::kDepthwiseConv2d, 2, dilated_depthwise(1 << 30), {1, 8, 8, 1},
              {1, 6, 6, 1}, {1, 3, 3, 1}),
       "case.tflite: operator 0 (DEPTHWISE_CONV_2D): output tensor 1 'y' is FLOAT32 [1,6,6,1], "
       "expected FLOAT32 [1,0,0,1]"},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      XnnRunner runner(TfliteModel::parse(build_model(c.desc), "case.tflite"));
      ADD_FAILURE() << "accepted";
    } catch (const inference::ModelError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

TEST(XnnRunner, KeepsWorkingAfterTheModelIsDropped) {
  // The runner owns its weights: the parsed file may go away before the first run.
  const Case c = cases().front();
  std::unique_ptr<XnnRunner> runner;
  {
    const TfliteModel model = TfliteModel::parse(build_model(c.desc), "case.tflite");
    runner = std::make_unique<XnnRunner>(model);
  }
  std::copy(c.input.begin(), c.input.end(), runner->input().begin());
  runner->invoke();
  EXPECT_NEAR(runner->output(0)[0], c.expected[0], 1e-5);
}

}  // namespace
