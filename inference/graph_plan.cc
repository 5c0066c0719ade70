// The graph-level half of the lowering: the graph's order and types, the fp16 weights folded into
// static data, the external values (model inputs and outputs, and the parts of a concatenated
// output written in place) and their buffers. Each check looks each tensor up by index, so the
// whole takes time linear in the model's size, which the reader caps (kMaxOperators).
#include <cstdint>
#include <string>

#include "inference/plan_builder.h"

namespace inference {

// Records producers and readers, plans the static weights, and checks the graph's order and
// types.
void PlanBuilder::scan_operators() {
  const auto& ops = m_.operators();
  for (int32_t t : m_.inputs()) {
    const Tensor& tensor = tensors_[static_cast<size_t>(t)];
    if (tensor.type != TensorType::kFloat32 || tensor.is_constant()) {
      fail(tensor_item(t), "model input of " + type_name(tensor.type) +
                               (tensor.is_constant() ? " with data" : "") +
                               ", expected a FLOAT32 tensor without data");
    }
    if (producer_[static_cast<size_t>(t)] == -2) {
      fail(tensor_item(t), "listed twice as a model input, expected each input once");
    }
    producer_[static_cast<size_t>(t)] = -2;  // defined by the caller
  }
  // Every input counts as a reader. The inputs XNNPACK is not handed (PAD's paddings, RESIZE's
  // size, MEAN's axes, RESHAPE's shape) must be constants, which no operator writes, so the count
  // of each operator's result is the count XNNPACK makes.
  for (size_t i = 0; i < ops.size(); ++i) {
    const Operator& op = ops[i];
    const int index = static_cast<int>(i);
    for (int32_t t : op.inputs) {
      if (t < 0) continue;
      const auto k = static_cast<size_t>(t);
      if (readers_[k]++ == 0) first_reader_[k] = index;
      if (producer_[k] == -1 && !tensors_[k].is_constant()) {
        fail(op_item(index), "reads " + tensor_item(t) + " before any operator writes it");
      }
    }
    for (int32_t t : op.outputs) {
      const auto k = static_cast<size_t>(t);
      if (producer_[k] != -1 || tensors_[k].is_constant()) {
        fail(op_item(index), "writes " + tensor_item(t) + ", which already has a value");
      }
      producer_[k] = index;
    }
    if (op.op() == BuiltinOp::kDequantize) plan_conversion(index, op);
  }
  // XNNPACK drops a node whose result nothing reads, under the values this lowering defined for
  // it; such an operator is of no use either.
  for (size_t i = 0; i < ops.size(); ++i) {
    for (int32_t t : ops[i].outputs) {
      const auto k = static_cast<size_t>(t);
      if (readers_[k] == 0 && !is_model_output_[k]) {
        fail(op_item(static_cast<int>(i)),
             "result " + tensor_item(t) +
                 " is never used, expected another operator or a model output to read it");
      }
    }
  }
  for (size_t t = 0; t < tensors_.size(); ++t) {
    const Tensor& tensor = tensors_[t];
    if (tensor.type == TensorType::kFloat32 && tensor.is_constant() && readers_[t] > 0) {
      add_static(static_cast<int>(t), static_cast<int>(t));
    }
  }
}

// DEQUANTIZE of an fp16 constant: its output becomes static data, converted once.
void PlanBuilder::plan_conversion(int index, const Operator& op) {
  constexpr int kInputTensor = 0;
  constexpr int kOutputTensor = 0;
  if (op.inputs.size() != 1 || op.outputs.size() != 1 || op.inputs[kInputTensor] < 0) {
    fail(op_item(index), "has " + std::to_string(op.inputs.size()) + " inputs and " +
                             std::to_string(op.outputs.size()) + " outputs, expected 1 and 1");
  }
  const int input = op.inputs[kInputTensor];
  const int output = op.outputs[kOutputTensor];
  const Tensor& in = tensor(input);
  const Tensor& out = tensor(output);
  if (in.type != TensorType::kFloat16 || !in.is_constant()) {
    fail(op_item(index), "input " + tensor_item(input) + " is " + type_name(in.type) +
                             (in.is_constant() ? "" : " without data") +
                             ", expected a FLOAT16 constant");
  }
  if (out.type != TensorType::kFloat32 || out.shape != in.shape) {
    fail(op_item(index), "output " + type_name(out.type) + " " + shape_string(out.shape) +
                             ", expected FLOAT32 " + shape_string(in.shape));
  }
  add_static(output, input);
}

// A concatenation has no node: its parts are written in place into a model output's buffer
// (plan_concatenation), so its result exists only there. One that another operator reads, another
// concatenation among them, would leave that reader a value nothing writes; one that is not a model
// output would need a copy inside the graph, which this lowering does not make.
void PlanBuilder::check_concatenations() const {
  const auto& ops = m_.operators();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].op() != BuiltinOp::kConcatenation) continue;
    if (ops[i].inputs.empty() || ops[i].outputs.size() != 1) {
      fail(op_item(static_cast<int>(i)), "expected inputs and one output");
    }
    const int t = ops[i].outputs[0];
    const auto k = static_cast<size_t>(t);
    if (readers_[k] == 0) continue;
    if (!is_model_output_[k]) {
      fail(op_item(static_cast<int>(i)),
           "result feeds another operator, expected it to be a model output");
    }
    fail(op_item(static_cast<int>(i)),
         "result " + tensor_item(t) + " is read by " + op_item(first_reader_[k]) +
             ", expected only the model output to read it (the parts are written straight into "
             "the output's buffer)");
  }
}

// External values: the model inputs first, then the model outputs; a concatenated output is
// written by its parts, each an external output bound to its slice of the output's buffer.
void PlanBuilder::plan_external_values() {
  const auto& ops = m_.operators();
  for (size_t i = 0; i < m_.inputs().size(); ++i) {
    const int t = m_.inputs()[i];
    plan_.input_sizes.push_back(tensor(t).num_elements());
    value_of_[static_cast<size_t>(t)] = add_value(t, ValueKind::kExternalInput);
    plan_.input_bindings.push_back({value_of_[static_cast<size_t>(t)], i, 0});
  }
  std::vector<bool> listed(tensors_.size(), false);
  for (size_t i = 0; i < m_.outputs().size(); ++i) {
    const int t = m_.outputs()[i];
    const auto k = static_cast<size_t>(t);
    const std::string item = "output " + std::to_string(i);
    const int producer = producer_[k];
    if (producer < 0 || is_static(t)) {
      fail(item,
           tensor_item(t) + " is not computed by any operator, expected an operator's result");
    }
    if (tensors_[k].type != TensorType::kFloat32) {
      fail(item, tensor_item(t) + " is " + type_name(tensors_[k].type) + ", expected FLOAT32");
    }
    if (listed[k]) fail(item, tensor_item(t) + " is listed twice");
    listed[k] = true;
    if (value_of_[k] != kNoValue) {
      fail(item,
           tensor_item(t) +
               " is also a part of a concatenated output, expected it to be one or the other");
    }
    plan_.output_sizes.push_back(tensors_[k].num_elements());
    if (ops[static_cast<size_t>(producer)].op() == BuiltinOp::kConcatenation) {
      plan_concatenation(producer, i);
    } else {
      value_of_[k] = add_value(t, ValueKind::kExternalOutput);
      plan_.output_bindings.push_back({value_of_[k], i, 0});
    }
  }
  plan_.num_external = static_cast<uint32_t>(plan_.values.size());
}

// A concatenation that is a model output: each of its inputs becomes an external output that the
// node producing it writes straight into its slice of the output's buffer, so that no copy is made.
void PlanBuilder::plan_concatenation(int index, size_t output_index) {
  constexpr int kOutputTensor = 0;  // the inputs are the parts, in order
  const Operator& op = m_.operators()[static_cast<size_t>(index)];
  const std::string item = op_item(index);
  const Tensor& out = tensor(op.outputs[kOutputTensor]);
  const int rank = static_cast<int>(out.shape.size());
  const int axis = op.options.axis < 0 ? op.options.axis + rank : op.options.axis;
  if (axis < 0 || axis >= rank) {
    fail(item, "axis " + std::to_string(op.options.axis) + " for rank " + std::to_string(rank));
  }
  if (op.options.activation != Activation::kNone) fail(item, "fused activation, expected none");
  // The parts are contiguous slices of the output only when every dimension before the axis is 1.
  for (int d = 0; d < axis; ++d) {
    if (out.shape[static_cast<size_t>(d)] != 1) {
      fail(item, "output " + shape_string(out.shape) + " along axis " + std::to_string(axis) +
                     ", expected only 1s before the axis");
    }
  }
  int64_t total = 0;  // any number of parts, each up to 2^24
  size_t offset = 0;
  for (size_t k = 0; k < op.inputs.size(); ++k) {
    const int t = op.inputs[k];
    const Tensor& in = t < 0 ? out : tensors_[static_cast<size_t>(t)];
    const std::string part = item + " input " + std::to_string(k);
    if (t < 0 || producer_[static_cast<size_t>(t)] < 0 || is_static(t) ||
        in.type != TensorType::kFloat32) {
      fail(part, "expected a FLOAT32 result of another operator");
    }
    if (readers_[static_cast<size_t>(t)] != 1 || value_of_[static_cast<size_t>(t)] != kNoValue) {
      fail(part, tensor_item(t) +
                     " is also read elsewhere, expected the concatenation to be its only reader");
    }
    bool same = in.shape.size() == out.shape.size();
    for (size_t d = 0; same && d < out.shape.size(); ++d) {
      same = static_cast<int>(d) == axis || in.shape[d] == out.shape[d];
    }
    if (!same) {
      fail(part, "shape " + shape_string(in.shape) + " does not fit output " +
                     shape_string(out.shape) + " along axis " + std::to_string(axis));
    }
    total += in.shape[static_cast<size_t>(axis)];
    value_of_[static_cast<size_t>(t)] = add_value(t, ValueKind::kExternalOutput);
    plan_.output_bindings.push_back({value_of_[static_cast<size_t>(t)], output_index, offset});
    offset += in.num_elements();
  }
  if (total != out.shape[static_cast<size_t>(axis)]) {
    fail(item, "inputs add up to " + std::to_string(total) + " along axis " + std::to_string(axis) +
                   ", expected " + std::to_string(out.shape[static_cast<size_t>(axis)]));
  }
}

}  // namespace inference
