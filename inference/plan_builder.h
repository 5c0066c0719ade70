// The lowering of a TfliteModel to a Plan (plan.h): what is known of each tensor while the
// operators are read, the graph-level checks (order, types, unused results, model inputs and
// outputs, concatenations written in place), and the values and nodes the op visitors (ops.h)
// add through a Node. Nothing large is allocated: weights stay in the model's bytes until
// emit_graph converts them.
//
// The graph-level half is in graph_plan.cc, the values and nodes in plan_builder.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inference/plan.h"
#include "inference/tflite_model.h"

namespace inference {

// Lowers `model` to a plan, checking every operator as TFLite defines it; throws ModelError naming
// the operator or tensor for one this lowering cannot run.
Plan plan_graph(const TfliteModel& model);

class PlanBuilder {
 public:
  explicit PlanBuilder(const TfliteModel& model);

  Plan build();

  // --- for the op visitors

  const TfliteModel& model() const { return m_; }
  const Tensor& tensor(int t) const { return tensors_[static_cast<size_t>(t)]; }
  // A FLOAT32 constant, or the result of a DEQUANTIZE of an fp16 one: static data.
  bool is_static(int t) const { return static_data_of_[static_cast<size_t>(t)] >= 0; }
  std::string op_item(int index) const;  // "operator 3 (CONV_2D)"
  std::string tensor_item(int t) const;  // "tensor 7 'conv1'"
  [[noreturn]] void fail(const std::string& item, const std::string& what) const {
    m_.fail(item, what);
  }
  // The value of tensor t, added on first use with the tensor's dimensions: static weights, or an
  // activation. Every activation XNNPACK sees thus has its tensor's shape, the one the op visitors
  // check.
  uint32_t value(int t);
  // A value of its own for static tensor t's data, with other dimensions (a PReLU slope, as 1-D).
  uint32_t static_value_as(int t, const std::vector<size_t>& dims);
  // Adds a node that runs after every node added before it, with what XNNPACK allocates for it.
  void add_node(PlanNode node);

 private:
  // graph_plan.cc
  void scan_operators();
  void plan_conversion(int index, const Operator& op);
  void check_concatenations() const;
  void plan_external_values();
  void plan_concatenation(int index, size_t output_index);

  // plan_builder.cc
  void add_static(int t, int source);
  uint32_t add_value(int t, ValueKind kind);  // with the tensor's dimensions
  uint32_t add_value(int t, ValueKind kind, std::vector<size_t> dims);
  void visit_operators();

  const TfliteModel& m_;
  const std::vector<Tensor>& tensors_;
  Plan plan_;
  // Per tensor.
  std::vector<int> producer_;      // operator index, -2 for a model input, -1 for none
  std::vector<int> first_reader_;  // operator index, -1 for none
  std::vector<uint32_t> readers_;
  std::vector<bool> is_model_output_;
  std::vector<int32_t> static_data_of_;  // index into plan_.static_data, -1 for none
  std::vector<uint32_t> value_of_;       // kNoValue until the tensor has a value
  // Per value: the node that writes it, or kNoValue.
  std::vector<uint32_t> writer_;
};

}  // namespace inference
