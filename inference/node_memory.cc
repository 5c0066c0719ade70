#include "inference/node_memory.h"

#include <algorithm>

namespace inference {
namespace {

constexpr uint64_t kFloat = sizeof(float);
constexpr uint64_t kPointer = sizeof(void*);
constexpr uint64_t kExtraBytes = 16;  // XNN_EXTRA_BYTES

// src/init.c, x86-64, f32 GEMM micro-kernels (convolutions and fully connected): mr x nr of 7x16
// (AVX-512), 5x16 (FMA3, AVX), 4x16 with sr 4 (FMA3 on Zen) or 4x8 (SSE); kr 1. The largest of
// each.
constexpr uint64_t kGemmMr = 7;
constexpr uint64_t kGemmNr = 16;
constexpr uint64_t kGemmKrSr = 4;
// f32 depthwise micro-kernels: one pass over 3, 4, 9 or 25 taps, 16 (or 8) channels at a time.
constexpr uint64_t kDwconvChannelTile = 16;
constexpr uint64_t kDwconvTaps[] = {3, 4, 9, 25};
// f32 max pooling: the 9p8x micro-kernel reads up to mr - 1 = 8 pointers past the table.
constexpr uint64_t kMaxPoolMr = 9;
// static_resize_bilinear_2d: 4 pointers and 2 weights per output pixel.
constexpr uint64_t kResizePointers = 4;
constexpr uint64_t kResizeWeights = 2;

uint64_t mul(uint64_t a, uint64_t b) { return saturating_mul(a, b); }
uint64_t add(uint64_t a, uint64_t b) { return saturating_add(a, b); }
uint64_t round_up(uint64_t n, uint64_t q) { return mul((n / q) + (n % q != 0 ? 1 : 0), q); }

struct Shapes {
  const std::vector<size_t>& input;   // NHWC for the windowed nodes
  const std::vector<size_t>& output;  // NHWC for the windowed nodes
};

// A GEMM's packed weights (fully-connected-nc.c and convolution-nhwc.c, create): per group, the
// output channels rounded up to nr, each with `taps` rows of the input channels rounded up to kr*sr
// and a bias.
uint64_t gemm_weights(uint64_t groups, uint64_t taps, uint64_t inputs, uint64_t outputs) {
  const uint64_t per_output = add(mul(mul(taps, round_up(inputs, kGemmKrSr)), kFloat), kFloat);
  return mul(groups, mul(round_up(outputs, kGemmNr), per_output));
}

// An IGEMM's indirection table (convolution-nhwc.c, setup): a pointer per tap for each output
// pixel of one image, the pixels rounded up to mr.
uint64_t igemm_indirection(uint64_t taps, const Shapes& s) {
  const uint64_t pixels = mul(s.output[1], s.output[2]);
  return mul(mul(kPointer, taps), add(pixels, kGemmMr - 1));
}

NodeMemory convolution(const NodeParams& p, const Shapes& s, bool input_padded) {
  const uint64_t taps = mul(p.kernel_height, p.kernel_width);
  NodeMemory m;
  m.packed_weights = gemm_weights(1, taps, p.input_channels, p.output_channels);
  m.zero_buffer = add(kExtraBytes, mul(round_up(p.input_channels, kGemmKrSr), kFloat));
  // A 1x1 window with unit strides and no padding is a plain GEMM, without a table.
  const bool gemm = taps == 1 && p.stride_height == 1 && p.stride_width == 1 && !input_padded;
  if (!gemm) m.indirection = igemm_indirection(taps, s);
  return m;
}

// Groups of one input channel each: the depthwise micro-kernel for a depth multiplier of 1 and a
// window it has a pass for, else a grouped IGEMM (convolution-nhwc.c, create and setup).
NodeMemory depthwise(const NodeParams& p, const Shapes& s) {
  const uint64_t taps = mul(p.kernel_height, p.kernel_width);
  const uint64_t channels = p.input_channels;
  const uint64_t multiplier = channels == 0 ? 0 : p.output_channels / channels;
  NodeMemory m;
  if (multiplier == 1 &&
      std::find(std::begin(kDwconvTaps), std::end(kDwconvTaps), taps) != std::end(kDwconvTaps)) {
    const uint64_t c_stride = round_up(channels, kDwconvChannelTile);
    m.packed_weights = mul(add(mul(taps, kFloat), kFloat), c_stride);
    m.zero_buffer = add(kExtraBytes, mul(c_stride, kFloat));
    // A row of taps per output row: the first pixel's window, then a step per further pixel.
    const uint64_t step_width = p.dilation_width == 1 ? p.stride_width : p.kernel_width;
    const uint64_t step_height = add(taps, mul(mul(s.output[2] - 1, step_width), p.kernel_height));
    m.indirection = mul(kPointer, mul(s.output[1], step_height));
    return m;
  }
  m.packed_weights = gemm_weights(channels, taps, 1, multiplier);
  m.zero_buffer = add(kExtraBytes, mul(kGemmKrSr, kFloat));
  m.indirection = igemm_indirection(taps, s);
  return m;
}

// max-pooling-nhwc.c, setup.
NodeMemory max_pooling(const NodeParams& p, const Shapes& s) {
  const uint64_t taps = mul(p.kernel_height, p.kernel_width);
  const uint64_t step_width = std::min<uint64_t>(p.stride_width, p.kernel_width);
  const uint64_t step_height = add(taps, mul(mul(s.output[2] - 1, step_width), p.kernel_height));
  NodeMemory m;
  m.indirection = mul(kPointer, add(kMaxPoolMr - 1, mul(s.output[1], step_height)));
  return m;
}

// resize-bilinear-nhwc.c, setup: per output pixel of one image.
NodeMemory resize(const Shapes& s) {
  const uint64_t pixels = mul(s.output[1], s.output[2]);
  NodeMemory m;
  m.indirection = mul(mul(kPointer, kResizePointers), pixels);
  m.interpolation_weights = mul(mul(kFloat, kResizeWeights), pixels);
  return m;
}

}  // namespace

NodeMemory node_memory(const PlanNode& node, std::span<const PlanValue> values, bool input_padded) {
  const NodeParams& p = node.params;
  const Shapes s{values[node.inputs[0]].dims, values[node.outputs[0]].dims};
  NodeMemory m;
  switch (node.kind) {
    case NodeKind::kConvolution2d:
      return convolution(p, s, input_padded);
    case NodeKind::kDepthwiseConvolution2d:
      return depthwise(p, s);
    case NodeKind::kFullyConnected:  // fully-connected-nc.c, create
      m.packed_weights = gemm_weights(1, 1, p.input_channels, p.output_channels);
      return m;
    case NodeKind::kMaxPooling2d:
      return max_pooling(p, s);
    case NodeKind::kStaticResizeBilinear2d:
      return resize(s);
    case NodeKind::kPrelu:  // prelu-nc.c, create: the slope
      m.packed_weights = add(mul(s.input.back(), kFloat), kExtraBytes);
      return m;
    case NodeKind::kGlobalAveragePooling2d:  // global-average-pooling-nwc.c, create
      m.zero_buffer = add(mul(s.input.back(), kFloat), kExtraBytes);
      return m;
    case NodeKind::kAdd2:
    case NodeKind::kSigmoid:
    case NodeKind::kStaticConstantPad:
    case NodeKind::kStaticReshape:
      return m;
  }
  return m;
}

}  // namespace inference
