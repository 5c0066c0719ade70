// Small valid models, one or two ops each, that together use every op and option the runner
// supports: the model fuzzer's seed corpus, and inputs the replay test expects to run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/model_builder.h"

namespace fuzzing {

// Little fp16 weights (0.5, -0.25, 1.0, ...), enough to make the data non-trivial.
inline std::vector<uint8_t> fp16_weights(size_t count) {
  static constexpr uint16_t kValues[] = {0x3800, 0xB400, 0x3C00, 0x3400, 0xBC00};
  std::vector<uint16_t> half(count);
  for (size_t i = 0; i < count; ++i) half[i] = kValues[i % 5];
  return testing_models::bytes_of(half);
}

inline std::vector<uint8_t> fp32_weights(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(i % 5) * 0.25F - 0.5F;
  return testing_models::bytes_of(v);
}

inline std::vector<uint8_t> int32_values(std::vector<int32_t> v) {
  return testing_models::bytes_of(v);
}

inline std::vector<std::pair<std::string, std::vector<uint8_t>>> seed_models() {
  using namespace testing_models;
  const auto op = [](BuiltinOp o) { return static_cast<int32_t>(o); };
  std::vector<std::pair<std::string, ModelSpec>> descs;

  {  // fp16 weights behind DEQUANTIZE, convolution stride 2 SAME with RELU6
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, 6, 6, 2}, {}},
                 {"w16", TensorType::kFloat16, {3, 3, 3, 2}, fp16_weights(54)},
                 {"b16", TensorType::kFloat16, {3}, fp16_weights(3)},
                 {"w", TensorType::kFloat32, {3, 3, 3, 2}, {}},
                 {"b", TensorType::kFloat32, {3}, {}},
                 {"y", TensorType::kFloat32, {1, 3, 3, 3}, {}}};
    s.ops = {{op(BuiltinOp::kDequantize), {1}, {3}},
             {op(BuiltinOp::kDequantize), {2}, {4}},
             {op(BuiltinOp::kConv2d), {0, 3, 4}, {5}, conv_options(2, true, Activation::kRelu6)}};
    s.inputs = {0};
    s.outputs = {5};
    descs.emplace_back("conv_fp16_same", s);
  }
  {  // depthwise VALID without bias
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, 5, 5, 3}, {}},
                 {"w", TensorType::kFloat32, {1, 3, 3, 3}, fp32_weights(27)},
                 {"y", TensorType::kFloat32, {1, 3, 3, 3}, {}}};
    s.ops = {{op(BuiltinOp::kDepthwiseConv2d), {0, 1}, {2}, depthwise_options(1, false)}};
    s.inputs = {0};
    s.outputs = {2};
    descs.emplace_back("depthwise_valid", s);
  }
  {  // max pool, then PReLU with a [1,1,C] slope
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, 4, 4, 2}, {}},
                 {"p", TensorType::kFloat32, {1, 2, 2, 2}, {}},
                 {"slope", TensorType::kFloat32, {1, 1, 2}, fp32_weights(2)},
                 {"y", TensorType::kFloat32, {1, 2, 2, 2}, {}}};
    s.ops = {{op(BuiltinOp::kMaxPool2d), {0}, {1}, pool_options(2, 2, true)},
             {op(BuiltinOp::kPrelu), {1, 2}, {3}}};
    s.inputs = {0};
    s.outputs = {3};
    descs.emplace_back("pool_prelu", s);
  }
  {  // channel padding, then bilinear resize with aligned corners
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, 3, 3, 1}, {}},
                 {"pads", TensorType::kInt32, {4, 2}, int32_values({0, 0, 0, 0, 0, 0, 1, 1})},
                 {"p", TensorType::kFloat32, {1, 3, 3, 3}, {}},
                 {"size", TensorType::kInt32, {2}, int32_values({5, 4})},
                 {"y", TensorType::kFloat32, {1, 5, 4, 3}, {}}};
    s.ops = {{op(BuiltinOp::kPad), {0, 1}, {2}},
             {op(BuiltinOp::kResizeBilinear), {2, 3}, {4}, resize_options(true, false)}};
    s.inputs = {0};
    s.outputs = {4};
    descs.emplace_back("pad_resize", s);
  }
  {  // the landmark head: mean over H and W, fully connected, logistic
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, 3, 3, 4}, {}},
                 {"axes", TensorType::kInt32, {2}, int32_values({1, 2})},
                 {"m", TensorType::kFloat32, {1, 4}, {}},
                 {"w", TensorType::kFloat32, {2, 4}, fp32_weights(8)},
                 {"b", TensorType::kFloat32, {2}, fp32_weights(2)},
                 {"f", TensorType::kFloat32, {1, 2}, {}},
                 {"y", TensorType::kFloat32, {1, 2}, {}}};
    s.ops = {{op(BuiltinOp::kMean), {0, 1}, {2}},
             {op(BuiltinOp::kFullyConnected), {2, 3, 4}, {5}},
             {op(BuiltinOp::kLogistic), {5}, {6}}};
    s.inputs = {0};
    s.outputs = {6};
    descs.emplace_back("mean_fc_logistic", s);
  }
  {  // the palm heads: a residual add and a pooled map reshaped to rows, concatenated into one
     // output beside a second output
    ModelSpec s;
    s.tensors = {{"x", TensorType::kFloat32, {1, 2, 2, 2}, {}},
                 {"sum", TensorType::kFloat32, {1, 2, 2, 2}, {}},
                 {"rows_a", TensorType::kFloat32, {1, 4, 2}, {}},
                 {"max", TensorType::kFloat32, {1, 1, 1, 2}, {}},
                 {"rows_b", TensorType::kFloat32, {1, 1, 2}, {}},
                 {"y", TensorType::kFloat32, {1, 5, 2}, {}},
                 {"z", TensorType::kFloat32, {1, 2, 2, 2}, {}}};
    s.ops = {{op(BuiltinOp::kAdd), {0, 0}, {1}},
             {op(BuiltinOp::kReshape), {1}, {2}},
             {op(BuiltinOp::kMaxPool2d), {0}, {3}, pool_options(2, 2, false)},
             {op(BuiltinOp::kReshape), {3}, {4}},
             {op(BuiltinOp::kConcatenation), {2, 4}, {5}, concat_options(1)},
             {op(BuiltinOp::kLogistic), {0}, {6}}};
    s.inputs = {0};
    s.outputs = {5, 6};
    descs.emplace_back("add_reshape_concat", s);
  }

  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (const auto& [name, desc] : descs) out.emplace_back(name, build_model(desc));
  return out;
}

}  // namespace fuzzing
