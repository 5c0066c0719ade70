// One model lowered to XNNPACK: the subgraph and everything its values point at. TFLite's XNNPACK
// delegate builds the same in Subgraph::Create.
//
// Lifetimes (xnnpack.h): the static weight data must outlive the subgraph and every runtime created
// from it, and the bound buffers every run of such a runtime. An XnnGraph owns all of them; moving
// it keeps every buffer where it is, so the bindings stay valid.
#pragma once

#include <xnnpack.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "inference/plan.h"
#include "inference/tflite_model.h"

namespace inference {

struct SubgraphDeleter {
  void operator()(xnn_subgraph_t s) const { xnn_delete_subgraph(s); }
};
using SubgraphPtr = std::unique_ptr<xnn_subgraph, SubgraphDeleter>;

// A model input or output, float32 in the model's NHWC layout.
struct TensorBuffer {
  std::vector<float> data;  // inputs carry XNN_EXTRA_BYTES of readable slack past `size`
  size_t size = 0;
};

struct XnnGraph {
  // The fp32 weights the subgraph's static values point at; fp16 ones converted once.
  std::vector<std::vector<float>> static_data;
  std::vector<TensorBuffer> inputs;   // in the order of the model's inputs
  std::vector<TensorBuffer> outputs;  // in the order of the model's outputs
  // Each external value and the memory it is bound to: an input or output buffer, or the slice of
  // an output buffer that one part of a concatenation writes.
  std::vector<xnn_external_value> bindings;
  SubgraphPtr subgraph;  // last, so that it goes before the data it points at
};

// Lowers `model`: plans it (plan_graph, checking every operator), verifies the plan as a whole
// (verify_plan, memory within kMaxPlannedBytes) with nothing large allocated, then emits it
// (emit_graph). Throws ModelError for a graph it cannot run and std::runtime_error when XNNPACK
// fails; xnn_initialize must have succeeded.
XnnGraph build_graph(const TfliteModel& model);

// Converts the plan's weights, defines its values and nodes in order, and allocates and binds the
// buffers. The plan must have passed verify_plan; its static data must outlive the call.
XnnGraph emit_graph(const Plan& plan);

}  // namespace inference
