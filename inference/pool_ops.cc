// MAX_POOL_2D, and MEAN over height and width, which is a global average pool.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "inference/ops.h"

namespace inference {
namespace {

// Tensor slots, as TFLite's pooling.cc and reduce.cc name them.
constexpr int kInputTensor = 0;
constexpr int kAxisTensor = 1;
constexpr int kOutputTensor = 0;

}  // namespace

void visit_max_pool_2d(Node& node) {
  node.expect_arity(1, 1);
  const Tensor& x = node.activation_input(kInputTensor, 4, "input");
  OpOptions o = node.options();
  o.dilation_h = o.dilation_w = 1;
  node.expect_window(o, o.filter_h, o.filter_w);
  if (o.filter_h == 1 && o.filter_w == 1) {
    node.fail("pooling window 1x1, expected at least 2 elements");
  }
  node.expect_output(kOutputTensor, node.window_output(x, o, o.filter_h, o.filter_w, x.shape[3]));
  node.add(NodeKind::kMaxPooling2d, {node.input_value(kInputTensor)},
           window_params(o, o.filter_h, o.filter_w, node.output_range(o.activation)));
}

// XNNPACK writes N*C means whatever the output value's dimensions, so the output keeps the
// model's shape, [N,1,1,C] or [N,C]: every value has its tensor's dimensions, and the checks of the
// operators that read it hold for what XNNPACK sees.
void visit_mean(Node& node) {
  node.expect_arity(2, 2);
  const Tensor& x = node.activation_input(kInputTensor, 4, "input");
  std::vector<int32_t> axes = node.int_values(kAxisTensor, 2, "axes");
  for (int32_t& a : axes) a = a < 0 ? a + 4 : a;
  std::sort(axes.begin(), axes.end());
  if (axes != std::vector<int32_t>{1, 2}) {
    node.fail("axes " + shape_string(axes) + ", expected [1,2] (height and width)");
  }
  const int32_t n = x.shape[0];
  const int32_t c = x.shape[3];
  node.expect_output(kOutputTensor, node.options().keep_dims ? std::vector<int32_t>{n, 1, 1, c}
                                                             : std::vector<int32_t>{n, c});
  node.add(NodeKind::kGlobalAveragePooling2d, {node.input_value(kInputTensor)}, {});
}

}  // namespace inference
