// CONV_2D, DEPTHWISE_CONV_2D and FULLY_CONNECTED: the ops with weights and an optional bias.
// TFLite's filter [O,kh,kw,I], depthwise filter [1,kh,kw,C*m] and weights [O,I] are already
// XNNPACK's layouts; fused activations become the output range.
#include <cstdint>
#include <string>
#include <utility>

#include "inference/ops.h"

namespace inference {
namespace {

// Tensor slots, as TFLite's conv.cc, depthwise_conv.cc and fully_connected.cc name them.
constexpr int kInputTensor = 0;
constexpr int kFilterTensor = 1;
constexpr int kWeightsTensor = 1;
constexpr int kBiasTensor = 2;
constexpr int kOutputTensor = 0;

// What a convolution's node needs once its operator has passed the checks.
struct Convolution {
  int32_t kernel_h, kernel_w;
  int32_t input_channels, output_channels;
  OutputRange range;
};

// The checks both convolutions make: a 4-D input, a 4-D constant filter in the op's layout, a bias
// per output channel, the window and the output shape.
Convolution check_convolution(Node& node, bool depthwise) {
  node.expect_arity(2, 3);
  const Tensor& x = node.activation_input(kInputTensor, 4, "input");
  const Tensor& f = node.input(kFilterTensor);
  if (f.shape.size() != 4) {
    node.fail("filter " + node.input_item(kFilterTensor) + " is " + shape_string(f.shape) +
              ", expected 4-D");
  }
  Convolution c{};
  c.kernel_h = f.shape[1];
  c.kernel_w = f.shape[2];
  c.input_channels = x.shape[3];
  c.output_channels = depthwise ? f.shape[3] : f.shape[0];
  if (depthwise) {
    node.expect_weights(kFilterTensor, {1, c.kernel_h, c.kernel_w, c.output_channels}, "filter");
    if (c.input_channels < 1 || c.output_channels % c.input_channels != 0) {
      node.fail("filter has " + std::to_string(c.output_channels) +
                " channels, expected a multiple of the input's " +
                std::to_string(c.input_channels));
    }
  } else {
    node.expect_weights(kFilterTensor,
                        {c.output_channels, c.kernel_h, c.kernel_w, c.input_channels}, "filter");
  }
  if (node.has_input(kBiasTensor)) node.expect_weights(kBiasTensor, {c.output_channels}, "bias");
  const OpOptions& o = node.options();
  node.expect_window(o, c.kernel_h, c.kernel_w);
  node.expect_output(kOutputTensor,
                     node.window_output(x, o, c.kernel_h, c.kernel_w, c.output_channels));
  c.range = node.output_range(o.activation);
  return c;
}

// Both convolutions lower alike; the depthwise one's multiplier is the output's channels over the
// input's.
void add_convolution(Node& node, bool depthwise) {
  const Convolution c = check_convolution(node, depthwise);
  NodeParams p = window_params(node.options(), c.kernel_h, c.kernel_w, c.range);
  p.input_channels = static_cast<size_t>(c.input_channels);
  p.output_channels = static_cast<size_t>(c.output_channels);
  node.add(depthwise ? NodeKind::kDepthwiseConvolution2d : NodeKind::kConvolution2d,
           {node.input_value(kInputTensor), node.input_value(kFilterTensor),
            node.optional_input_value(kBiasTensor)},
           std::move(p));
}

}  // namespace

void visit_conv_2d(Node& node) { add_convolution(node, /*depthwise=*/false); }

void visit_depthwise_conv_2d(Node& node) { add_convolution(node, /*depthwise=*/true); }

// Any input whose elements split into rows of the weights' width: XNNPACK flattens it to 2-D, as
// TFLite does, and the result is [rows, O].
void visit_fully_connected(Node& node) {
  node.expect_arity(2, 3);
  const Tensor& x = node.activation_input(kInputTensor, 0, "input");
  const Tensor& w = node.input(kWeightsTensor);
  if (w.shape.size() != 2) {
    node.fail("weights " + node.input_item(kWeightsTensor) + " are " + shape_string(w.shape) +
              ", expected 2-D");
  }
  const int32_t output_channels = w.shape[0];
  const int32_t input_channels = w.shape[1];
  node.expect_weights(kWeightsTensor, {output_channels, input_channels}, "weights");
  if (node.has_input(kBiasTensor)) node.expect_weights(kBiasTensor, {output_channels}, "bias");
  if (input_channels < 1 || x.num_elements() % static_cast<size_t>(input_channels) != 0) {
    node.fail("input " + shape_string(x.shape) + " does not split into rows of " +
              std::to_string(input_channels));
  }
  if (node.options().keep_num_dims) node.fail("keep_num_dims set, expected a 2-D result");
  const auto rows = static_cast<int32_t>(x.num_elements() / static_cast<size_t>(input_channels));
  node.expect_output(kOutputTensor, {rows, output_channels});
  const OutputRange range = node.output_range(node.options().activation);
  NodeParams p;
  p.input_channels = static_cast<size_t>(input_channels);
  p.output_channels = static_cast<size_t>(output_channels);
  p.output_min = range.min;
  p.output_max = range.max;
  node.add(NodeKind::kFullyConnected,
           {node.input_value(kInputTensor), node.input_value(kWeightsTensor),
            node.optional_input_value(kBiasTensor)},
           std::move(p));
}

}  // namespace inference
