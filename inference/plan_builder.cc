// The lowering's entry point and the values and nodes it adds to the plan.
#include "inference/plan_builder.h"

#include <utility>

#include "inference/node.h"
#include "inference/node_memory.h"
#include "inference/ops.h"

namespace inference {

Plan plan_graph(const TfliteModel& model) { return PlanBuilder(model).build(); }

// The per-tensor tables are all sized here, so a tensor index valid for the model is valid in each
// of them. The model is held by reference and must outlive the builder.
PlanBuilder::PlanBuilder(const TfliteModel& model) : m_(model), tensors_(model.tensors()) {
  const size_t n = tensors_.size();
  producer_.assign(n, -1);
  first_reader_.assign(n, -1);
  readers_.assign(n, 0);
  is_model_output_.assign(n, false);
  for (const int32_t t : m_.outputs()) is_model_output_[static_cast<size_t>(t)] = true;
  static_data_of_.assign(n, -1);
  value_of_.assign(n, kNoValue);
  plan_.name = m_.name();
}

Plan PlanBuilder::build() {
  scan_operators();
  check_concatenations();
  plan_external_values();
  // Visitors run last because the values they add take the next free ids, and the external values
  // must already hold the first ones.
  visit_operators();
  // A member is not moved implicitly on return, so this avoids copying the plan. It also empties
  // the builder, which can build only once.
  return std::move(plan_);
}

std::string PlanBuilder::op_item(int index) const {
  return "operator " + std::to_string(index) + " (" +
         op_name(m_.operators()[static_cast<size_t>(index)].code) + ")";
}

std::string PlanBuilder::tensor_item(int t) const {
  return "tensor " + std::to_string(t) + " '" + tensor(t).name + "'";
}

// Static tensor t takes its data from constant `source`: FLOAT32 as it is, or FLOAT16 converted.
void PlanBuilder::add_static(int t, int source) {
  // The size before the push is the index the new entry will get.
  static_data_of_[static_cast<size_t>(t)] = static_cast<int32_t>(plan_.static_data.size());
  plan_.static_data.push_back({tensor(source).data, tensor(source).type == TensorType::kFloat16});
}

uint32_t PlanBuilder::add_value(int t, ValueKind kind, std::vector<size_t> dims) {
  PlanValue v;
  v.kind = kind;
  v.dims = std::move(dims);
  v.item = tensor_item(t);
  if (kind == ValueKind::kStatic) v.static_data = static_data_of_[static_cast<size_t>(t)];
  plan_.values.push_back(std::move(v));
  // Grows in step with plan_.values, so a value id indexes both.
  writer_.push_back(kNoValue);
  return static_cast<uint32_t>(plan_.values.size() - 1);
}

uint32_t PlanBuilder::add_value(int t, ValueKind kind) {
  return add_value(t, kind, {tensor(t).shape.begin(), tensor(t).shape.end()});
}

uint32_t PlanBuilder::value(int t) {
  // The reference stays valid across add_value, which never resizes value_of_.
  uint32_t& id = value_of_[static_cast<size_t>(t)];
  if (id == kNoValue) id = add_value(t, is_static(t) ? ValueKind::kStatic : ValueKind::kInternal);
  return id;
}

uint32_t PlanBuilder::static_value_as(int t, const std::vector<size_t>& dims) {
  // Not recorded in value_of_, so value(t) keeps returning the value with the tensor's own
  // dimensions.
  return add_value(t, ValueKind::kStatic, dims);
}

void PlanBuilder::add_node(PlanNode node) {
  const uint32_t input = node.inputs.empty() ? kNoValue : node.inputs[0];
  // kNoValue is the largest uint32_t, so the bounds test also covers a node without inputs.
  const uint32_t writer = input < writer_.size() ? writer_[input] : kNoValue;
  const bool input_padded =
      writer != kNoValue && plan_.nodes[writer].kind == NodeKind::kStaticConstantPad;
  node.memory = node_memory(node, plan_.values, input_padded);
  for (const uint32_t output : node.outputs) {
    // The node is pushed after this loop, so the current size is its index.
    writer_[output] = static_cast<uint32_t>(plan_.nodes.size());
  }
  plan_.nodes.push_back(std::move(node));
}

void PlanBuilder::visit_operators() {
  for (size_t i = 0; i < m_.operators().size(); ++i) {
    Node node(*this, static_cast<int>(i));
    visit_node(node);
  }
}

}  // namespace inference
