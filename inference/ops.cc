/*
 * Routes one operator to the visitor that lowers it, chosen by its op. Each visitor works on the
 * Node it is given, so the dispatch keeps no state and returns nothing. An op with no case here
 * ends in Node::fail, whose message lists the supported ops.
 */
#include "inference/ops.h"

#include <string>

namespace inference {

void visit_node(Node& node) {
  switch (node.op().op()) {
    // These two must return quietly: every operator of the model comes through here, and falling
    // to the default would reject them as unsupported.
    case BuiltinOp::kDequantize:
    case BuiltinOp::kConcatenation:
      return;  // handled while planning
    case BuiltinOp::kConv2d:
      return visit_conv_2d(node);
    case BuiltinOp::kDepthwiseConv2d:
      return visit_depthwise_conv_2d(node);
    case BuiltinOp::kMaxPool2d:
      return visit_max_pool_2d(node);
    case BuiltinOp::kAdd:
      return visit_add(node);
    case BuiltinOp::kPrelu:
      return visit_prelu(node);
    case BuiltinOp::kPad:
      return visit_pad(node);
    case BuiltinOp::kResizeBilinear:
      return visit_resize_bilinear(node);
    case BuiltinOp::kReshape:
      return visit_reshape(node);
    case BuiltinOp::kMean:
      return visit_mean(node);
    case BuiltinOp::kFullyConnected:
      return visit_fully_connected(node);
    case BuiltinOp::kLogistic:
      return visit_logistic(node);
    default:
      break;
  }
  // The raw code goes into the message beside the name.
  const int32_t code = node.op().code;
  node.fail("unsupported op " + op_name(code) + " (code " + std::to_string(code) +
            "), expected one of CONV_2D, DEPTHWISE_CONV_2D, MAX_POOL_2D, ADD, PRELU, PAD, "
            "RESIZE_BILINEAR, RESHAPE, CONCATENATION, MEAN, FULLY_CONNECTED, LOGISTIC, "
            "DEQUANTIZE");
}

}  // namespace inference
