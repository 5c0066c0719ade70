// One operator as the op visitors (ops.h) see it while the model is lowered to a plan: its tensors
// by slot, the checks an op makes on them, its values, and the node it adds. Every failed check
// throws ModelError naming the operator ("operator 3 (CONV_2D): ...").
//
// Slots are positions in the operator's inputs and outputs, named in each op's file as TFLite's
// kernels name them (kInputTensor, kFilterTensor, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inference/plan.h"
#include "inference/plan_builder.h"
#include "inference/tflite_model.h"

namespace inference {

// The range a fused activation clamps an op's output to: XNNPACK's output_min and output_max.
struct OutputRange {
  float min;
  float max;
};

class Node {
 public:
  Node(PlanBuilder& plan, int index);

  const Operator& op() const { return op_; }
  const OpOptions& options() const { return op_.options; }

  // --- tensors by slot
  bool has_input(int slot) const;  // present and not omitted (-1)
  const Tensor& input(int slot) const { return plan_.tensor(input_index(slot)); }
  const Tensor& output(int slot) const { return plan_.tensor(output_index(slot)); }
  bool is_static_input(int slot) const { return plan_.is_static(input_index(slot)); }
  std::string input_item(int slot) const { return plan_.tensor_item(input_index(slot)); }

  // --- checks
  [[noreturn]] void fail(const std::string& what) const { plan_.fail(item_, what); }
  // Between `min_inputs` and `max_inputs` inputs, the first `min_inputs` present, and one output.
  void expect_arity(size_t min_inputs, size_t max_inputs) const;
  // A FLOAT32 activation (not a constant) of the given rank; rank 0 takes any.
  const Tensor& activation_input(int slot, size_t rank, const char* role) const;
  // Static FLOAT32 weights of exactly the expected shape.
  void expect_weights(int slot, const std::vector<int32_t>& expected, const char* role) const;
  // `count` constant INT32 values.
  std::vector<int32_t> int_values(int slot, size_t count, const char* role) const;
  void expect_output(int slot, const std::vector<int32_t>& expected) const;
  OutputRange output_range(Activation activation) const;
  // Positive window, strides and dilations, and SAME or VALID padding.
  void expect_window(const OpOptions& o, int32_t kh, int32_t kw) const;
  // The output shape a checked window gives `x` (NHWC) with `c` channels.
  std::vector<int32_t> window_output(const Tensor& x, const OpOptions& o, int32_t kh, int32_t kw,
                                     int32_t c) const;

  // --- values
  uint32_t input_value(int slot) { return plan_.value(input_index(slot)); }
  // A value of its own for a static input's data, with other dimensions.
  uint32_t static_input_value_as(int slot, const std::vector<size_t>& dims) {
    return plan_.static_value_as(input_index(slot), dims);
  }
  // kNoValue for an input that is absent.
  uint32_t optional_input_value(int slot);
  uint32_t output_value(int slot) { return plan_.value(output_index(slot)); }

  // Adds the operator's node to the plan: `kind`, reading `inputs` and writing output 0's value.
  void add(NodeKind kind, std::vector<uint32_t> inputs, NodeParams params);

 private:
  int input_index(int slot) const { return op_.inputs[static_cast<size_t>(slot)]; }
  int output_index(int slot) const { return op_.outputs[static_cast<size_t>(slot)]; }

  PlanBuilder& plan_;
  const Operator& op_;
  std::string item_;
};

// A checked window's node parameters: kernel, strides, dilations and padding, and the range of the
// fused activation.
NodeParams window_params(const OpOptions& o, int32_t kh, int32_t kw, OutputRange range);

}  // namespace inference
