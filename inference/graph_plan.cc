// The planning pass of the lowering: the graph's order and types, the fp16 weights folded into
// static values, the external values (model inputs and outputs, and the parts of a concatenated
// output written in place), and the memory plan against its cap. Nothing large is allocated here.
#include <algorithm>
#include <cstdint>
#include <string>

#include "inference/graph_builder.h"

namespace inference {

// Records producers and consumers, plans the static weights, and checks the graph's order and
// types.
void GraphBuilder::scan_operators() {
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
      consumers_[static_cast<size_t>(t)]++;
      const Tensor& tensor = tensors_[static_cast<size_t>(t)];
      const bool available = producer_[static_cast<size_t>(t)] != -1 || tensor.is_constant();
      if (!available) {
        fail(op_item(index), "reads " + tensor_item(t) + " before any operator writes it");
      }
    }
    for (int32_t t : op.outputs) {
      if (producer_[static_cast<size_t>(t)] != -1 ||
          tensors_[static_cast<size_t>(t)].is_constant()) {
        fail(op_item(index), "writes " + tensor_item(t) + ", which already has a value");
      }
      producer_[static_cast<size_t>(t)] = index;
    }
    if (op.op() == BuiltinOp::kDequantize) plan_conversion(index, op);
  }
  // XNNPACK drops a node whose result nothing reads, under the values this lowering defined for
  // it; such an operator is of no use either.
  for (size_t i = 0; i < ops.size(); ++i) {
    for (int32_t t : ops[i].outputs) {
      const bool model_output =
          std::find(m_.outputs().begin(), m_.outputs().end(), t) != m_.outputs().end();
      if (consumers_[static_cast<size_t>(t)] == 0 && !model_output) {
        fail(op_item(static_cast<int>(i)),
             "result " + tensor_item(t) +
                 " is never used, expected another operator or a model output to read it");
      }
    }
  }
  for (size_t t = 0; t < tensors_.size(); ++t) {
    const Tensor& tensor = tensors_[t];
    if (tensor.type == TensorType::kFloat32 && tensor.is_constant() && consumers_[t] > 0) {
      add_static(static_cast<int>(t), static_cast<int>(t));
    }
  }
}

// Static value t takes its data from constant `source`: a FLOAT32 copy, or FLOAT16 converted.
void GraphBuilder::add_static(int t, int source) {
  static_index_[t] = static_sources_.size();
  static_sources_.push_back(source);
}

// DEQUANTIZE of an fp16 constant: its output becomes an fp32 static value, converted once.
void GraphBuilder::plan_conversion(int index, const Operator& op) {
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

// What the graph and XNNPACK will allocate, from the shapes alone: the weights (the graph's fp32
// copy and XNNPACK's packed one), one buffer for each model input and each operator's result (the
// model outputs among them are the graph's own buffers, the rest XNNPACK's) and the windowed
// operators' indirection tables. An upper bound: XNNPACK reuses activation memory.
void GraphBuilder::check_planned_memory() const {
  const auto bytes = [&](size_t t) { return uint64_t{tensors_[t].num_elements()} * 4; };
  uint64_t total = indirection_bytes_;
  for (size_t t = 0; t < tensors_.size(); ++t) {
    if (is_static(static_cast<int>(t))) {
      total = saturating_add(total, 2 * bytes(t));
    } else if (producer_[t] != -1) {  // a model input or an operator's result
      total = saturating_add(total, bytes(t));
    }
  }
  if (total > kMaxPlannedBytes) {
    fail("model", "planned memory " + mib(total) +
                      " (buffers, weights, activations and indirection tables) exceeds the " +
                      mib(kMaxPlannedBytes) + " cap");
  }
}

// External ids: model inputs first, then the model outputs; a concatenated output is written by
// its parts, each an external output pointing at its offset inside the output's buffer.
void GraphBuilder::plan_external_values() {
  const auto& ops = m_.operators();
  uint32_t next = 0;
  for (size_t i = 0; i < m_.inputs().size(); ++i) {
    const int t = m_.inputs()[i];
    graph_.inputs.push_back({{}, tensors_[static_cast<size_t>(t)].num_elements()});
    external_id_[t] = next++;
  }
  for (size_t i = 0; i < m_.outputs().size(); ++i) {
    const int t = m_.outputs()[i];
    const std::string item = "output " + std::to_string(i);
    const int producer = producer_[static_cast<size_t>(t)];
    if (producer < 0 || is_static(t)) {
      fail(item,
           tensor_item(t) + " is not computed by any operator, expected an operator's result");
    }
    if (tensors_[static_cast<size_t>(t)].type != TensorType::kFloat32) {
      fail(item, tensor_item(t) + " is " + type_name(tensors_[static_cast<size_t>(t)].type) +
                     ", expected FLOAT32");
    }
    for (size_t j = 0; j < i; ++j) {
      if (m_.outputs()[j] == t) fail(item, tensor_item(t) + " is listed twice");
    }
    if (external_id_.contains(t)) {
      fail(item,
           tensor_item(t) +
               " is also a part of a concatenated output, expected it to be one or the other");
    }
    graph_.outputs.push_back({{}, tensors_[static_cast<size_t>(t)].num_elements()});
    if (ops[static_cast<size_t>(producer)].op() == BuiltinOp::kConcatenation) {
      plan_concatenation(producer, static_cast<int>(i), next);
    } else {
      external_id_[t] = next++;
    }
  }
  // Every other concatenation would need a copy inside the graph, which this lowering does not do.
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].op() == BuiltinOp::kConcatenation &&
        !concat_planned_.contains(static_cast<int>(i))) {
      fail(op_item(static_cast<int>(i)),
           "result feeds another operator, expected it to be a model output");
    }
  }
  num_external_ = next;
}

// A concatenation that is a model output: each of its inputs becomes an external output that the
// node producing it writes straight into its slice of the output's buffer, so that no copy is made.
void GraphBuilder::plan_concatenation(int index, int output_index, uint32_t& next) {
  constexpr int kOutputTensor = 0;  // the inputs are the parts, in order
  const Operator& op = m_.operators()[static_cast<size_t>(index)];
  const std::string item = op_item(index);
  if (op.inputs.empty() || op.outputs.size() != 1) fail(item, "expected inputs and one output");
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
    if (consumers_[static_cast<size_t>(t)] != 1 || external_id_.contains(t)) {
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
    parts_.push_back({t, output_index, offset});
    offset += in.num_elements();
    external_id_[t] = next++;
  }
  if (total != out.shape[static_cast<size_t>(axis)]) {
    fail(item, "inputs add up to " + std::to_string(total) + " along axis " + std::to_string(axis) +
                   ", expected " + std::to_string(out.shape[static_cast<size_t>(axis)]));
  }
  concat_planned_.insert(index);
}

}  // namespace inference
