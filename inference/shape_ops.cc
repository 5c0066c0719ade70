// PAD, RESIZE_BILINEAR and RESHAPE: ops that change a tensor's shape; their sizes are constants.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inference/ops.h"

namespace inference {
namespace {

// Tensor slots, as TFLite's pad.cc, resize_bilinear.cc and reshape.cc name them.
constexpr int kInputTensor = 0;
constexpr int kPaddingsTensor = 1;
constexpr int kSizeTensor = 1;
constexpr int kShapeTensor = 1;
constexpr int kOutputTensor = 0;

// The most a PAD adds before or after one dimension.
constexpr int32_t kMaxPadding = 1 << 16;

}  // namespace

// The paddings hold (before, after) for each dimension of the input.
void visit_pad(Node& node) {
  node.expect_arity(2, 2);
  const Tensor& x = node.activation_input(kInputTensor, 0, "input");
  const size_t rank = x.shape.size();
  const std::vector<int32_t> pads = node.int_values(kPaddingsTensor, rank * 2, "paddings");
  std::vector<size_t> before(rank);
  std::vector<size_t> after(rank);
  std::vector<int32_t> expected(rank);
  for (size_t d = 0; d < rank; ++d) {
    const int32_t pre = pads[2 * d];
    const int32_t post = pads[2 * d + 1];
    if (pre < 0 || post < 0 || pre > kMaxPadding || post > kMaxPadding) {
      node.fail("padding " + std::to_string(pre) + "," + std::to_string(post) + " in dimension " +
                std::to_string(d) + ", expected values in [0, " + std::to_string(kMaxPadding) +
                "]");
    }
    before[d] = static_cast<size_t>(pre);
    after[d] = static_cast<size_t>(post);
    // At most 2^24 + 2^17: the shape and the pads are bounded above.
    expected[d] = static_cast<int32_t>(int64_t{x.shape[d]} + pre + post);
  }
  node.expect_output(kOutputTensor, expected);
  NodeParams p;
  p.pre_paddings = std::move(before);
  p.post_paddings = std::move(after);
  node.add(NodeKind::kStaticConstantPad, {node.input_value(kInputTensor)}, std::move(p));
}

void visit_resize_bilinear(Node& node) {
  node.expect_arity(2, 2);
  const Tensor& x = node.activation_input(kInputTensor, 4, "input");
  const std::vector<int32_t> size = node.int_values(kSizeTensor, 2, "size");
  if (size[0] < 1 || size[1] < 1) {
    node.fail("size " + shape_string(size) + ", expected positive sizes");
  }
  node.expect_output(kOutputTensor, {x.shape[0], size[0], size[1], x.shape[3]});
  const OpOptions& o = node.options();
  if (o.align_corners && o.half_pixel_centers) {
    node.fail("align_corners and half_pixel_centers both set, expected at most one");
  }
  // Half-pixel centres are XNNPACK's default; TF1's legacy mapping has neither flag set.
  NodeParams p;
  p.new_height = static_cast<size_t>(size[0]);
  p.new_width = static_cast<size_t>(size[1]);
  if (o.align_corners) p.resize_mode = ResizeMode::kAlignCorners;
  if (!o.align_corners && !o.half_pixel_centers) p.resize_mode = ResizeMode::kLegacy;
  node.add(NodeKind::kStaticResizeBilinear2d, {node.input_value(kInputTensor)}, std::move(p));
}

// The new shape is the output tensor's. The optional shape input must be a constant that agrees
// with it: XNNPACK is never handed that input, so a computed one would leave the operator that
// computes it without a reader there. NHWC order is kept, so the data is only reinterpreted.
void visit_reshape(Node& node) {
  node.expect_arity(1, 2);
  const Tensor& x = node.activation_input(kInputTensor, 0, "input");
  const Tensor& y = node.output(kOutputTensor);
  if (y.type != TensorType::kFloat32 || y.num_elements() != x.num_elements() ||
      y.shape.size() > kMaxDims) {
    node.fail("output " + shape_string(y.shape) + " for input " + shape_string(x.shape) +
              ", expected FLOAT32 with as many elements");
  }
  if (node.has_input(kShapeTensor)) {
    const std::vector<int32_t> shape = node.int_values(kShapeTensor, y.shape.size(), "shape");
    // As TFLite reads it: each size as the output's, or one -1 for the size the others leave.
    bool agrees = std::count(shape.begin(), shape.end(), -1) <= 1;
    for (size_t d = 0; agrees && d < shape.size(); ++d) {
      agrees = shape[d] == -1 || shape[d] == y.shape[d];
    }
    if (!agrees) {
      node.fail("shape " + shape_string(shape) + " for output " + shape_string(y.shape) +
                ", expected the output's sizes, one of them possibly -1");
    }
  }
  node.add(NodeKind::kStaticReshape, {node.input_value(kInputTensor)}, {});
}

}  // namespace inference
