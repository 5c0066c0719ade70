// ADD, PRELU and LOGISTIC: ops that map each element (or pair of elements) on its own.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inference/ops.h"

namespace inference {
namespace {

// Tensor slots, as TFLite's add.cc and activations.cc name them.
constexpr int kInputTensor = 0;
constexpr int kInputTensor1 = 0;
constexpr int kInputTensor2 = 1;
constexpr int kSlopeTensor = 1;  // PRELU's alpha
constexpr int kOutputTensor = 0;

}  // namespace

// Numpy broadcasting, aligned at the last dimension.
void visit_add(Node& node) {
  node.expect_arity(2, 2);
  const Tensor& a = node.activation_input(kInputTensor1, 0, "input 0");
  const Tensor& b = node.activation_input(kInputTensor2, 0, "input 1");
  const size_t rank = std::max(a.shape.size(), b.shape.size());
  std::vector<int32_t> expected(rank);
  for (size_t d = 0; d < rank; ++d) {
    const int32_t da = d < rank - a.shape.size() ? 1 : a.shape[d - (rank - a.shape.size())];
    const int32_t db = d < rank - b.shape.size() ? 1 : b.shape[d - (rank - b.shape.size())];
    if (da != db && da != 1 && db != 1) {
      node.fail("inputs " + shape_string(a.shape) + " and " + shape_string(b.shape) +
                " do not broadcast");
    }
    expected[d] = std::max(da, db);
  }
  node.expect_output(kOutputTensor, expected);
  const OutputRange range = node.output_range(node.options().activation);
  NodeParams p;
  p.output_min = range.min;
  p.output_max = range.max;
  node.add(NodeKind::kAdd2, {node.input_value(kInputTensor1), node.input_value(kInputTensor2)},
           std::move(p));
}

// The slope must vary along channels only: [C], [1,C], [1,1,C] ... all hold the same data, which
// XNNPACK takes as 1-D.
void visit_prelu(Node& node) {
  node.expect_arity(2, 2);
  const Tensor& x = node.activation_input(kInputTensor, 4, "input");
  const Tensor& s = node.input(kSlopeTensor);
  const int32_t channels = x.shape[3];
  bool per_channel =
      node.is_static_input(kSlopeTensor) && !s.shape.empty() && s.shape.back() == channels;
  for (size_t d = 0; per_channel && d + 1 < s.shape.size(); ++d) per_channel = s.shape[d] == 1;
  if (!per_channel) {
    node.fail("slope " + node.input_item(kSlopeTensor) + " is " + shape_string(s.shape) +
              ", expected constant FLOAT32 [1,1," + std::to_string(channels) + "]");
  }
  node.expect_output(kOutputTensor, x.shape);
  node.add(NodeKind::kPrelu,
           {node.input_value(kInputTensor),
            node.static_input_value_as(kSlopeTensor, {static_cast<size_t>(channels)})},
           {});
}

void visit_logistic(Node& node) {
  node.expect_arity(1, 1);
  const Tensor& x = node.activation_input(kInputTensor, 0, "input");
  node.expect_output(kOutputTensor, x.shape);
  node.add(NodeKind::kSigmoid, {node.input_value(kInputTensor)}, {});
}

}  // namespace inference
