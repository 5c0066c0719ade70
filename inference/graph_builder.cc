// The lowering's entry point, and the emitting of a verified plan into XNNPACK: the weights
// converted to fp32, one xnn_define_tensor_value per value and one xnn_define_* call per node, in
// the plan's order, and the buffers bound to the external values.
#include <fp16.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "inference/plan_builder.h"
#include "inference/plan_verifier.h"
#include "inference/xnn_graph.h"
#include "inference/xnn_status.h"

namespace inference {
namespace {

// The plan's ids and shapes go to XNNPACK unconverted, so an absent bias marked kNoValue must
// already be the id XNNPACK reads as "none".
static_assert(kNoValue == XNN_INVALID_VALUE_ID);
static_assert(kMaxDims == XNN_MAX_TENSOR_DIMS);

// Widens fp16 weights to floats and copies fp32 ones as they are. The element count alone sets how
// much is read, so the bytes must hold 2 or 4 per element.
std::vector<float> to_fp32(const StaticData& d) {
  std::vector<float> out(d.elements());
  if (!d.fp16) {
    std::memcpy(out.data(), d.bytes.data(), out.size() * sizeof(float));
    return out;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    uint16_t half = 0;
    // Copied out rather than read through a uint16_t pointer, as the bytes may have no alignment.
    // Element 3, for example, starts at byte 6; a half of 0x3C00 becomes 1.0F.
    std::memcpy(&half, d.bytes.data() + i * sizeof half, sizeof half);
    out[i] = fp16_ieee_to_fp32_value(half);
  }
  return out;
}

// Static and internal values both get 0: what tells them apart for XNNPACK is the data pointer,
// which is null for internal ones.
uint32_t value_flags(ValueKind kind) {
  switch (kind) {
    case ValueKind::kExternalInput:
      return XNN_VALUE_FLAG_EXTERNAL_INPUT;
    case ValueKind::kExternalOutput:
      return XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
    default:
      return 0;
  }
}

// With SAME padding XNNPACK works out the padding from the input size itself, which is why
// define_node passes explicit paddings of zero in every windowed op.
uint32_t window_flags(const NodeParams& p) {
  return p.same_padding ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
}

// Half-pixel centres are XNNPACK's default and so need no flag.
uint32_t resize_flags(ResizeMode mode) {
  switch (mode) {
    case ResizeMode::kAlignCorners:
      return XNN_FLAG_ALIGN_CORNERS;
    case ResizeMode::kLegacy:
      return XNN_FLAG_TENSORFLOW_LEGACY_MODE;
    case ResizeMode::kHalfPixelCenters:
      break;
  }
  return 0;
}

// The node's xnn_define_* call, with its parameters from the plan.
xnn_status define_node(xnn_subgraph_t s, const PlanNode& n, std::span<const PlanValue> values) {
  const NodeParams& p = n.params;
  const uint32_t x = n.inputs[0];
  const uint32_t y = n.outputs[0];
  // Gives kNoValue for a slot past the end of the inputs, so a node may leave out its trailing
  // bias. Slot 0 and the first output are read directly and must exist.
  const auto input = [&](size_t slot) {
    return slot < n.inputs.size() ? n.inputs[slot] : kNoValue;
  };
  switch (n.kind) {
    case NodeKind::kConvolution2d:
      return xnn_define_convolution_2d(
          s, /*input_padding_top=*/0, /*input_padding_right=*/0, /*input_padding_bottom=*/0,
          /*input_padding_left=*/0, p.kernel_height, p.kernel_width,
          /*subsampling_height=*/p.stride_height, /*subsampling_width=*/p.stride_width,
          p.dilation_height, p.dilation_width, /*groups=*/1,
          /*group_input_channels=*/p.input_channels, /*group_output_channels=*/p.output_channels,
          p.output_min, p.output_max, x, /*filter_id=*/input(1), /*bias_id=*/input(2), y,
          window_flags(p));
    case NodeKind::kDepthwiseConvolution2d:
      // The multiplier is a whole-number division: 32 input and 64 output channels give 2. It is
      // exact because the convolution checks reject output channels that are not a multiple of the
      // input's.
      return xnn_define_depthwise_convolution_2d(
          s, /*input_padding_top=*/0, /*input_padding_right=*/0, /*input_padding_bottom=*/0,
          /*input_padding_left=*/0, p.kernel_height, p.kernel_width,
          /*subsampling_height=*/p.stride_height, /*subsampling_width=*/p.stride_width,
          p.dilation_height, p.dilation_width,
          /*depth_multiplier=*/static_cast<uint32_t>(p.output_channels / p.input_channels),
          p.input_channels, p.output_min, p.output_max, x, /*filter_id=*/input(1),
          /*bias_id=*/input(2), y, window_flags(p));
    case NodeKind::kFullyConnected:
      // The flag has XNNPACK flatten the input to rows of the weights' width: [1, 2, 2, 8] with
      // weights [10, 32] gives one row and a [1, 10] result.
      return xnn_define_fully_connected(s, p.output_min, p.output_max, x, /*filter_id=*/input(1),
                                        /*bias_id=*/input(2), y, XNN_FLAG_TENSORFLOW_RESHAPE_2D);
    case NodeKind::kMaxPooling2d:
      return xnn_define_max_pooling_2d(
          s, /*input_padding_top=*/0, /*input_padding_right=*/0, /*input_padding_bottom=*/0,
          /*input_padding_left=*/0, /*pooling_height=*/p.kernel_height,
          /*pooling_width=*/p.kernel_width, p.stride_height, p.stride_width, p.dilation_height,
          p.dilation_width, p.output_min, p.output_max, x, y, window_flags(p));
    case NodeKind::kGlobalAveragePooling2d:
      return xnn_define_global_average_pooling_2d(s, p.output_min, p.output_max, x, y,
                                                  /*flags=*/0);
    case NodeKind::kAdd2:
      return xnn_define_add2(s, p.output_min, p.output_max, x, input(1), y, /*flags=*/0);
    case NodeKind::kPrelu:
      return xnn_define_prelu(s, x, /*slope_id=*/input(1), y, /*flags=*/0);
    case NodeKind::kSigmoid:
      return xnn_define_sigmoid(s, x, y, /*flags=*/0);
    case NodeKind::kStaticConstantPad:
      return xnn_define_static_constant_pad(s, p.pre_paddings.data(), p.post_paddings.data(),
                                            /*padding_value=*/0.0F, x, y, /*flags=*/0);
    case NodeKind::kStaticResizeBilinear2d:
      return xnn_define_static_resize_bilinear_2d(s, p.new_height, p.new_width, x, y,
                                                  resize_flags(p.resize_mode));
    case NodeKind::kStaticReshape: {
      // The new shape is the output value's own, not a node parameter. Indexing by y works because
      // value ids equal plan indices.
      const std::vector<size_t>& dims = values[y].dims;
      return xnn_define_static_reshape(s, dims.size(), dims.data(), x, y, /*flags=*/0);
    }
  }
  // Reached only by a kind without a case above; the failing status is then reported by check_xnn
  // with the node's name.
  return xnn_status_invalid_parameter;
}

}  // namespace

// Verification comes before emitting because emit_graph uses the plan's indices, buffer numbers
// and offsets without checking them.
XnnGraph build_graph(const TfliteModel& model) {
  const Plan plan = plan_graph(model);
  verify_plan(plan);
  return emit_graph(plan);
}

XnnGraph emit_graph(const Plan& plan) {
  XnnGraph graph;
  // All weights are converted before any value is defined: XNNPACK keeps the pointers to static
  // data instead of copying it, so these vectors must stay unchanged and live as long as the
  // graph.
  for (const StaticData& d : plan.static_data) graph.static_data.push_back(to_fp32(d));
  xnn_subgraph_t subgraph = nullptr;
  check_xnn(xnn_create_subgraph(/*external_value_ids=*/plan.num_external, /*flags=*/0, &subgraph),
            plan.name, "creating the subgraph");
  // Ownership passes to the graph at once, so that an exception from a later step still releases
  // the subgraph.
  graph.subgraph.reset(subgraph);

  // External values take the ids 0..num_external-1 they name; the others the next free id, which
  // is their index in the plan as they come in order.
  for (size_t i = 0; i < plan.values.size(); ++i) {
    const PlanValue& v = plan.values[i];
    const void* data = v.kind == ValueKind::kStatic
                           ? graph.static_data[static_cast<size_t>(v.static_data)].data()
                           : nullptr;
    // With num_external 3, values 0 to 2 ask for their own ids, and value 3 passes the invalid id
    // and should be given 3.
    const uint32_t external_id =
        i < plan.num_external ? static_cast<uint32_t>(i) : XNN_INVALID_VALUE_ID;
    uint32_t id = XNN_INVALID_VALUE_ID;
    check_xnn(xnn_define_tensor_value(subgraph, xnn_datatype_fp32, v.dims.size(), v.dims.data(),
                                      data, external_id, value_flags(v.kind), &id),
              plan.name + ": " + v.item, "defining its value");
    // Nodes and bindings name values by plan index, so a differing id would silently wire them to
    // the wrong tensors.
    if (id != i) {
      throw std::logic_error(plan.name + ": " + v.item + ": XNNPACK gave value id " +
                             std::to_string(id) + ", expected " + std::to_string(i));
    }
  }
  // Nodes come after all values, since a define call rejects ids that are not yet defined.
  for (const PlanNode& node : plan.nodes) {
    check_xnn(define_node(subgraph, node, plan.values), plan.name + ": " + node.item,
              std::string("defining its ") + node_kind_name(node.kind) + " node");
  }

  for (const size_t n : plan.input_sizes) {
    // XNNPACK's kernels may read up to XNN_EXTRA_BYTES past an input's end, so the storage has
    // that many bytes more, while the recorded size stays n. Outputs are only written within their
    // size and need no such tail.
    graph.inputs.push_back({std::vector<float>(n + XNN_EXTRA_BYTES / sizeof(float), 0.0F), n});
  }
  for (const size_t n : plan.output_sizes) {
    graph.outputs.push_back({std::vector<float>(n, 0.0F), n});
  }
  // Bindings hold raw pointers into the buffers, so they are made once all buffers exist, and no
  // buffer may be resized afterwards. The offset counts floats: 4 means 16 bytes in, which lets
  // several values share one buffer.
  for (const Binding& b : plan.input_bindings) {
    graph.bindings.push_back({b.value, graph.inputs[b.buffer].data.data() + b.offset});
  }
  for (const Binding& b : plan.output_bindings) {
    graph.bindings.push_back({b.value, graph.outputs[b.buffer].data.data() + b.offset});
  }
  return graph;
}

}  // namespace inference
