/*
 * Checks a finished plan as a whole and adds up the memory it will need, throwing ModelError at
 * the first thing that does not hold. Values are checked first, then the bindings of external
 * values to buffers, then the nodes in running order, since later checks index and divide by what
 * earlier ones have established. The node walk records who writes and who reads each value, which
 * the final pass uses to find unread results and unwritten outputs. Memory is compared with the
 * cap per node and then for the whole plan.
 */
#include "inference/plan_verifier.h"

#include <algorithm>
#include <string>
#include <vector>

#include "inference/tflite_model.h"

namespace inference {
namespace {

// Being uint64_t, it keeps the byte arithmetic below in 64 bits.
constexpr uint64_t kFloat = sizeof(float);
constexpr uint64_t kExtraBytes = 16;  // XNN_EXTRA_BYTES

std::string dims_string(const std::vector<size_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i > 0 ? "," : "") + std::to_string(dims[i]);
  return s + "]";
}

// What a node kind takes: its number of inputs, and which of them are weights (static data).
struct Inputs {
  // No kind takes more than three inputs, so a slot below max is a valid index into weights.
  size_t min, max;
  bool weights[3];
};

Inputs inputs_of(NodeKind kind) {
  switch (kind) {
    case NodeKind::kConvolution2d:
    case NodeKind::kDepthwiseConvolution2d:
    case NodeKind::kFullyConnected:
      return {2, 3, {false, true, true}};  // input, filter, optional bias
    case NodeKind::kAdd2:
      return {2, 2, {false, false, false}};
    case NodeKind::kPrelu:
      return {2, 2, {false, true, false}};  // input, slope
    default:
      return {1, 1, {false, false, false}};
  }
}

// The extent of a window's output, as XNNPACK computes it with TensorFlow's SAME padding or none.
size_t window_extent(size_t in, uint64_t kernel, uint64_t stride, uint64_t dilation, bool same) {
  // Rounds up, so the kernel and dilation do not matter: 225 at stride 2 gives (225 + 1) / 2 =
  // 113.
  if (same) return (in + stride - 1) / stride;
  // The span the dilated kernel covers: 3 taps at dilation 2 cover 2 * 2 + 1 = 5. The kernel must
  // be at least 1, or the subtraction wraps; check_output_dims rejects 0 before calling.
  const uint64_t effective = saturating_add(saturating_mul(kernel - 1, dilation), 1);
  // Input 10 with span 5 and stride 2 gives 5 / 2 + 1 = 3. A window that does not fit gives 0,
  // which no result can match because check_values has refused zero dimensions.
  return in < effective ? 0 : (in - effective) / stride + 1;
}

// Holds the plan by reference for one run, with writer_ as the state that grows as nodes are
// walked. The checks depend on their order: run calls check_node_values first for each node, and
// the dimension and weight checks then index its inputs and outputs without testing the ids again.
class Verifier {
 public:
  explicit Verifier(const Plan& plan) : p_(plan), writer_(plan.values.size(), kNoValue) {}

  void run() {
    // Everything after this relies on it: dimensions without zeros, and static values that point
    // at existing data of the right size.
    check_values();
    check_bindings(p_.input_bindings, p_.input_sizes, "input", ValueKind::kExternalInput);
    check_bindings(p_.output_bindings, p_.output_sizes, "output", ValueKind::kExternalOutput);
    std::vector<bool> read(p_.values.size(), false);
    for (const PlanNode& node : p_.nodes) {
      check_node_values(node, read);
      check_output_dims(node);
      check_weights(node);
      // Checked per node before the plan's total, so that one oversized operator is named in the
      // message along with the parts that make it large.
      if (node.memory.total() > kMaxPlannedBytes) {
        fail(node.item, "XNNPACK would allocate " + mib(node.memory.total()) + " for it (" +
                            node.memory.describe() + "), more than the " + mib(kMaxPlannedBytes) +
                            " cap on planned memory");
      }
    }
    // Has to wait until the walk is over, since a result may be read by any later node. An
    // internal value with neither writer nor reader passes.
    for (size_t v = 0; v < p_.values.size(); ++v) {
      const PlanValue& value = p_.values[v];
      if (value.kind == ValueKind::kInternal && writer_[v] != kNoValue && !read[v]) {
        fail(p_.nodes[writer_[v]].item,
             "result " + value.item +
                 " is read by no node, expected a reader (XNNPACK would drop the result and leave "
                 "the node without memory for it)");
      }
      if (value.kind == ValueKind::kExternalOutput && writer_[v] == kNoValue) {
        fail(value.item, "model output that no node writes, expected one node to write it");
      }
    }
    const uint64_t total = planned_bytes(p_);
    if (total > kMaxPlannedBytes) {
      fail("model", "planned memory " + mib(total) +
                        " (buffers, weights, activations and indirection tables) exceeds the " +
                        mib(kMaxPlannedBytes) + " cap");
    }
  }

 private:
  [[noreturn]] void fail(const std::string& item, const std::string& what) const {
    throw ModelError(p_.name + ": " + item + ": " + what);
  }

  // Does not check the id; callers must have tested it against the number of values.
  const PlanValue& value(uint32_t id) const { return p_.values[id]; }

  void check_values() const {
    for (size_t v = 0; v < p_.values.size(); ++v) {
      const PlanValue& value = p_.values[v];
      if (value.dims.size() > kMaxDims) {
        fail(value.item, "rank " + std::to_string(value.dims.size()) + ", expected at most " +
                             std::to_string(kMaxDims));
      }
      // An empty list passes, as a scalar of one element. Refusing zeros here lets the broadcast
      // check take the larger extent, and makes a window that does not fit show up as a mismatch.
      if (std::find(value.dims.begin(), value.dims.end(), 0) != value.dims.end()) {
        fail(value.item, "dimensions " + dims_string(value.dims) + ", expected none of them 0");
      }
      const bool external =
          value.kind == ValueKind::kExternalInput || value.kind == ValueKind::kExternalOutput;
      // Compares both ways: an external value past the reserved ids fails, and so does any other
      // value inside them.
      if (external != (v < p_.num_external)) {
        fail(value.item, (external ? "external value at id " : "value at id ") + std::to_string(v) +
                             ", expected the " + std::to_string(p_.num_external) +
                             " external values first, at the ids XNNPACK reserves for them");
      }
      if (value.kind != ValueKind::kStatic) continue;
      if (value.static_data < 0 ||
          static_cast<size_t>(value.static_data) >= p_.static_data.size()) {
        fail(value.item, "static value without data");
      }
      // Counts elements rather than bytes, so fp16 data is held to the same shape: 8 bytes are 4
      // values as fp16 but 2 as fp32.
      const uint64_t have = p_.static_data[static_cast<size_t>(value.static_data)].elements();
      if (num_elements(value.dims) != have) {
        fail(value.item, "static value of dimensions " + dims_string(value.dims) + " over " +
                             std::to_string(have) + " values of data, expected as many");
      }
    }
  }

  // Each external value of `kind` bound once; each buffer covered by its values end to end.
  void check_bindings(const std::vector<Binding>& bindings, const std::vector<size_t>& sizes,
                      const char* role, ValueKind kind) const {
    // Pointers into the caller's vector, so that sorting leaves the plan's own order alone.
    std::vector<const Binding*> sorted;
    sorted.reserve(bindings.size());
    for (const Binding& b : bindings) {
      // The value id is tested before it is used as an index, and the loops below rely on all
      // three conditions.
      if (b.value >= p_.values.size() || value(b.value).kind != kind || b.buffer >= sizes.size()) {
        fail(std::string("model ") + role + "s",
             "binding of value " + std::to_string(b.value) + " to buffer " +
                 std::to_string(b.buffer) + ", expected a model " + role + " value and buffer");
      }
      sorted.push_back(&b);
    }
    // Counting per value finds both a value bound twice and one never bound, which the coverage
    // check below could not tie to a value.
    std::vector<uint32_t> times(p_.values.size(), 0);
    for (const Binding& b : bindings) ++times[b.value];
    for (size_t v = 0; v < p_.values.size(); ++v) {
      if (value(static_cast<uint32_t>(v)).kind == kind && times[v] != 1) {
        fail(value(static_cast<uint32_t>(v)).item,
             "bound " + std::to_string(times[v]) + " times, expected once");
      }
    }
    // Ordered by buffer and then offset, so one forward pass can compare each value's start with
    // the previous one's end.
    std::sort(sorted.begin(), sorted.end(), [](const Binding* a, const Binding* b) {
      return a->buffer != b->buffer ? a->buffer < b->buffer : a->offset < b->offset;
    });
    size_t next = 0;  // index into sorted
    // `next` is not reset between buffers: each buffer consumes its own run of the sorted list.
    // With values of 6 and 4 floats at offsets 0 and 6, `end` goes 0, 6, 10 and must equal a
    // buffer size of 10. An offset of 5 would be an overlap and 7 a gap, and both fail. A buffer
    // with no bindings passes only if its size is 0.
    for (size_t buffer = 0; buffer < sizes.size(); ++buffer) {
      const std::string item = std::string(role) + " " + std::to_string(buffer);
      uint64_t end = 0;
      for (; next < sorted.size() && sorted[next]->buffer == buffer; ++next) {
        const Binding& b = *sorted[next];
        if (b.offset != end) {
          fail(item, value(b.value).item + " bound at float " + std::to_string(b.offset) +
                         ", expected float " + std::to_string(end) +
                         ", where the value before it ends");
        }
        end = saturating_add(end, num_elements(value(b.value).dims));
      }
      if (end != sizes[buffer]) {
        fail(item, "its values cover " + std::to_string(end) + " of its " +
                       std::to_string(sizes[buffer]) + " floats, expected all of them");
      }
    }
  }

  // Inputs are checked before the output is recorded in writer_, so a node cannot read its own
  // result, and the order of nodes in the plan is shown to be one they can run in.
  void check_node_values(const PlanNode& node, std::vector<bool>& read) {
    const Inputs in = inputs_of(node.kind);
    if (node.inputs.size() < in.min || node.inputs.size() > in.max || node.outputs.size() != 1) {
      fail(node.item, std::string(node_kind_name(node.kind)) + " node with " +
                          std::to_string(node.inputs.size()) + " inputs and " +
                          std::to_string(node.outputs.size()) + " outputs, expected " +
                          std::to_string(in.min) + " to " + std::to_string(in.max) + " and 1");
    }
    for (size_t k = 0; k < node.inputs.size(); ++k) {
      const uint32_t id = node.inputs[k];
      // Only a slot past the required inputs may be empty; kNoValue in a required slot falls
      // through to the range check and fails there.
      if (id == kNoValue && k >= in.min) continue;  // an absent bias
      if (id >= p_.values.size()) {
        fail(node.item, "input " + std::to_string(k) + " is value " + std::to_string(id) +
                            ", expected one of the plan's " + std::to_string(p_.values.size()));
      }
      const PlanValue& v = value(id);
      // Works in both directions: weights must be static, and an activation slot refuses static
      // data, so an add2 with a constant operand is rejected.
      if (in.weights[k] != (v.kind == ValueKind::kStatic)) {
        fail(node.item, "input " + std::to_string(k) + " " + v.item + " is " +
                            (in.weights[k] ? "not static" : "static") + ", expected " +
                            (in.weights[k] ? "static weights" : "an activation"));
      }
      // A model output may also be read by later nodes, once an earlier node has written it.
      const bool available = v.kind == ValueKind::kStatic || v.kind == ValueKind::kExternalInput ||
                             writer_[id] != kNoValue;
      if (!available) {
        fail(node.item, "reads " + v.item +
                            ", which no earlier node writes, expected a static value, a model "
                            "input or an earlier node's result");
      }
      read[id] = true;
    }
    const uint32_t id = node.outputs[0];
    if (id >= p_.values.size()) {
      fail(node.item, "output is value " + std::to_string(id) + ", expected one of the plan's " +
                          std::to_string(p_.values.size()));
    }
    const PlanValue& v = value(id);
    if (v.kind == ValueKind::kStatic || v.kind == ValueKind::kExternalInput) {
      fail(node.item, "writes " + v.item + ", a static value or model input");
    }
    // One writer per value, so writer_ can hold a single node index and a result is never
    // overwritten.
    if (writer_[id] != kNoValue) {
      fail(node.item, "writes " + v.item + ", which " + p_.nodes[writer_[id]].item + " writes");
    }
    // The index comes from the node's address, so `node` must be a reference to an element of
    // p_.nodes and not a copy.
    writer_[id] = static_cast<uint32_t>(&node - p_.nodes.data());
  }

  // The dimensions XNNPACK computes for the node's result from its input and its parameters, and
  // writes that many values; a result of other dimensions would be written past its end.
  void check_output_dims(const PlanNode& node) const {
    const NodeParams& p = node.params;
    const std::vector<size_t>& x = value(node.inputs[0]).dims;
    const PlanValue& y = value(node.outputs[0]);
    std::vector<size_t> expected;
    switch (node.kind) {
      case NodeKind::kConvolution2d:
      case NodeKind::kDepthwiseConvolution2d:
      case NodeKind::kMaxPooling2d: {
        // Tested before the window arithmetic, which divides by the strides and subtracts 1 from
        // the kernel sizes.
        if (x.size() != 4 || p.kernel_height < 1 || p.kernel_width < 1 || p.stride_height < 1 ||
            p.stride_width < 1 || p.dilation_height < 1 || p.dilation_width < 1) {
          fail(node.item, std::string(node_kind_name(node.kind)) + " node over input " +
                              dims_string(x) + ", expected a 4-D input and positive window sizes");
        }
        const bool pool = node.kind == NodeKind::kMaxPooling2d;
        if (!pool && x[3] != p.input_channels) {
          fail(node.item, "input " + dims_string(x) + " for " + std::to_string(p.input_channels) +
                              " input channels");
        }
        expected = {
            x[0],
            window_extent(x[1], p.kernel_height, p.stride_height, p.dilation_height,
                          p.same_padding),
            window_extent(x[2], p.kernel_width, p.stride_width, p.dilation_width, p.same_padding),
            pool ? x[3] : p.output_channels};
        break;
      }
      case NodeKind::kStaticResizeBilinear2d:
        if (x.size() != 4) fail(node.item, "resize of input " + dims_string(x) + ", expected 4-D");
        expected = {x[0], p.new_height, p.new_width, x[3]};
        break;
      case NodeKind::kStaticConstantPad:
        // The loop below indexes both padding lists by the input's dimensions, so their lengths
        // must match its rank.
        if (p.pre_paddings.size() != x.size() || p.post_paddings.size() != x.size()) {
          fail(node.item, "paddings for " + std::to_string(p.pre_paddings.size()) +
                              " dimensions of input " + dims_string(x));
        }
        for (size_t d = 0; d < x.size(); ++d) {
          expected.push_back(x[d] + p.pre_paddings[d] + p.post_paddings[d]);
        }
        break;
      case NodeKind::kAdd2: {
        const std::vector<size_t>& b = value(node.inputs[1]).dims;
        const size_t rank = std::max(x.size(), b.size());
        for (size_t d = 0; d < rank; ++d) {
          // Shapes are aligned at their last dimension and the shorter one is filled with 1s in
          // front. For [1,8,8,16] and [16] the rank is 4, so b counts as 1 for d = 0 to 2 and as
          // b[0] = 16 for d = 3, giving [1,8,8,16].
          const size_t da = d < rank - x.size() ? 1 : x[d - (rank - x.size())];
          const size_t db = d < rank - b.size() ? 1 : b[d - (rank - b.size())];
          if (da != db && da != 1 && db != 1) {
            fail(node.item,
                 "inputs " + dims_string(x) + " and " + dims_string(b) + " that do not broadcast");
          }
          // The two extents are equal or one of them is 1, and none is 0, so the larger is the
          // broadcast extent.
          expected.push_back(std::max(da, db));
        }
        break;
      }
      default:
        // The remaining kinds are compared by element count only, so a reshape may change the
        // dimensions freely as long as the count stays.
        check_output_elements(node, x, y);
        return;
    }
    if (y.dims != expected) {
      fail(node.item, std::string(node_kind_name(node.kind)) + " result " + y.item + " is " +
                          dims_string(y.dims) + ", expected " + dims_string(expected));
    }
  }

  // Nodes that see their values as flat rows: the count of values written.
  void check_output_elements(const PlanNode& node, const std::vector<size_t>& x,
                             const PlanValue& y) const {
    const NodeParams& p = node.params;
    const uint64_t n = num_elements(x);
    uint64_t expected = n;
    switch (node.kind) {
      case NodeKind::kFullyConnected:  // XNN_FLAG_TENSORFLOW_RESHAPE_2D: rows of input_channels
        // Zero is tested first because it would be a division by zero. An input of [2,4,8] holds
        // 64 values; with 32 input channels that is 2 rows, and with 10 output channels the result
        // must hold 20.
        if (p.input_channels == 0 || n % p.input_channels != 0) {
          fail(node.item, "input " + dims_string(x) + " does not split into rows of " +
                              std::to_string(p.input_channels));
        }
        expected = saturating_mul(n / p.input_channels, p.output_channels);
        break;
      case NodeKind::kGlobalAveragePooling2d:  // one mean per image and channel
        if (x.size() != 4) fail(node.item, "mean of input " + dims_string(x) + ", expected 4-D");
        expected = saturating_mul(x[0], x[3]);
        break;
      default:  // prelu, sigmoid, static_reshape: as many as the input
        break;
    }
    if (num_elements(y.dims) != expected) {
      fail(node.item, std::string(node_kind_name(node.kind)) + " result " + y.item + " holds " +
                          std::to_string(num_elements(y.dims)) + " values, expected " +
                          std::to_string(expected));
    }
  }

  // XNNPACK packs as many weights as the node's parameters say, from wherever the static value
  // points.
  void check_weights(const PlanNode& node) const {
    const NodeParams& p = node.params;
    // Widened before multiplying, as the product of two uint32_t sizes could wrap and make a huge
    // kernel look small.
    const uint64_t taps = uint64_t{p.kernel_height} * p.kernel_width;
    uint64_t filter = 0;
    switch (node.kind) {
      case NodeKind::kConvolution2d:
        // One tap per pair of input and output channel: a 3x3 kernel from 16 to 32 channels needs
        // 9 * 16 * 32 = 4608 values.
        filter = saturating_mul(saturating_mul(taps, p.input_channels), p.output_channels);
        break;
      case NodeKind::kDepthwiseConvolution2d:
        if (p.input_channels == 0 || p.output_channels % p.input_channels != 0) {
          fail(node.item, std::to_string(p.output_channels) + " output channels for " +
                              std::to_string(p.input_channels) +
                              " input channels, expected a multiple");
        }
        // Each output channel reads a single input channel, so the input count is not a factor:
        // 3x3 with 16 output channels needs 144 values.
        filter = saturating_mul(taps, p.output_channels);
        break;
      case NodeKind::kFullyConnected:
        filter = saturating_mul(p.input_channels, p.output_channels);
        break;
      case NodeKind::kPrelu:
        // One slope per channel, the input's last dimension; back() on an empty list would be
        // undefined, so a scalar counts as one channel.
        filter = value(node.inputs[0]).dims.empty() ? 1 : value(node.inputs[0]).dims.back();
        break;
      default:
        return;
    }
    expect_weights(node, 1, filter);
    // The bias is optional, either left off the list or given as kNoValue; when present it has one
    // value per output channel.
    if (node.kind != NodeKind::kPrelu && node.inputs.size() > 2 && node.inputs[2] != kNoValue) {
      expect_weights(node, 2, p.output_channels);
    }
  }

  void expect_weights(const PlanNode& node, size_t slot, uint64_t expected) const {
    // Compares counts and not dimensions, so the layout of the filter's dimensions is not checked
    // here.
    const PlanValue& w = value(node.inputs[slot]);
    if (num_elements(w.dims) != expected) {
      fail(node.item, "weights " + w.item + " hold " + std::to_string(num_elements(w.dims)) +
                          " values, expected " + std::to_string(expected) + " for the " +
                          node_kind_name(node.kind) + " node's sizes");
    }
  }

  const Plan& p_;
  std::vector<uint32_t> writer_;  // per value: the node that writes it
};

}  // namespace

void verify_plan(const Plan& plan) { Verifier(plan).run(); }

// Adds up without checking the plan, and every step saturates, so an overflow ends as the largest
// count and exceeds the cap instead of wrapping to a small one.
uint64_t planned_bytes(const Plan& plan) {
  uint64_t total = 0;
  for (const StaticData& d : plan.static_data) {  // the fp32 copy the graph keeps
    // Counted at four bytes per element whatever the source, so fp16 constants take twice their
    // size in the model.
    total = saturating_add(total, saturating_mul(d.elements(), kFloat));
  }
  for (const size_t n : plan.input_sizes) {  // with XNN_EXTRA_BYTES of slack
    total = saturating_add(total, saturating_add(saturating_mul(n, kFloat), kExtraBytes));
  }
  for (const size_t n : plan.output_sizes) total = saturating_add(total, saturating_mul(n, kFloat));
  // XNNPACK's workspace: at most every activation side by side, each rounded up to XNN_EXTRA_BYTES,
  // and XNN_EXTRA_BYTES past the end (runtime.c, xnn_create_runtime_v2).
  bool workspace = false;
  for (const PlanValue& v : plan.values) {
    if (v.kind != ValueKind::kInternal) continue;
    const uint64_t bytes = saturating_mul(num_elements(v.dims), kFloat);
    // The outer remainder keeps a multiple of 16 unchanged: 20 bytes get (16 - 4) % 16 = 12 more
    // to make 32, while 32 bytes get 16 % 16 = 0.
    total = saturating_add(
        total, saturating_add(bytes, (kExtraBytes - bytes % kExtraBytes) % kExtraBytes));
    workspace = true;
  }
  // Added once for the whole workspace, and only if there is an activation to put in it.
  if (workspace) total = saturating_add(total, kExtraBytes);
  for (const PlanNode& node : plan.nodes) total = saturating_add(total, node.memory.total());
  return total;
}

}  // namespace inference
