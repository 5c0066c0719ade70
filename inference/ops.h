// The TFLite ops this project runs, each lowered to one XNNPACK node of the plan by a function of
// its own (as the Visit...Node functions of TFLite's XNNPACK delegate do). Each checks its
// operator's tensors and options as TFLite defines them, then adds the node (Node::add).
// DEQUANTIZE and CONCATENATION have no node: the graph-level half of the lowering handles them
// (graph_plan.cc).
#pragma once

#include "inference/node.h"

namespace inference {

// Visits the operator by its op; an op without a visitor is a ModelError.
void visit_node(Node& node);

// conv_ops.cc
void visit_conv_2d(Node& node);
void visit_depthwise_conv_2d(Node& node);
void visit_fully_connected(Node& node);

// pool_ops.cc
void visit_max_pool_2d(Node& node);
void visit_mean(Node& node);

// elementwise_ops.cc
void visit_add(Node& node);
void visit_prelu(Node& node);
void visit_logistic(Node& node);

// shape_ops.cc
void visit_pad(Node& node);
void visit_resize_bilinear(Node& node);
void visit_reshape(Node& node);

}  // namespace inference
