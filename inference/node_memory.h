// What XNNPACK allocates for each node of a plan when the runtime is created and set up, beyond the
// values the node reads and writes: packed weights, indirection tables, interpolation weights and
// zero buffers. Computed from the node's parameters and its values' dimensions as the operators of
// Debian 12's XNNPACK (ae108ef) size them, src/operators/*.c, with the micro-kernel tiles that
// src/init.c picks on x86-64; where the tiles differ from CPU to CPU (AVX-512, FMA3 or AVX, Zen,
// SSE), the largest of each gives a bound that holds on all of them.
#pragma once

#include <span>

#include "inference/plan.h"

namespace inference {

// `input_padded`: the node's input is a static_constant_pad's result, which XNNPACK may fuse into a
// convolution as padding (src/subgraph.c, xnn_subgraph_optimize); the node's values must exist.
NodeMemory node_memory(const PlanNode& node, std::span<const PlanValue> values, bool input_padded);

}  // namespace inference
