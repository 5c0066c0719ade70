/*
 * Small helpers behind the plan's data: names for node kinds, memory totals and the byte
 * arithmetic used to size things. Sums and products stick at the largest uint64_t when they
 * overflow, so an oversized shape still compares as larger than a cap.
 */
#include "inference/plan.h"

#include <limits>

namespace inference {

const char* node_kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::kConvolution2d:
      return "convolution_2d";
    case NodeKind::kDepthwiseConvolution2d:
      return "depthwise_convolution_2d";
    case NodeKind::kFullyConnected:
      return "fully_connected";
    case NodeKind::kMaxPooling2d:
      return "max_pooling_2d";
    case NodeKind::kGlobalAveragePooling2d:
      return "global_average_pooling_2d";
    case NodeKind::kAdd2:
      return "add2";
    case NodeKind::kPrelu:
      return "prelu";
    case NodeKind::kSigmoid:
      return "sigmoid";
    case NodeKind::kStaticConstantPad:
      return "static_constant_pad";
    case NodeKind::kStaticResizeBilinear2d:
      return "static_resize_bilinear_2d";
    case NodeKind::kStaticReshape:
      return "static_reshape";
  }
  return "unknown";
}

uint64_t NodeMemory::total() const {
  return saturating_add(saturating_add(packed_weights, indirection),
                        saturating_add(interpolation_weights, zero_buffer));
}

std::string NodeMemory::describe() const {
  std::string out;
  const auto part = [&](const char* name, uint64_t bytes) {
    // Parts under 1 MiB are left out, so the text is empty when no part reaches that size.
    if (bytes < (1 << 20)) return;
    out += (out.empty() ? "" : ", ") + std::string(name) + " " + mib(bytes);
  };
  part("packed weights", packed_weights);
  part("indirection table", indirection);
  part("interpolation weights", interpolation_weights);
  part("zero buffer", zero_buffer);
  return out;
}

uint64_t num_elements(std::span<const size_t> dims) {
  uint64_t n = 1;
  // A zero dimension gives 0 even after an earlier product has saturated.
  for (const size_t d : dims) n = saturating_mul(n, d);
  return n;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

std::string mib(uint64_t bytes) {
  // Dividing first and then adding one for a remainder cannot overflow on a saturated count, as
  // adding 2^20 - 1 first would. One byte gives "1 MiB", zero gives "0 MiB".
  return std::to_string(bytes / (1 << 20) + (bytes % (1 << 20) != 0 ? 1 : 0)) + " MiB";
}

}  // namespace inference
