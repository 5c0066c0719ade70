#include "inference/xnn_runner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <opencv2/core.hpp>
#include <set>
#include <stdexcept>

namespace inference {

namespace {

struct SubgraphDeleter {
  void operator()(xnn_subgraph_t s) const { xnn_delete_subgraph(s); }
};
using SubgraphPtr = std::unique_ptr<xnn_subgraph, SubgraphDeleter>;

constexpr float kInf = std::numeric_limits<float>::infinity();

const char* status_name(xnn_status s) {
  switch (s) {
    case xnn_status_success:
      return "success";
    case xnn_status_uninitialized:
      return "uninitialized";
    case xnn_status_invalid_parameter:
      return "invalid parameter";
    case xnn_status_invalid_state:
      return "invalid state";
    case xnn_status_unsupported_parameter:
      return "unsupported parameter";
    case xnn_status_unsupported_hardware:
      return "unsupported hardware";
    case xnn_status_out_of_memory:
      return "out of memory";
  }
  return "unknown status";
}

std::vector<float> fp16_to_fp32(std::span<const uint8_t> bytes) {
  const int n = static_cast<int>(bytes.size() / 2);
  std::vector<uint16_t> half(static_cast<size_t>(n));
  std::memcpy(half.data(), bytes.data(), bytes.size());
  std::vector<float> out(static_cast<size_t>(n));
  cv::Mat(1, n, CV_16F, half.data()).convertTo(cv::Mat(1, n, CV_32F, out.data()), CV_32F);
  return out;
}

std::vector<int32_t> int32_values(const Tensor& t) {
  std::vector<int32_t> v(t.num_elements());
  std::memcpy(v.data(), t.data.data(), v.size() * sizeof(int32_t));
  return v;
}

// The extent a window covers with its dilation. Computed in 64 bits: window sizes, strides and
// dilations are int32 fields of the file, and their products overflow 32 bits.
int64_t window_extent(int64_t kernel, int64_t dilation) { return (kernel - 1) * dilation + 1; }

// SAME and VALID output extents, as TFLite computes them; never more than `in` (stride >= 1).
int64_t conv_output_size(Padding padding, int64_t in, int64_t kernel, int64_t stride,
                         int64_t dilation) {
  const int64_t effective = window_extent(kernel, dilation);
  if (padding == Padding::kSame) return (in + stride - 1) / stride;
  return in < effective ? 0 : (in - effective) / stride + 1;
}

// Byte counts that saturate instead of wrapping: a corrupt shape must read as too large.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

// Builds the XNNPACK subgraph of one model into a runner. One instance per construction.
class Lowering {
 public:
  Lowering(const TfliteModel& model, XnnRunner& runner)
      : m_(model), r_(runner), tensors_(model.tensors()) {
    value_of_.assign(tensors_.size(), XNN_INVALID_VALUE_ID);
    producer_.assign(tensors_.size(), -1);
    consumers_.assign(tensors_.size(), 0);
    dims_.resize(tensors_.size());
    for (size_t t = 0; t < tensors_.size(); ++t) {
      dims_[t].assign(tensors_[t].shape.begin(), tensors_[t].shape.end());
    }
  }

  // Two passes over the operators: the first checks every operator and plans the memory, with
  // nothing allocated; the second, once the plan is within the cap, converts the weights and
  // defines the XNNPACK nodes; the input and output buffers come last.
  SubgraphPtr build() {
    scan_operators();
    plan_external_values();
    for (size_t i = 0; i < m_.operators().size(); ++i) define_node(static_cast<int>(i));
    check_planned_memory();
    load_static_data();
    defining_ = true;
    xnn_subgraph_t raw = nullptr;
    check(xnn_create_subgraph(num_external_, 0, &raw), "model", "creating the subgraph");
    subgraph_.reset(raw);
    define_external_values();
    for (size_t i = 0; i < m_.operators().size(); ++i) define_node(static_cast<int>(i));
    bind_buffers();
    return std::move(subgraph_);
  }

  std::vector<xnn_external_value> external_values() const { return external_; }

 private:
  struct ConcatPart {
    int tensor;
    int output_index;
    size_t offset;  // in floats, inside the concatenated output buffer
  };

  [[noreturn]] void fail(const std::string& item, const std::string& what) const {
    m_.fail(item, what);
  }

  std::string op_item(int i) const {
    return "operator " + std::to_string(i) + " (" +
           op_name(m_.operators()[static_cast<size_t>(i)].code) + ")";
  }
  std::string tensor_item(int t) const {
    return "tensor " + std::to_string(t) + " '" + tensors_[static_cast<size_t>(t)].name + "'";
  }

  void check(xnn_status s, const std::string& item, const std::string& what) const {
    if (s != xnn_status_success) {
      throw std::runtime_error(m_.name() + ": " + item + ": XNNPACK failed " + what + ": " +
                               status_name(s));
    }
  }

  bool is_static(int t) const { return static_index_.contains(t); }

  // Runs one xnn_define_* call in the defining pass; the checking pass stops before it.
  template <typename Define>
  void define(int index, Define&& call) {
    if (defining_) check(call(), op_item(index), "defining it");
  }

  // Records producers and consumers, plans the static weights, and checks the graph's order and
  // types.
  void scan_operators() {
    const auto& ops = m_.operators();
    for (int32_t t : m_.inputs()) {
      const Tensor& tensor = tensors_[static_cast<size_t>(t)];
      if (tensor.type != TensorType::kFloat32 || tensor.is_constant()) {
        fail(tensor_item(t), "model input of " + type_name(tensor.type) +
                                 (tensor.is_constant() ? " with data" : "") +
                                 ", expected a FLOAT32 tensor without data");
      }
      producer_[static_cast<size_t>(t)] = -2;  // defined by the caller
    }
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
  void add_static(int t, int source) {
    static_index_[t] = static_sources_.size();
    static_sources_.push_back(source);
  }

  // DEQUANTIZE of an fp16 constant: its output becomes an fp32 static value, converted once.
  void plan_conversion(int index, const Operator& op) {
    if (op.inputs.size() != 1 || op.outputs.size() != 1 || op.inputs[0] < 0) {
      fail(op_item(index), "has " + std::to_string(op.inputs.size()) + " inputs and " +
                               std::to_string(op.outputs.size()) + " outputs, expected 1 and 1");
    }
    const Tensor& in = tensors_[static_cast<size_t>(op.inputs[0])];
    const Tensor& out = tensors_[static_cast<size_t>(op.outputs[0])];
    if (in.type != TensorType::kFloat16 || !in.is_constant()) {
      fail(op_item(index), "input " + tensor_item(op.inputs[0]) + " is " + type_name(in.type) +
                               (in.is_constant() ? "" : " without data") +
                               ", expected a FLOAT16 constant");
    }
    if (out.type != TensorType::kFloat32 || out.shape != in.shape) {
      fail(op_item(index), "output " + type_name(out.type) + " " + shape_string(out.shape) +
                               ", expected FLOAT32 " + shape_string(in.shape));
    }
    add_static(op.outputs[0], op.inputs[0]);
  }

  // The weights in fp32, owned by the runner, in the order of static_index_.
  void load_static_data() {
    for (const int source : static_sources_) {
      const Tensor& tensor = tensors_[static_cast<size_t>(source)];
      if (tensor.type == TensorType::kFloat16) {
        r_.static_data_.push_back(fp16_to_fp32(tensor.data));
      } else {
        std::vector<float> values(tensor.num_elements());
        std::memcpy(values.data(), tensor.data.data(), tensor.data.size());
        r_.static_data_.push_back(std::move(values));
      }
    }
  }

  // What the runner and XNNPACK will allocate, from the shapes alone: the weights (the runner's
  // fp32 copy and XNNPACK's packed one), one buffer for each model input and each operator's
  // result (the model outputs among them are the runner's own buffers, the rest XNNPACK's) and the
  // windowed operators' indirection tables. An upper bound: XNNPACK reuses activation memory.
  void check_planned_memory() const {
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
  void plan_external_values() {
    const auto& ops = m_.operators();
    uint32_t next = 0;
    for (size_t i = 0; i < m_.inputs().size(); ++i) {
      const int t = m_.inputs()[i];
      XnnRunner::Buffer b;
      b.size = tensors_[static_cast<size_t>(t)].num_elements();
      b.shape = tensors_[static_cast<size_t>(t)].shape;
      r_.inputs_.push_back(std::move(b));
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
      XnnRunner::Buffer b;
      b.size = tensors_[static_cast<size_t>(t)].num_elements();
      b.shape = tensors_[static_cast<size_t>(t)].shape;
      r_.outputs_.push_back(std::move(b));
      if (ops[static_cast<size_t>(producer)].op() == BuiltinOp::kConcatenation) {
        plan_concatenation(producer, static_cast<int>(i), next);
      } else {
        external_id_[t] = next++;
      }
    }
    // Every other concatenation would need a copy inside the graph, which this runner does not do.
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].op() == BuiltinOp::kConcatenation &&
          !concat_planned_.contains(static_cast<int>(i))) {
        fail(op_item(static_cast<int>(i)),
             "result feeds another operator, expected it to be a model output");
      }
    }
    num_external_ = next;
  }

  void plan_concatenation(int index, int output_index, uint32_t& next) {
    const Operator& op = m_.operators()[static_cast<size_t>(index)];
    const std::string item = op_item(index);
    if (op.inputs.empty() || op.outputs.size() != 1) fail(item, "expected inputs and one output");
    const Tensor& out = tensors_[static_cast<size_t>(op.outputs[0])];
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
      fail(item, "inputs add up to " + std::to_string(total) + " along axis " +
                     std::to_string(axis) + ", expected " +
                     std::to_string(out.shape[static_cast<size_t>(axis)]));
    }
    concat_planned_.insert(index);
  }

  void define_external_values() {
    for (const auto& [t, id] : external_id_) {
      const bool is_input =
          std::find(m_.inputs().begin(), m_.inputs().end(), t) != m_.inputs().end();
      define_value(t, id,
                   is_input ? XNN_VALUE_FLAG_EXTERNAL_INPUT : XNN_VALUE_FLAG_EXTERNAL_OUTPUT);
    }
  }

  // Allocates the runner's input and output buffers and points the external values at them.
  void bind_buffers() {
    for (size_t i = 0; i < r_.inputs_.size(); ++i) {
      XnnRunner::Buffer& b = r_.inputs_[i];
      b.data.assign(b.size + XNN_EXTRA_BYTES / sizeof(float), 0.0F);
      external_.push_back({external_id_.at(m_.inputs()[i]), b.data.data()});
    }
    for (size_t i = 0; i < r_.outputs_.size(); ++i) {
      XnnRunner::Buffer& b = r_.outputs_[i];
      b.data.assign(b.size, 0.0F);
      const auto it = external_id_.find(m_.outputs()[i]);
      if (it != external_id_.end()) external_.push_back({it->second, b.data.data()});
    }
    for (const ConcatPart& p : parts_) {
      float* base = r_.outputs_[static_cast<size_t>(p.output_index)].data.data();
      external_.push_back({external_id_.at(p.tensor), base + p.offset});
    }
  }

  // The value of tensor t, defined on first use: static weights, or an internal activation.
  uint32_t value(int t) {
    if (value_of_[static_cast<size_t>(t)] == XNN_INVALID_VALUE_ID)
      define_value(t, XNN_INVALID_VALUE_ID, 0);
    return value_of_[static_cast<size_t>(t)];
  }

  void define_value(int t, uint32_t external_id, uint32_t flags) {
    const auto it = static_index_.find(t);
    const void* data = it == static_index_.end() ? nullptr : r_.static_data_[it->second].data();
    const std::vector<size_t>& dims = dims_[static_cast<size_t>(t)];
    uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, dims.size(), dims.data(),
                                  data, external_id, flags, &id),
          tensor_item(t), "defining its value");
    value_of_[static_cast<size_t>(t)] = id;
  }

  // --- operator checks
  // ------------------------------------------------------------------------------

  const Tensor& tensor(int t) const { return tensors_[static_cast<size_t>(t)]; }

  void expect_arity(int index, const Operator& op, size_t min_inputs, size_t max_inputs) const {
    if (op.inputs.size() < min_inputs || op.inputs.size() > max_inputs || op.outputs.size() != 1) {
      fail(op_item(index),
           "has " + std::to_string(op.inputs.size()) + " inputs and " +
               std::to_string(op.outputs.size()) + " outputs, expected " +
               std::to_string(min_inputs) +
               (max_inputs != min_inputs ? " to " + std::to_string(max_inputs) : "") + " and 1");
    }
    for (size_t k = 0; k < min_inputs; ++k) {
      if (op.inputs[k] < 0) fail(op_item(index), "input " + std::to_string(k) + " is missing");
    }
  }

  // A FLOAT32 activation (not a constant) of the given rank.
  const Tensor& activation(int index, int t, size_t rank, const char* role) const {
    const Tensor& x = tensor(t);
    if (x.type != TensorType::kFloat32 || is_static(t) || (rank != 0 && x.shape.size() != rank)) {
      fail(op_item(index), std::string(role) + " " + tensor_item(t) + " is " + type_name(x.type) +
                               " " + shape_string(x.shape) + (is_static(t) ? " constant" : "") +
                               ", expected a FLOAT32 " +
                               (rank != 0 ? std::to_string(rank) + "-D " : "") + "activation");
    }
    return x;
  }

  const Tensor& weights(int index, int t, const std::vector<int32_t>& expected,
                        const char* role) const {
    const Tensor& w = tensor(t);
    if (!is_static(t) || w.shape != expected) {
      fail(op_item(index), std::string(role) + " " + tensor_item(t) + " is " +
                               (is_static(t) ? "" : "non-constant ") + shape_string(w.shape) +
                               ", expected constant FLOAT32 " + shape_string(expected));
    }
    return w;
  }

  std::vector<int32_t> int_param(int index, int t, size_t count, const char* role) const {
    const Tensor& p = tensor(t);
    if (p.type != TensorType::kInt32 || !p.is_constant() || p.num_elements() != count) {
      fail(op_item(index), std::string(role) + " " + tensor_item(t) + " is " + type_name(p.type) +
                               " " + shape_string(p.shape) + ", expected " + std::to_string(count) +
                               " constant INT32 values");
    }
    return int32_values(p);
  }

  void expect_output(int index, int t, const std::vector<int32_t>& expected) const {
    const Tensor& y = tensor(t);
    if (y.type != TensorType::kFloat32 || y.shape != expected) {
      fail(op_item(index), "output " + tensor_item(t) + " is " + type_name(y.type) + " " +
                               shape_string(y.shape) + ", expected FLOAT32 " +
                               shape_string(expected));
    }
  }

  // The output range a fused activation clamps to.
  struct Clamp {
    float lo, hi;
  };
  Clamp clamp_range(int index, Activation a) const {
    switch (a) {
      case Activation::kNone:
        return {-kInf, kInf};
      case Activation::kRelu:
        return {0.0F, kInf};
      case Activation::kReluN1To1:
        return {-1.0F, 1.0F};
      case Activation::kRelu6:
        return {0.0F, 6.0F};
      default:
        break;
    }
    fail(op_item(index), "fused activation " + std::to_string(static_cast<int>(a)) +
                             ", expected NONE, RELU, RELU_N1_TO_1 or RELU6");
  }

  void expect_window(int index, const OpOptions& o, int32_t kh, int32_t kw) const {
    if (o.stride_h < 1 || o.stride_w < 1 || o.dilation_h < 1 || o.dilation_w < 1 || kh < 1 ||
        kw < 1 || (o.padding != Padding::kSame && o.padding != Padding::kValid)) {
      fail(op_item(index), "window " + std::to_string(kh) + "x" + std::to_string(kw) + ", stride " +
                               std::to_string(o.stride_h) + "x" + std::to_string(o.stride_w) +
                               ", dilation " + std::to_string(o.dilation_h) + "x" +
                               std::to_string(o.dilation_w) +
                               ", expected positive sizes and SAME or VALID padding");
    }
  }

  // The output shape a checked window gives `x`. In the checking pass, adds the operator's
  // indirection table (a pointer per output pixel and window element) to the plan; one that alone
  // exceeds the cap is this operator's error.
  std::vector<int32_t> window_output(int index, const Tensor& x, const OpOptions& o, int32_t kh,
                                     int32_t kw, int32_t c) {
    const int64_t oh = conv_output_size(o.padding, x.shape[1], kh, o.stride_h, o.dilation_h);
    const int64_t ow = conv_output_size(o.padding, x.shape[2], kw, o.stride_w, o.dilation_w);
    if (!defining_) {
      const uint64_t pixels = saturating_mul(
          saturating_mul(static_cast<uint32_t>(x.shape[0]), static_cast<uint64_t>(oh)),
          static_cast<uint64_t>(ow));
      const uint64_t table = saturating_mul(
          saturating_mul(pixels, uint64_t{static_cast<uint32_t>(kh)} * static_cast<uint32_t>(kw)),
          sizeof(void*));
      if (table > kMaxPlannedBytes) {
        fail(op_item(index), "window " + std::to_string(kh) + "x" + std::to_string(kw) + " over " +
                                 std::to_string(oh) + "x" + std::to_string(ow) +
                                 " outputs needs an indirection table of " + mib(table) +
                                 ", more than the " + mib(kMaxPlannedBytes) +
                                 " cap on planned memory");
      }
      indirection_bytes_ = saturating_add(indirection_bytes_, table);
    }
    // Both extents are at most the input's, which is a valid int32.
    return {x.shape[0], static_cast<int32_t>(oh), static_cast<int32_t>(ow), c};
  }

  static uint32_t same_flag(const OpOptions& o) {
    return o.padding == Padding::kSame ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  }

  uint32_t optional_value(int t) { return t < 0 ? XNN_INVALID_VALUE_ID : value(t); }

  // --- nodes
  // ----------------------------------------------------------------------------------------

  void define_node(int index) {
    const Operator& op = m_.operators()[static_cast<size_t>(index)];
    const std::string item = op_item(index);
    switch (op.op()) {
      case BuiltinOp::kDequantize:
      case BuiltinOp::kConcatenation:
        return;  // handled while planning
      case BuiltinOp::kConv2d:
        return define_conv(index, op, false);
      case BuiltinOp::kDepthwiseConv2d:
        return define_conv(index, op, true);
      case BuiltinOp::kMaxPool2d:
        return define_max_pool(index, op);
      case BuiltinOp::kAdd:
        return define_add(index, op);
      case BuiltinOp::kPrelu:
        return define_prelu(index, op);
      case BuiltinOp::kPad:
        return define_pad(index, op);
      case BuiltinOp::kResizeBilinear:
        return define_resize(index, op);
      case BuiltinOp::kReshape:
        return define_reshape(index, op);
      case BuiltinOp::kMean:
        return define_mean(index, op);
      case BuiltinOp::kFullyConnected:
        return define_fully_connected(index, op);
      case BuiltinOp::kLogistic: {
        expect_arity(index, op, 1, 1);
        const Tensor& x = activation(index, op.inputs[0], 0, "input");
        expect_output(index, op.outputs[0], x.shape);
        define(index, [&] {
          return xnn_define_sigmoid(subgraph_.get(), value(op.inputs[0]), value(op.outputs[0]), 0);
        });
        return;
      }
      default:
        break;
    }
    fail(item, "unsupported op " + op_name(op.code) + " (code " + std::to_string(op.code) +
                   "), expected one of CONV_2D, DEPTHWISE_CONV_2D, MAX_POOL_2D, ADD, PRELU, PAD, "
                   "RESIZE_BILINEAR, "
                   "RESHAPE, CONCATENATION, MEAN, FULLY_CONNECTED, LOGISTIC, DEQUANTIZE");
  }

  void define_conv(int index, const Operator& op, bool depthwise) {
    expect_arity(index, op, 2, 3);
    const Tensor& x = activation(index, op.inputs[0], 4, "input");
    const Tensor& f = tensor(op.inputs[1]);
    if (f.shape.size() != 4) {
      fail(op_item(index), "filter " + tensor_item(op.inputs[1]) + " is " + shape_string(f.shape) +
                               ", expected 4-D");
    }
    const int32_t kh = f.shape[1];
    const int32_t kw = f.shape[2];
    const int32_t in_c = x.shape[3];
    const int32_t out_c = depthwise ? f.shape[3] : f.shape[0];
    if (depthwise) {
      weights(index, op.inputs[1], {1, kh, kw, out_c}, "filter");
      if (in_c < 1 || out_c % in_c != 0) {
        fail(op_item(index), "filter has " + std::to_string(out_c) +
                                 " channels, expected a multiple of the input's " +
                                 std::to_string(in_c));
      }
    } else {
      weights(index, op.inputs[1], {out_c, kh, kw, in_c}, "filter");
    }
    const int bias = op.inputs.size() > 2 ? op.inputs[2] : -1;
    if (bias >= 0) weights(index, bias, {out_c}, "bias");
    const OpOptions& o = op.options;
    expect_window(index, o, kh, kw);
    expect_output(index, op.outputs[0], window_output(index, x, o, kh, kw, out_c));
    const Clamp clamp = clamp_range(index, o.activation);
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    define(index, [&] {
      if (depthwise) {
        return xnn_define_depthwise_convolution_2d(
            subgraph_.get(), 0, 0, 0, 0, u(kh), u(kw), u(o.stride_h), u(o.stride_w),
            u(o.dilation_h), u(o.dilation_w), u(out_c / in_c), static_cast<size_t>(in_c), clamp.lo,
            clamp.hi, value(op.inputs[0]), value(op.inputs[1]), optional_value(bias),
            value(op.outputs[0]), same_flag(o));
      }
      return xnn_define_convolution_2d(subgraph_.get(), 0, 0, 0, 0, u(kh), u(kw), u(o.stride_h),
                                       u(o.stride_w), u(o.dilation_h), u(o.dilation_w), 1,
                                       static_cast<size_t>(in_c), static_cast<size_t>(out_c),
                                       clamp.lo, clamp.hi, value(op.inputs[0]), value(op.inputs[1]),
                                       optional_value(bias), value(op.outputs[0]), same_flag(o));
    });
  }

  void define_max_pool(int index, const Operator& op) {
    expect_arity(index, op, 1, 1);
    const Tensor& x = activation(index, op.inputs[0], 4, "input");
    OpOptions o = op.options;
    o.dilation_h = o.dilation_w = 1;
    expect_window(index, o, o.filter_h, o.filter_w);
    if (o.filter_h == 1 && o.filter_w == 1)
      fail(op_item(index), "pooling window 1x1, expected at least 2 elements");
    expect_output(index, op.outputs[0],
                  window_output(index, x, o, o.filter_h, o.filter_w, x.shape[3]));
    const Clamp clamp = clamp_range(index, o.activation);
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    define(index, [&] {
      return xnn_define_max_pooling_2d(subgraph_.get(), 0, 0, 0, 0, u(o.filter_h), u(o.filter_w),
                                       u(o.stride_h), u(o.stride_w), 1, 1, clamp.lo, clamp.hi,
                                       value(op.inputs[0]), value(op.outputs[0]), same_flag(o));
    });
  }

  void define_add(int index, const Operator& op) {
    expect_arity(index, op, 2, 2);
    const Tensor& a = activation(index, op.inputs[0], 0, "input 0");
    const Tensor& b = activation(index, op.inputs[1], 0, "input 1");
    // Numpy broadcasting, aligned at the last dimension.
    const size_t rank = std::max(a.shape.size(), b.shape.size());
    std::vector<int32_t> expected(rank);
    for (size_t d = 0; d < rank; ++d) {
      const int32_t da = d < rank - a.shape.size() ? 1 : a.shape[d - (rank - a.shape.size())];
      const int32_t db = d < rank - b.shape.size() ? 1 : b.shape[d - (rank - b.shape.size())];
      if (da != db && da != 1 && db != 1) {
        fail(op_item(index), "inputs " + shape_string(a.shape) + " and " + shape_string(b.shape) +
                                 " do not broadcast");
      }
      expected[d] = std::max(da, db);
    }
    expect_output(index, op.outputs[0], expected);
    const Clamp clamp = clamp_range(index, op.options.activation);
    define(index, [&] {
      return xnn_define_add2(subgraph_.get(), clamp.lo, clamp.hi, value(op.inputs[0]),
                             value(op.inputs[1]), value(op.outputs[0]), 0);
    });
  }

  void define_prelu(int index, const Operator& op) {
    expect_arity(index, op, 2, 2);
    const Tensor& x = activation(index, op.inputs[0], 4, "input");
    const int slope = op.inputs[1];
    const Tensor& s = tensor(slope);
    const int32_t channels = x.shape[3];
    // The slope must vary along channels only: [C], [1,C], [1,1,C] ... all hold the same data.
    bool per_channel = is_static(slope) && !s.shape.empty() && s.shape.back() == channels;
    for (size_t d = 0; per_channel && d + 1 < s.shape.size(); ++d) per_channel = s.shape[d] == 1;
    if (!per_channel) {
      fail(op_item(index), "slope " + tensor_item(slope) + " is " + shape_string(s.shape) +
                               ", expected constant FLOAT32 [1,1," + std::to_string(channels) +
                               "]");
    }
    set_dims(slope, {static_cast<size_t>(channels)}, index);  // XNNPACK takes a 1-D slope
    expect_output(index, op.outputs[0], x.shape);
    define(index, [&] {
      return xnn_define_prelu(subgraph_.get(), value(op.inputs[0]), value(slope),
                              value(op.outputs[0]), 0);
    });
  }

  void define_pad(int index, const Operator& op) {
    expect_arity(index, op, 2, 2);
    const Tensor& x = activation(index, op.inputs[0], 0, "input");
    const std::vector<int32_t> pads =
        int_param(index, op.inputs[1], x.shape.size() * 2, "paddings");
    std::vector<size_t> before(x.shape.size());
    std::vector<size_t> after(x.shape.size());
    std::vector<int32_t> expected(x.shape.size());
    for (size_t d = 0; d < x.shape.size(); ++d) {
      if (pads[2 * d] < 0 || pads[2 * d + 1] < 0 || pads[2 * d] > (1 << 16) ||
          pads[2 * d + 1] > (1 << 16)) {
        fail(op_item(index), "padding " + std::to_string(pads[2 * d]) + "," +
                                 std::to_string(pads[2 * d + 1]) + " in dimension " +
                                 std::to_string(d) + ", expected values in [0, 65536]");
      }
      before[d] = static_cast<size_t>(pads[2 * d]);
      after[d] = static_cast<size_t>(pads[2 * d + 1]);
      // At most 2^24 + 2^17: the shape and the pads are bounded above.
      expected[d] = static_cast<int32_t>(int64_t{x.shape[d]} + pads[2 * d] + pads[2 * d + 1]);
    }
    expect_output(index, op.outputs[0], expected);
    define(index, [&] {
      return xnn_define_static_constant_pad(subgraph_.get(), before.data(), after.data(), 0.0F,
                                            value(op.inputs[0]), value(op.outputs[0]), 0);
    });
  }

  void define_resize(int index, const Operator& op) {
    expect_arity(index, op, 2, 2);
    const Tensor& x = activation(index, op.inputs[0], 4, "input");
    const std::vector<int32_t> size = int_param(index, op.inputs[1], 2, "size");
    if (size[0] < 1 || size[1] < 1)
      fail(op_item(index), "size " + shape_string(size) + ", expected positive sizes");
    expect_output(index, op.outputs[0], {x.shape[0], size[0], size[1], x.shape[3]});
    const OpOptions& o = op.options;
    if (o.align_corners && o.half_pixel_centers) {
      fail(op_item(index), "align_corners and half_pixel_centers both set, expected at most one");
    }
    // Half-pixel centres are XNNPACK's default; TF1's legacy mapping has neither flag set.
    uint32_t flags = 0;
    if (o.align_corners) flags = XNN_FLAG_ALIGN_CORNERS;
    if (!o.align_corners && !o.half_pixel_centers) flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
    define(index, [&] {
      return xnn_define_static_resize_bilinear_2d(subgraph_.get(), static_cast<size_t>(size[0]),
                                                  static_cast<size_t>(size[1]), value(op.inputs[0]),
                                                  value(op.outputs[0]), flags);
    });
  }

  void define_reshape(int index, const Operator& op) {
    expect_arity(index, op, 1, 2);
    const Tensor& x = activation(index, op.inputs[0], 0, "input");
    const Tensor& y = tensor(op.outputs[0]);
    if (y.type != TensorType::kFloat32 || y.num_elements() != x.num_elements() ||
        y.shape.size() > XNN_MAX_TENSOR_DIMS) {
      fail(op_item(index), "output " + shape_string(y.shape) + " for input " +
                               shape_string(x.shape) + ", expected FLOAT32 with as many elements");
    }
    const std::vector<size_t>& dims = dims_[static_cast<size_t>(op.outputs[0])];
    define(index, [&] {
      return xnn_define_static_reshape(subgraph_.get(), dims.size(), dims.data(),
                                       value(op.inputs[0]), value(op.outputs[0]), 0);
    });
  }

  // MEAN over height and width is a global average pool; XNNPACK writes it as [N,1,1,C].
  void define_mean(int index, const Operator& op) {
    expect_arity(index, op, 2, 2);
    const Tensor& x = activation(index, op.inputs[0], 4, "input");
    std::vector<int32_t> axes = int_param(index, op.inputs[1], 2, "axes");
    for (int32_t& a : axes) a = a < 0 ? a + 4 : a;
    std::sort(axes.begin(), axes.end());
    if (axes != std::vector<int32_t>{1, 2}) {
      fail(op_item(index), "axes " + shape_string(axes) + ", expected [1,2] (height and width)");
    }
    const int32_t n = x.shape[0];
    const int32_t c = x.shape[3];
    expect_output(
        index, op.outputs[0],
        op.options.keep_dims ? std::vector<int32_t>{n, 1, 1, c} : std::vector<int32_t>{n, c});
    set_dims(op.outputs[0], {static_cast<size_t>(n), 1, 1, static_cast<size_t>(c)}, index);
    define(index, [&] {
      return xnn_define_global_average_pooling_2d(subgraph_.get(), -kInf, kInf, value(op.inputs[0]),
                                                  value(op.outputs[0]), 0);
    });
  }

  void define_fully_connected(int index, const Operator& op) {
    expect_arity(index, op, 2, 3);
    const Tensor& x = activation(index, op.inputs[0], 0, "input");
    const Tensor& w = tensor(op.inputs[1]);
    if (w.shape.size() != 2) {
      fail(op_item(index), "weights " + tensor_item(op.inputs[1]) + " are " +
                               shape_string(w.shape) + ", expected 2-D");
    }
    const int32_t out_c = w.shape[0];
    const int32_t in_c = w.shape[1];
    weights(index, op.inputs[1], {out_c, in_c}, "weights");
    const int bias = op.inputs.size() > 2 ? op.inputs[2] : -1;
    if (bias >= 0) weights(index, bias, {out_c}, "bias");
    if (in_c < 1 || x.num_elements() % static_cast<size_t>(in_c) != 0) {
      fail(op_item(index), "input " + shape_string(x.shape) + " does not split into rows of " +
                               std::to_string(in_c));
    }
    if (op.options.keep_num_dims) fail(op_item(index), "keep_num_dims set, expected a 2-D result");
    expect_output(index, op.outputs[0],
                  {static_cast<int32_t>(x.num_elements() / static_cast<size_t>(in_c)), out_c});
    const Clamp clamp = clamp_range(index, op.options.activation);
    define(index, [&] {
      return xnn_define_fully_connected(subgraph_.get(), clamp.lo, clamp.hi, value(op.inputs[0]),
                                        value(op.inputs[1]), optional_value(bias),
                                        value(op.outputs[0]), XNN_FLAG_TENSORFLOW_RESHAPE_2D);
    });
  }

  // Gives a value other dimensions than its tensor's (same data); must happen before its first use.
  // Only in the defining pass, where the values are defined in order.
  void set_dims(int t, std::vector<size_t> dims, int index) {
    if (!defining_) return;
    if (value_of_[static_cast<size_t>(t)] != XNN_INVALID_VALUE_ID &&
        dims_[static_cast<size_t>(t)] != dims) {
      fail(op_item(index), tensor_item(t) + " is used with two different layouts");
    }
    dims_[static_cast<size_t>(t)] = std::move(dims);
  }

  const TfliteModel& m_;
  XnnRunner& r_;
  const std::vector<Tensor>& tensors_;
  SubgraphPtr subgraph_;
  std::vector<uint32_t> value_of_;
  std::vector<int> producer_;  // operator index, -2 for a model input, -1 for none
  std::vector<int> consumers_;
  std::vector<std::vector<size_t>> dims_;
  std::map<int, size_t> static_index_;  // tensor -> index into the runner's static data
  std::vector<int> static_sources_;     // per static value: the constant its data comes from
  uint64_t indirection_bytes_ = 0;
  bool defining_ = false;  // false: the checking pass, which allocates nothing
  std::map<int, uint32_t> external_id_;
  std::set<int> concat_planned_;
  std::vector<ConcatPart> parts_;
  std::vector<xnn_external_value> external_;
  uint32_t num_external_ = 0;
};

XnnRunner::XnnRunner(const TfliteModel& model, int threads) : name_(model.name()) {
  if (const xnn_status s = xnn_initialize(nullptr); s != xnn_status_success) {
    throw std::runtime_error(std::string("XNNPACK failed to initialise: ") + status_name(s));
  }
  if (threads > 1) threadpool_.reset(pthreadpool_create(static_cast<size_t>(threads)));

  Lowering lowering(model, *this);
  const SubgraphPtr subgraph = lowering.build();
  xnn_runtime_t raw = nullptr;
  if (const xnn_status s = xnn_create_runtime_v2(subgraph.get(), threadpool_.get(), 0, &raw);
      s != xnn_status_success) {
    throw std::runtime_error(name_ + ": XNNPACK failed creating the runtime: " + status_name(s));
  }
  runtime_.reset(raw);
  const std::vector<xnn_external_value> external = lowering.external_values();
  if (const xnn_status s = xnn_setup_runtime(runtime_.get(), external.size(), external.data());
      s != xnn_status_success) {
    throw std::runtime_error(name_ + ": XNNPACK failed setting up the runtime: " + status_name(s));
  }
}

void XnnRunner::invoke() {
  if (const xnn_status s = xnn_invoke_runtime(runtime_.get()); s != xnn_status_success) {
    throw std::runtime_error(name_ + ": XNNPACK failed running the model: " + status_name(s));
  }
}

XnnRunner load_runner(const std::filesystem::path& file, const ModelSignature& signature) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw ModelError(file.string() +
                     ": model file not found (scripts/setup.sh fetches the models)");
  }
  const TfliteModel model = TfliteModel::load(file);
  model.require(signature);
  try {
    return XnnRunner(model);
  } catch (const std::bad_alloc&) {  // within the cap, but more than this process may have
    model.fail("model", "out of memory while building its runner");
  }
}

}  // namespace inference
