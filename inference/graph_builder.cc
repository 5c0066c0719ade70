// The defining pass of the lowering and its entry point: the weights converted to fp32, the
// XNNPACK values and nodes, and the buffers bound to the external values.
#include "inference/graph_builder.h"

#include <fp16.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "inference/node.h"
#include "inference/ops.h"
#include "inference/xnn_status.h"

namespace inference {
namespace {

std::vector<float> fp16_to_fp32(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / sizeof(uint16_t));
  for (size_t i = 0; i < out.size(); ++i) {
    uint16_t half = 0;
    std::memcpy(&half, bytes.data() + i * sizeof half, sizeof half);
    out[i] = fp16_ieee_to_fp32_value(half);
  }
  return out;
}

}  // namespace

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

XnnGraph build_graph(const TfliteModel& model) { return GraphBuilder(model).build(); }

GraphBuilder::GraphBuilder(const TfliteModel& model) : m_(model), tensors_(model.tensors()) {
  value_of_.assign(tensors_.size(), XNN_INVALID_VALUE_ID);
  producer_.assign(tensors_.size(), -1);
  consumers_.assign(tensors_.size(), 0);
}

XnnGraph GraphBuilder::build() {
  scan_operators();
  plan_external_values();
  visit_operators();  // the checking pass: no subgraph yet
  check_planned_memory();
  load_static_data();
  xnn_subgraph_t subgraph = nullptr;
  check(xnn_create_subgraph(/*external_value_ids=*/num_external_, /*flags=*/0, &subgraph), "model",
        "creating the subgraph");
  graph_.subgraph.reset(subgraph);
  define_external_values();
  visit_operators();  // the defining pass
  bind_buffers();
  return std::move(graph_);
}

std::string GraphBuilder::op_item(int index) const {
  return "operator " + std::to_string(index) + " (" +
         op_name(m_.operators()[static_cast<size_t>(index)].code) + ")";
}

std::string GraphBuilder::tensor_item(int t) const {
  return "tensor " + std::to_string(t) + " '" + tensor(t).name + "'";
}

void GraphBuilder::check(xnn_status s, const std::string& item, const std::string& what) const {
  check_xnn(s, m_.name() + ": " + item, what);
}

void GraphBuilder::visit_operators() {
  for (size_t i = 0; i < m_.operators().size(); ++i) {
    Node node(*this, static_cast<int>(i));
    visit_node(node);
  }
}

// The weights in fp32, in the order of static_index_.
void GraphBuilder::load_static_data() {
  for (const int source : static_sources_) {
    const Tensor& t = tensor(source);
    if (t.type == TensorType::kFloat16) {
      graph_.static_data.push_back(fp16_to_fp32(t.data));
    } else {
      std::vector<float> values(t.num_elements());
      std::memcpy(values.data(), t.data.data(), t.data.size());
      graph_.static_data.push_back(std::move(values));
    }
  }
}

void GraphBuilder::define_external_values() {
  for (const auto& [t, id] : external_id_) {
    const bool is_input = std::find(m_.inputs().begin(), m_.inputs().end(), t) != m_.inputs().end();
    value_of_[static_cast<size_t>(t)] =
        define_value(t, tensor_dims(t), id,
                     is_input ? XNN_VALUE_FLAG_EXTERNAL_INPUT : XNN_VALUE_FLAG_EXTERNAL_OUTPUT);
  }
}

uint32_t GraphBuilder::value(int t) {
  if (value_of_[static_cast<size_t>(t)] == XNN_INVALID_VALUE_ID) {
    value_of_[static_cast<size_t>(t)] = define_value(t, tensor_dims(t), XNN_INVALID_VALUE_ID, 0);
  }
  return value_of_[static_cast<size_t>(t)];
}

uint32_t GraphBuilder::static_value_as(int t, const std::vector<size_t>& dims) {
  return define_value(t, dims, XNN_INVALID_VALUE_ID, 0);
}

uint32_t GraphBuilder::define_value(int t, const std::vector<size_t>& dims, uint32_t external_id,
                                    uint32_t flags) {
  const auto it = static_index_.find(t);
  const void* data = it == static_index_.end() ? nullptr : graph_.static_data[it->second].data();
  uint32_t id = XNN_INVALID_VALUE_ID;
  check(xnn_define_tensor_value(graph_.subgraph.get(), xnn_datatype_fp32,
                                /*num_dims=*/dims.size(), /*dims=*/dims.data(), data, external_id,
                                flags, &id),
        tensor_item(t), "defining its value");
  return id;
}

// Allocates the input and output buffers and points the external values at them.
void GraphBuilder::bind_buffers() {
  for (size_t i = 0; i < graph_.inputs.size(); ++i) {
    TensorBuffer& b = graph_.inputs[i];
    b.data.assign(b.size + XNN_EXTRA_BYTES / sizeof(float), 0.0F);
    graph_.bindings.push_back({external_id_.at(m_.inputs()[i]), b.data.data()});
  }
  for (size_t i = 0; i < graph_.outputs.size(); ++i) {
    TensorBuffer& b = graph_.outputs[i];
    b.data.assign(b.size, 0.0F);
    const auto it = external_id_.find(m_.outputs()[i]);
    if (it != external_id_.end()) graph_.bindings.push_back({it->second, b.data.data()});
  }
  for (const ConcatPart& p : parts_) {
    float* base = graph_.outputs[static_cast<size_t>(p.output_index)].data.data();
    graph_.bindings.push_back({external_id_.at(p.tensor), base + p.offset});
  }
}

}  // namespace inference
