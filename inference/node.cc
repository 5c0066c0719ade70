/*
 * Checks one operator's slots, shapes and options, then turns it into a plan node that refers to
 * its tensors by value id. The checks lean on one another: expect_arity makes the unchecked slot
 * indexing of the others valid, and expect_window makes the arithmetic in window_output valid. A
 * failed check throws, so code after it can rely on what it tested. Once they pass, output_range
 * and window_params supply the parameters, and add() hands the finished node to the shared
 * PlanBuilder.
 */
#include "inference/node.h"

#include <cstring>
#include <limits>
#include <utility>

namespace inference {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The extent a window covers with its dilation. Computed in 64 bits: window sizes, strides and
// dilations are int32 fields of the file, and their products overflow 32 bits.
int64_t window_extent(int64_t kernel, int64_t dilation) { return (kernel - 1) * dilation + 1; }

// SAME and VALID output extents, as TFLite computes them; never more than `in` (stride >= 1). 0
// for a VALID window that does not fit in the input.
int64_t conv_output_size(Padding padding, int64_t in, int64_t kernel, int64_t stride,
                         int64_t dilation) {
  // A kernel of 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5 inputs.
  const int64_t effective = window_extent(kernel, dilation);
  // Rounds in / stride up, whatever the kernel: 7 inputs at stride 2 give (7 + 1) / 2 = 4.
  if (padding == Padding::kSame) return (in + stride - 1) / stride;
  // The comparison is needed because division truncates toward zero: 4 inputs under an extent of 5
  // at stride 2 would give -1 / 2 + 1 = 1 instead of 0.
  return in < effective ? 0 : (in - effective) / stride + 1;
}

}  // namespace

// Holds references to the builder and the operator, so both must outlive the Node.
Node::Node(PlanBuilder& plan, int index)
    : plan_(plan),
      op_(plan.model().operators()[static_cast<size_t>(index)]),
      item_(plan.op_item(index)) {}

// The size test comes first because an optional input may be left off the end of the list as well
// as marked -1.
bool Node::has_input(int slot) const {
  return static_cast<size_t>(slot) < op_.inputs.size() && input_index(slot) >= 0;
}

void Node::expect_arity(size_t min_inputs, size_t max_inputs) const {
  if (op_.inputs.size() < min_inputs || op_.inputs.size() > max_inputs || op_.outputs.size() != 1) {
    fail("has " + std::to_string(op_.inputs.size()) + " inputs and " +
         std::to_string(op_.outputs.size()) + " outputs, expected " + std::to_string(min_inputs) +
         (max_inputs != min_inputs ? " to " + std::to_string(max_inputs) : "") + " and 1");
  }
  // Optional slots may still be -1 here; has_input tells.
  for (size_t k = 0; k < min_inputs; ++k) {
    if (op_.inputs[k] < 0) fail("input " + std::to_string(k) + " is missing");
  }
}

const Tensor& Node::activation_input(int slot, size_t rank, const char* role) const {
  const Tensor& x = input(slot);
  // Static also covers a DEQUANTIZE result, which has no constant data of its own but is folded
  // into the weights.
  const bool constant = is_static_input(slot);
  if (x.type != TensorType::kFloat32 || constant || (rank != 0 && x.shape.size() != rank)) {
    fail(std::string(role) + " " + input_item(slot) + " is " + type_name(x.type) + " " +
         shape_string(x.shape) + (constant ? " constant" : "") + ", expected a FLOAT32 " +
         (rank != 0 ? std::to_string(rank) + "-D " : "") + "activation");
  }
  return x;
}

// Needs no type test: a tensor becomes static only as a FLOAT32 constant or as a conversion's
// checked FLOAT32 output.
void Node::expect_weights(int slot, const std::vector<int32_t>& expected, const char* role) const {
  const Tensor& w = input(slot);
  const bool constant = is_static_input(slot);
  if (!constant || w.shape != expected) {
    fail(std::string(role) + " " + input_item(slot) + " is " + (constant ? "" : "non-constant ") +
         shape_string(w.shape) + ", expected constant FLOAT32 " + shape_string(expected));
  }
}

std::vector<int32_t> Node::int_values(int slot, size_t count, const char* role) const {
  const Tensor& p = input(slot);
  if (p.type != TensorType::kInt32 || !p.is_constant() || p.num_elements() != count) {
    fail(std::string(role) + " " + input_item(slot) + " is " + type_name(p.type) + " " +
         shape_string(p.shape) + ", expected " + std::to_string(count) + " constant INT32 values");
  }
  std::vector<int32_t> values(count);
  // The element count was matched above, so this copies exactly count * 4 bytes; copying puts no
  // alignment demand on the source.
  std::memcpy(values.data(), p.data.data(), count * sizeof(int32_t));
  return values;
}

// The match is exact, rank included: [1, 10] does not pass for [10].
void Node::expect_output(int slot, const std::vector<int32_t>& expected) const {
  const Tensor& y = output(slot);
  if (y.type != TensorType::kFloat32 || y.shape != expected) {
    fail("output " + plan_.tensor_item(output_index(slot)) + " is " + type_name(y.type) + " " +
         shape_string(y.shape) + ", expected FLOAT32 " + shape_string(expected));
  }
}

// An infinite bound leaves that side unclamped.
OutputRange Node::output_range(Activation activation) const {
  switch (activation) {
    case Activation::kNone:
      return {-kInf, kInf};
    case Activation::kRelu:
      return {0.0F, kInf};
    case Activation::kReluN1To1:
      return {-1.0F, 1.0F};
    case Activation::kRelu6:
      return {0.0F, 6.0F};
    default:
      break;
  }
  fail("fused activation " + std::to_string(static_cast<int>(activation)) +
       ", expected NONE, RELU, RELU_N1_TO_1 or RELU6");
}

// Run this before window_output, which divides by the strides. The padding test matters too, since
// later code takes anything other than SAME as VALID.
void Node::expect_window(const OpOptions& o, int32_t kh, int32_t kw) const {
  if (o.stride_h < 1 || o.stride_w < 1 || o.dilation_h < 1 || o.dilation_w < 1 || kh < 1 ||
      kw < 1 || (o.padding != Padding::kSame && o.padding != Padding::kValid)) {
    fail("window " + std::to_string(kh) + "x" + std::to_string(kw) + ", stride " +
         std::to_string(o.stride_h) + "x" + std::to_string(o.stride_w) + ", dilation " +
         std::to_string(o.dilation_h) + "x" + std::to_string(o.dilation_w) +
         ", expected positive sizes and SAME or VALID padding");
  }
}

// Reads x as 4-D without checking its rank. A 1x224x224x3 input under a 3x3 SAME window at stride
// 2, with c = 32, gives 1x112x112x32.
std::vector<int32_t> Node::window_output(const Tensor& x, const OpOptions& o, int32_t kh,
                                         int32_t kw, int32_t c) const {
  const int64_t oh = conv_output_size(o.padding, x.shape[1], kh, o.stride_h, o.dilation_h);
  const int64_t ow = conv_output_size(o.padding, x.shape[2], kw, o.stride_w, o.dilation_w);
  // XNNPACK would compute one output row for such a window, where the model has none, and leave
  // the empty result without memory.
  if (oh == 0 || ow == 0) {
    fail("VALID window spanning " + std::to_string(window_extent(kh, o.dilation_h)) + "x" +
         std::to_string(window_extent(kw, o.dilation_w)) + " over input " +
         std::to_string(x.shape[1]) + "x" + std::to_string(x.shape[2]) +
         ", expected a window that fits in the input");
  }
  // Both extents are at most the input's, which is a valid int32.
  return {x.shape[0], static_cast<int32_t>(oh), static_cast<int32_t>(ow), c};
}

uint32_t Node::optional_input_value(int slot) {
  return has_input(slot) ? input_value(slot) : kNoValue;
}

// Order matters in `inputs`: node_memory takes the first as the node's main input when it sizes
// buffers.
void Node::add(NodeKind kind, std::vector<uint32_t> inputs, NodeParams params) {
  PlanNode node;
  node.kind = kind;
  node.item = item_;
  node.inputs = std::move(inputs);
  node.outputs = {output_value(0)};
  node.params = std::move(params);
  plan_.add_node(std::move(node));
}

NodeParams window_params(const OpOptions& o, int32_t kh, int32_t kw, OutputRange range) {
  // A negative would wrap to a huge value, so expect_window has to pass first.
  const auto u32 = [](int32_t v) { return static_cast<uint32_t>(v); };
  // The channel counts are not set here; node_memory reads them for convolutions, so the caller
  // fills them in.
  NodeParams p;
  p.kernel_height = u32(kh);
  p.kernel_width = u32(kw);
  p.stride_height = u32(o.stride_h);
  p.stride_width = u32(o.stride_w);
  p.dilation_height = u32(o.dilation_h);
  p.dilation_width = u32(o.dilation_w);
  p.same_padding = o.padding == Padding::kSame;
  p.output_min = range.min;
  p.output_max = range.max;
  return p;
}

}  // namespace inference
