// Builds small TFLite model files in memory, for tests: tiny graphs to check the runner against
// naive kernels, and the base of the malformed-file catalogue.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inference/tflite_model.h"

namespace testing_models {

using inference::BuiltinOp;
using inference::TensorType;

struct TensorSpec {
  TensorSpec(std::string n, TensorType t, std::vector<int32_t> s, std::vector<uint8_t> d)
      : name(std::move(n)), type(t), shape(std::move(s)), data(std::move(d)) {}

  std::string name;
  TensorType type = TensorType::kFloat32;
  std::vector<int32_t> shape;
  std::vector<uint8_t> data;                // constant contents; empty for activations
  std::optional<uint32_t> buffer_override;  // points the tensor at another buffer index
};

// Writes an option table's fields; `start` is the builder's StartTable() result.
using OptionsWriter = std::function<void(flatbuffers::FlatBufferBuilder&)>;

struct OpSpec {
  int32_t code = 0;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  uint8_t options_type = 0;  // BuiltinOptions union type
  OptionsWriter options;     // fields of the options table, or empty for none
};

struct ModelSpec {
  std::vector<TensorSpec> tensors;
  std::vector<OpSpec> ops;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  uint32_t version = 3;
};

inline flatbuffers::voffset_t field(int id) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

inline std::vector<uint8_t> build_model(const ModelSpec& desc) {
  namespace fb = flatbuffers;
  fb::FlatBufferBuilder b;
  // Buffer 0 is the empty buffer, as TFLite writes it; each constant gets one of its own.
  std::vector<fb::Offset<fb::Table>> buffers;
  std::vector<uint32_t> buffer_of;
  const auto add_buffer = [&](const std::vector<uint8_t>& data) {
    b.ForceVectorAlignment(data.size(), 1, 16);
    const auto vec = data.empty() ? fb::Offset<fb::Vector<uint8_t>>() : b.CreateVector(data);
    const auto start = b.StartTable();
    if (!data.empty()) b.AddOffset(field(0), vec);
    buffers.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
    return static_cast<uint32_t>(buffers.size() - 1);
  };
  add_buffer({});
  for (const TensorSpec& t : desc.tensors)
    buffer_of.push_back(t.data.empty() ? 0 : add_buffer(t.data));

  std::vector<fb::Offset<fb::Table>> tensors;
  for (size_t i = 0; i < desc.tensors.size(); ++i) {
    const TensorSpec& t = desc.tensors[i];
    const auto shape = b.CreateVector(t.shape);
    const auto name = b.CreateString(t.name);
    const auto start = b.StartTable();
    b.AddOffset(field(0), shape);
    b.AddElement<int8_t>(field(1), static_cast<int8_t>(t.type), -1);
    b.AddElement<uint32_t>(field(2), t.buffer_override.value_or(buffer_of[i]), 0xFFFFFFFF);
    b.AddOffset(field(3), name);
    tensors.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  std::vector<int32_t> codes;
  std::vector<fb::Offset<fb::Table>> ops;
  for (const OpSpec& op : desc.ops) {
    uint32_t code_index = 0;
    while (code_index < codes.size() && codes[code_index] != op.code) ++code_index;
    if (code_index == codes.size()) codes.push_back(op.code);
    const auto inputs = b.CreateVector(op.inputs);
    const auto outputs = b.CreateVector(op.outputs);
    fb::Offset<fb::Table> options;
    if (op.options) {
      const auto start = b.StartTable();
      op.options(b);
      options = fb::Offset<fb::Table>(b.EndTable(start));
    }
    const auto start = b.StartTable();
    b.AddElement<uint32_t>(field(0), code_index, 0xFFFFFFFF);
    b.AddOffset(field(1), inputs);
    b.AddOffset(field(2), outputs);
    if (op.options) {
      b.AddElement<uint8_t>(field(3), op.options_type, 0xFF);
      b.AddOffset(field(4), options);
    }
    ops.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  std::vector<fb::Offset<fb::Table>> code_tables;
  for (int32_t c : codes) {
    const auto start = b.StartTable();
    b.AddElement<int8_t>(field(0), static_cast<int8_t>(c < 127 ? c : 127), -1);
    b.AddElement<int32_t>(field(3), c, -1);
    code_tables.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  const auto tensor_vec = b.CreateVector(tensors);
  const auto in_vec = b.CreateVector(desc.inputs);
  const auto out_vec = b.CreateVector(desc.outputs);
  const auto op_vec = b.CreateVector(ops);
  const auto sg_start = b.StartTable();
  b.AddOffset(field(0), tensor_vec);
  b.AddOffset(field(1), in_vec);
  b.AddOffset(field(2), out_vec);
  b.AddOffset(field(3), op_vec);
  const auto subgraph = fb::Offset<fb::Table>(b.EndTable(sg_start));

  const auto codes_vec = b.CreateVector(code_tables);
  const auto subgraphs = b.CreateVector(std::vector<fb::Offset<fb::Table>>{subgraph});
  const auto buffers_vec = b.CreateVector(buffers);
  const auto start = b.StartTable();
  b.AddElement<uint32_t>(field(0), desc.version, 0xFFFFFFFF);
  b.AddOffset(field(1), codes_vec);
  b.AddOffset(field(2), subgraphs);
  b.AddOffset(field(4), buffers_vec);
  b.Finish(fb::Offset<fb::Table>(b.EndTable(start)), "TFL3");
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Option table writers for the ops the tests build (field ids of the TFLite schema).
inline OptionsWriter conv_options(int stride, bool same, int8_t activation = 0) {
  return [=](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int8_t>(field(0), same ? 0 : 1, -1);
    b.AddElement<int32_t>(field(1), stride, -1);
    b.AddElement<int32_t>(field(2), stride, -1);
    b.AddElement<int8_t>(field(3), activation, -1);
  };
}
inline OptionsWriter depthwise_options(int stride, bool same, int8_t activation = 0) {
  return [=](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int8_t>(field(0), same ? 0 : 1, -1);
    b.AddElement<int32_t>(field(1), stride, -1);
    b.AddElement<int32_t>(field(2), stride, -1);
    b.AddElement<int32_t>(field(3), 1, -1);
    b.AddElement<int8_t>(field(4), activation, -1);
  };
}
inline OptionsWriter pool_options(int size, int stride, bool same) {
  return [=](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<int8_t>(field(0), same ? 0 : 1, -1);
    b.AddElement<int32_t>(field(1), stride, -1);
    b.AddElement<int32_t>(field(2), stride, -1);
    b.AddElement<int32_t>(field(3), size, -1);
    b.AddElement<int32_t>(field(4), size, -1);
  };
}
inline OptionsWriter resize_options(bool align_corners, bool half_pixel_centers) {
  return [=](flatbuffers::FlatBufferBuilder& b) {
    b.AddElement<uint8_t>(field(2), align_corners ? 1 : 0, 0xFF);
    b.AddElement<uint8_t>(field(3), half_pixel_centers ? 1 : 0, 0xFF);
  };
}
inline OptionsWriter concat_options(int axis) {
  return [=](flatbuffers::FlatBufferBuilder& b) { b.AddElement<int32_t>(field(0), axis, -1); };
}

}  // namespace testing_models
