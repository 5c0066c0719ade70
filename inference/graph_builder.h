// The state of one lowering of a model to XNNPACK (build_graph): what is known of each tensor, the
// memory plan, and the XnnGraph being built. The op visitors (ops.h) reach it through a Node.
//
// Two passes over the operators. The first checks every operator and plans the memory with nothing
// allocated: there is no subgraph yet, and the visitors define nothing. The second, once the plan
// is within kMaxPlannedBytes, converts the weights, defines the values and nodes, and binds
// buffers. The planning half is in graph_plan.cc, the defining half in graph_builder.cc.
#pragma once

#include <xnnpack.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "inference/tflite_model.h"
#include "inference/xnn_graph.h"

namespace inference {

// Byte counts that saturate instead of wrapping: a corrupt shape must read as too large.
uint64_t saturating_mul(uint64_t a, uint64_t b);
uint64_t saturating_add(uint64_t a, uint64_t b);
std::string mib(uint64_t bytes);  // rounded up, "561 MiB"

class GraphBuilder {
 public:
  explicit GraphBuilder(const TfliteModel& model);

  XnnGraph build();

  // --- for the op visitors

  const TfliteModel& model() const { return m_; }
  const Tensor& tensor(int t) const { return tensors_[static_cast<size_t>(t)]; }
  std::vector<size_t> tensor_dims(int t) const {
    return {tensor(t).shape.begin(), tensor(t).shape.end()};
  }
  // A FLOAT32 constant, or the result of a DEQUANTIZE of an fp16 one: a static value.
  bool is_static(int t) const { return static_index_.contains(t); }
  std::string op_item(int index) const;  // "operator 3 (CONV_2D)"
  std::string tensor_item(int t) const;  // "tensor 7 'conv1'"
  [[noreturn]] void fail(const std::string& item, const std::string& what) const {
    m_.fail(item, what);
  }

  // The subgraph being defined; nullptr in the checking pass.
  xnn_subgraph_t subgraph() const { return graph_.subgraph.get(); }
  // Throws std::runtime_error naming the model and `item` unless `s` is success.
  void check(xnn_status s, const std::string& item, const std::string& what) const;
  // The value of tensor t, defined on first use with the tensor's dimensions: static weights, or
  // an internal activation. Every activation XNNPACK sees thus has its tensor's shape, the one the
  // op visitors check.
  uint32_t value(int t);
  // A value of its own for static tensor t's data, with other dimensions (a PReLU slope, taken as
  // 1-D); defining pass only.
  uint32_t static_value_as(int t, const std::vector<size_t>& dims);
  // Adds an operator's indirection table to the memory plan; checking pass only.
  void plan_indirection(uint64_t bytes) {
    indirection_bytes_ = saturating_add(indirection_bytes_, bytes);
  }

 private:
  // One input of a concatenation that is a model output: an external output of its own, written
  // straight into its slice of the output's buffer.
  struct ConcatPart {
    int tensor;
    int output_index;
    size_t offset;  // in floats, inside the concatenated output buffer
  };

  // graph_plan.cc
  void scan_operators();
  void add_static(int t, int source);
  void plan_conversion(int index, const Operator& op);
  void plan_external_values();
  void plan_concatenation(int index, int output_index, uint32_t& next);
  void check_planned_memory() const;

  // graph_builder.cc
  void visit_operators();
  void load_static_data();
  void define_external_values();
  uint32_t define_value(int t, const std::vector<size_t>& dims, uint32_t external_id,
                        uint32_t flags);
  void bind_buffers();

  const TfliteModel& m_;
  const std::vector<Tensor>& tensors_;
  XnnGraph graph_;
  std::vector<uint32_t> value_of_;
  std::vector<int> producer_;  // operator index, -2 for a model input, -1 for none
  std::vector<int> consumers_;
  std::map<int, size_t> static_index_;  // tensor -> index into graph_.static_data
  std::vector<int> static_sources_;     // per static value: the constant its data comes from
  uint64_t indirection_bytes_ = 0;
  std::map<int, uint32_t> external_id_;
  std::set<int> concat_planned_;
  std::vector<ConcatPart> parts_;
  uint32_t num_external_ = 0;
};

}  // namespace inference
