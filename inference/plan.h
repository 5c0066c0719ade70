// A model lowered to plain data, before XNNPACK sees any of it: the values with their dimensions
// and kind, the nodes with their kind, parameters, values and the memory XNNPACK allocates for
// each, and the buffer each external value is bound to.
//
// Three steps use it, each in a file of its own: plan_graph (plan_builder.h) builds it from a
// TfliteModel, checking every operator as TFLite defines it; verify_plan (plan_verifier.h) checks
// it as a whole against what XNNPACK needs; emit_graph (xnn_graph.h) turns it into one
// xnn_define_tensor_value per value and one xnn_define_* per node, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace inference {

// No value: an absent bias. The same number as XNN_INVALID_VALUE_ID.
inline constexpr uint32_t kNoValue = std::numeric_limits<uint32_t>::max();
// The most dimensions a value may have: XNN_MAX_TENSOR_DIMS.
inline constexpr size_t kMaxDims = 6;

enum class ValueKind {
  kStatic,          // weights: data the graph owns, in fp32
  kExternalInput,   // a model input, in a buffer the graph owns
  kExternalOutput,  // a model output, or one slice of a concatenated one, in the graph's buffer
  kInternal,        // an activation, in XNNPACK's workspace
};

struct PlanValue {
  ValueKind kind = ValueKind::kInternal;
  std::vector<size_t> dims;
  std::string item;          // the tensor it stands for, for messages: "tensor 7 'conv1'"
  int32_t static_data = -1;  // kStatic: its index in Plan::static_data
};

// The data of static values: a FLOAT32 constant of the model, or a FLOAT16 one that a DEQUANTIZE
// turns into FLOAT32 (converted once, when the graph is made).
struct StaticData {
  std::span<const uint8_t> bytes;  // inside the model's bytes
  bool fp16 = false;
  size_t elements() const { return bytes.size() / (fp16 ? 2 : 4); }
};

// The XNNPACK node types this lowering defines.
enum class NodeKind {
  kConvolution2d,
  kDepthwiseConvolution2d,
  kFullyConnected,
  kMaxPooling2d,
  kGlobalAveragePooling2d,
  kAdd2,
  kPrelu,
  kSigmoid,
  kStaticConstantPad,
  kStaticResizeBilinear2d,
  kStaticReshape,
};

// XNNPACK's name of the node type, "convolution_2d".
const char* node_kind_name(NodeKind kind);

enum class ResizeMode {
  kHalfPixelCenters,  // XNNPACK's default
  kAlignCorners,      // XNN_FLAG_ALIGN_CORNERS
  kLegacy,            // XNN_FLAG_TENSORFLOW_LEGACY_MODE: neither of TFLite's flags set
};

// A node's parameters; each kind reads only its own.
struct NodeParams {
  // convolution_2d, depthwise_convolution_2d, max_pooling_2d
  uint32_t kernel_height = 1, kernel_width = 1;
  uint32_t stride_height = 1, stride_width = 1;
  uint32_t dilation_height = 1, dilation_width = 1;
  bool same_padding = false;  // TFLite's SAME padding: XNN_FLAG_TENSORFLOW_SAME_PADDING
  // convolutions and fully_connected; a depthwise convolution's output channels are its input
  // channels times its depth multiplier
  size_t input_channels = 0;
  size_t output_channels = 0;
  // the range a fused activation clamps the result to
  float output_min = -std::numeric_limits<float>::infinity();
  float output_max = std::numeric_limits<float>::infinity();
  // static_constant_pad: per dimension
  std::vector<size_t> pre_paddings, post_paddings;
  // static_resize_bilinear_2d
  size_t new_height = 0, new_width = 0;
  ResizeMode resize_mode = ResizeMode::kHalfPixelCenters;
};

// What XNNPACK allocates for one node beyond the values it reads and writes, in bytes.
struct NodeMemory {
  uint64_t packed_weights = 0;         // weights and bias in the micro-kernels' layout
  uint64_t indirection = 0;            // pointers to each input pixel a window reads
  uint64_t interpolation_weights = 0;  // static_resize_bilinear_2d: two per output pixel
  uint64_t zero_buffer = 0;            // what padded windows read
  uint64_t total() const;
  std::string describe() const;  // the parts of 1 MiB or more: "packed weights 1025 MiB"
};

struct PlanNode {
  NodeKind kind = NodeKind::kSigmoid;
  std::string item;              // the operator it comes from, for messages: "operator 3 (CONV_2D)"
  std::vector<uint32_t> inputs;  // value ids; kNoValue for an absent bias
  std::vector<uint32_t> outputs;
  NodeParams params;
  NodeMemory memory;
};

// The memory of one external value: `offset` floats into model input or output buffer `buffer`.
struct Binding {
  uint32_t value = kNoValue;
  size_t buffer = 0;
  size_t offset = 0;
};

struct Plan {
  std::string name;  // the model file, for messages
  // The external values first, with ids 0 to num_external - 1: XNNPACK reserves those ids for them.
  std::vector<PlanValue> values;
  uint32_t num_external = 0;
  std::vector<PlanNode> nodes;  // in the order they run
  std::vector<StaticData> static_data;
  std::vector<size_t> input_sizes;   // floats in each model input's buffer
  std::vector<size_t> output_sizes;  // floats in each model output's buffer
  std::vector<Binding> input_bindings;
  std::vector<Binding> output_bindings;
};

// The number of elements of a value with these dimensions (1 for none); saturates.
uint64_t num_elements(std::span<const size_t> dims);

// Byte counts that saturate instead of wrapping: a corrupt shape must read as too large.
uint64_t saturating_mul(uint64_t a, uint64_t b);
uint64_t saturating_add(uint64_t a, uint64_t b);
std::string mib(uint64_t bytes);  // rounded up, "561 MiB"

}  // namespace inference
