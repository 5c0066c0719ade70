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
#include "inference/tflite_schema.h"

namespace testing_models {

using inference::Activation;
using inference::BuiltinOp;
using inference::TensorType;
namespace schema = inference::schema;

// A tensor with contents gets a buffer of its own in build_model. One without refers to the shared
// empty buffer 0, and then its buffer_offset is never written.
struct TensorSpec {
  TensorSpec(std::string n, TensorType t, std::vector<int32_t> s, std::vector<uint8_t> d)
      : name(std::move(n)), type(t), shape(std::move(s)), data(std::move(d)) {}

  std::string name;
  TensorType type = TensorType::kFloat32;
  std::vector<int32_t> shape;
  std::vector<uint8_t> data;                // constant contents; empty for activations
  // Changes only the index written in the tensor's table. A buffer made for `data` is still in the
  // file, and the index isn't checked against the number of buffers, so a test can point past the
  // end.
  std::optional<uint32_t> buffer_override;  // points the tensor at another buffer index
  // 0 leaves the field out of the file.
  uint64_t buffer_offset = 0;  // Buffer.offset of its buffer: above 1, data outside the file
};

// Writes the fields of an option table between the builder's StartTable() and EndTable().
using OptionsWriter = std::function<void(flatbuffers::FlatBufferBuilder&)>;

// An operator's builtin options: the union's type and the table's fields.
struct OptionsSpec {
  // Written only when `write` is set: a type without a writer leaves no trace in the operator.
  schema::BuiltinOptions type = schema::BuiltinOptions::kNone;
  OptionsWriter write;  // empty: no options table
};

// The inputs and outputs are indices into ModelSpec::tensors. They are written as given, with no
// check of range or count.
struct OpSpec {
  OpSpec(int32_t c, std::vector<int32_t> in, std::vector<int32_t> out, OptionsSpec o = {})
      : code(c), inputs(std::move(in)), outputs(std::move(out)), options(std::move(o)) {}

  // Kept as a plain integer, so that a test can also name an operator the BuiltinOp enum doesn't
  // have.
  int32_t code = 0;  // BuiltinOperator value
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  OptionsSpec options;
};

// Nothing here is checked for consistency: build_model writes what it is told, which is what lets
// the same code produce both valid and malformed models.
struct ModelSpec {
  std::vector<TensorSpec> tensors;
  std::vector<OpSpec> ops;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  uint32_t version = schema::kVersion;
};

// The place of a field in a FlatBuffers vtable. The vtable opens with two 16-bit sizes (its own
// and the table's), then has one 16-bit entry per field, so field 0 is at byte 4 and field 3 at
// byte 10.
inline flatbuffers::voffset_t field(int id) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

// Writes the one subgraph and the model around it, and finishes the buffer: the tail every model
// built here shares.
inline std::vector<uint8_t> finish_model(
    flatbuffers::FlatBufferBuilder& b,
    const std::vector<flatbuffers::Offset<flatbuffers::Table>>& tensors,
    const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs,
    const std::vector<flatbuffers::Offset<flatbuffers::Table>>& ops,
    const std::vector<flatbuffers::Offset<flatbuffers::Table>>& codes,
    const std::vector<flatbuffers::Offset<flatbuffers::Table>>& buffers, uint32_t version) {
  namespace fb = flatbuffers;
  // FlatBuffers can't start a vector, string or table while another table is open, so everything a
  // table refers to is written before its StartTable(). The same order is kept throughout this
  // header.
  const auto tensor_vec = b.CreateVector(tensors);
  const auto in_vec = b.CreateVector(inputs);
  const auto out_vec = b.CreateVector(outputs);
  const auto op_vec = b.CreateVector(ops);
  const auto sg_start = b.StartTable();
  b.AddOffset(field(schema::SubGraph::kTensors), tensor_vec);
  b.AddOffset(field(schema::SubGraph::kInputs), in_vec);
  b.AddOffset(field(schema::SubGraph::kOutputs), out_vec);
  b.AddOffset(field(schema::SubGraph::kOperators), op_vec);
  const auto subgraph = fb::Offset<fb::Table>(b.EndTable(sg_start));

  const auto codes_vec = b.CreateVector(codes);
  const auto subgraphs = b.CreateVector(std::vector<fb::Offset<fb::Table>>{subgraph});
  const auto buffers_vec = b.CreateVector(buffers);
  const auto start = b.StartTable();
  // AddElement drops a value equal to the default passed last. Passing a default no ordinary value
  // has makes the field appear in the file even when it is 0.
  b.AddElement<uint32_t>(field(schema::Model::kVersion), version, 0xFFFFFFFF);
  b.AddOffset(field(schema::Model::kOperatorCodes), codes_vec);
  b.AddOffset(field(schema::Model::kSubgraphs), subgraphs);
  b.AddOffset(field(schema::Model::kBuffers), buffers_vec);
  // Finish() puts the root offset in front and the identifier in bytes 4 to 7 of the file, where
  // TFLite readers look for it.
  b.Finish(fb::Offset<fb::Table>(b.EndTable(start)), "TFL3");
  // The bytes belong to the builder, so they are copied out before the caller's builder is
  // destroyed.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Works from the leaves up: buffers, tensors, operators, operator codes, then the shared tail. The
// operators come before the codes because the list of distinct codes is gathered while they are
// written.
inline std::vector<uint8_t> build_model(const ModelSpec& desc) {
  namespace fb = flatbuffers;
  fb::FlatBufferBuilder b;
  // Buffer 0 is the empty buffer, as TFLite writes it; each constant gets one of its own.
  std::vector<fb::Offset<fb::Table>> buffers;
  // The buffer index of each tensor, in the order of desc.tensors.
  std::vector<uint32_t> buffer_of;
  const auto add_buffer = [&](const std::vector<uint8_t>& data, uint64_t offset) {
    // Aligns the contents to 16 bytes within the file. It must come right before CreateVector with
    // the same length, because the builder fills its memory from the back and pads according to
    // the size of what follows.
    b.ForceVectorAlignment(data.size(), 1, 16);
    const auto vec = data.empty() ? fb::Offset<fb::Vector<uint8_t>>() : b.CreateVector(data);
    const auto start = b.StartTable();
    // Without contents the data field is absent, not a vector of length 0.
    if (!data.empty()) b.AddOffset(field(schema::Buffer::kData), vec);
    if (offset != 0) b.AddElement<uint64_t>(field(schema::Buffer::kOffset), offset, 0);
    buffers.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
    return static_cast<uint32_t>(buffers.size() - 1);
  };
  // Must be the first call, so that the empty buffer gets index 0, which the tensors without
  // contents use.
  add_buffer({}, 0);
  // For an activation, a constant, an activation and a constant, buffer_of becomes 0, 1, 0, 2.
  for (const TensorSpec& t : desc.tensors)
    buffer_of.push_back(t.data.empty() ? 0 : add_buffer(t.data, t.buffer_offset));

  std::vector<fb::Offset<fb::Table>> tensors;
  for (size_t i = 0; i < desc.tensors.size(); ++i) {
    const TensorSpec& t = desc.tensors[i];
    const auto shape = b.CreateVector(t.shape);
    const auto name = b.CreateString(t.name);
    const auto start = b.StartTable();
    b.AddOffset(field(schema::Tensor::kShape), shape);
    b.AddElement<int8_t>(field(schema::Tensor::kType), static_cast<int8_t>(t.type), -1);
    // The override wins even when it is 0, since value_or looks at whether it is set and not at
    // its value.
    b.AddElement<uint32_t>(field(schema::Tensor::kBuffer), t.buffer_override.value_or(buffer_of[i]),
                           0xFFFFFFFF);
    b.AddOffset(field(schema::Tensor::kName), name);
    tensors.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  std::vector<int32_t> codes;
  std::vector<fb::Offset<fb::Table>> ops;
  for (const OpSpec& op : desc.ops) {
    // Operators of one kind share an entry: codes 3, 0, 3 give the list 3, 0 and the indices 0, 1,
    // 0. The search is linear, which is fine for a few distinct codes.
    uint32_t code_index = 0;
    while (code_index < codes.size() && codes[code_index] != op.code) ++code_index;
    // code_index already equals the position the new code takes.
    if (code_index == codes.size()) codes.push_back(op.code);
    const auto inputs = b.CreateVector(op.inputs);
    const auto outputs = b.CreateVector(op.outputs);
    fb::Offset<fb::Table> options;
    // The options table is finished before the operator's table is opened, as the two can't be
    // nested.
    if (op.options.write) {
      const auto start = b.StartTable();
      op.options.write(b);
      options = fb::Offset<fb::Table>(b.EndTable(start));
    }
    const auto start = b.StartTable();
    b.AddElement<uint32_t>(field(schema::Operator::kOpcodeIndex), code_index, 0xFFFFFFFF);
    b.AddOffset(field(schema::Operator::kInputs), inputs);
    b.AddOffset(field(schema::Operator::kOutputs), outputs);
    // The union's type and its table are written together or not at all.
    if (op.options.write) {
      b.AddElement<uint8_t>(field(schema::Operator::kBuiltinOptionsType),
                            static_cast<uint8_t>(op.options.type), 0xFF);
      b.AddOffset(field(schema::Operator::kBuiltinOptions), options);
    }
    ops.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  std::vector<fb::Offset<fb::Table>> code_tables;
  for (int32_t c : codes) {
    const auto start = b.StartTable();
    // The older field is a single signed byte, so codes from 127 up put 127 there and rely on the
    // full field below: code 150 is written as 127 and 150, code 14 as 14 and 14.
    b.AddElement<int8_t>(field(schema::OperatorCode::kDeprecatedBuiltinCode),
                         static_cast<int8_t>(c < 127 ? c : 127), -1);
    b.AddElement<int32_t>(field(schema::OperatorCode::kBuiltinCode), c, -1);
    code_tables.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  return finish_model(b, tensors, desc.inputs, desc.outputs, ops, code_tables, buffers,
                      desc.version);
}

// `count` LOGISTICs of [1,1] activations: each of the model input (a fan, every result a model
// output) or each of the one before (a chain, the last result the model's output). Written straight
// into the FlatBuffer, every tensor sharing one shape, so that a model of 150000 operators takes a
// few allocations (a ModelSpec would take millions, slow under the sanitizers).
inline std::vector<uint8_t> logistic_model(int32_t count, bool chain) {
  namespace fb = flatbuffers;
  // A first guess at the size, 12001024 bytes for 150000 operators, to spare the builder repeated
  // growth. It isn't a limit. The multiplication is done in size_t so that a large count doesn't
  // overflow int32_t.
  fb::FlatBufferBuilder b(size_t{80} * static_cast<size_t>(count) + 1024);
  const auto shape = b.CreateVector(std::vector<int32_t>{1, 1});
  std::vector<fb::Offset<fb::Table>> tensors;
  tensors.reserve(static_cast<size_t>(count) + 1);
  // One tensor more than there are operators: operator i writes tensor i, and no operator writes
  // tensor 0.
  for (int32_t t = 0; t <= count; ++t) {  // y0 is the model input
    const auto name = b.CreateString("y" + std::to_string(t));
    const auto start = b.StartTable();
    b.AddOffset(field(schema::Tensor::kShape), shape);
    b.AddElement<int8_t>(field(schema::Tensor::kType), static_cast<int8_t>(TensorType::kFloat32),
                         -1);
    b.AddElement<uint32_t>(field(schema::Tensor::kBuffer), 0, 0xFFFFFFFF);
    b.AddOffset(field(schema::Tensor::kName), name);
    tensors.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }
  std::vector<fb::Offset<fb::Table>> ops;
  ops.reserve(static_cast<size_t>(count));
  for (int32_t i = 1; i <= count; ++i) {
    // The third operator reads tensor 2 in a chain and tensor 0 in a fan.
    const int32_t input = chain ? i - 1 : 0;
    const auto inputs = b.CreateVector(&input, 1);
    const auto outputs = b.CreateVector(&i, 1);
    const auto start = b.StartTable();
    // The model has a single operator code, so every operator refers to index 0.
    b.AddElement<uint32_t>(field(schema::Operator::kOpcodeIndex), 0, 0xFFFFFFFF);
    b.AddOffset(field(schema::Operator::kInputs), inputs);
    b.AddOffset(field(schema::Operator::kOutputs), outputs);
    ops.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }
  const auto code_start = b.StartTable();
  const auto logistic = static_cast<int32_t>(BuiltinOp::kLogistic);
  b.AddElement<int8_t>(field(schema::OperatorCode::kDeprecatedBuiltinCode),
                       static_cast<int8_t>(logistic), -1);
  b.AddElement<int32_t>(field(schema::OperatorCode::kBuiltinCode), logistic, -1);
  const auto code = fb::Offset<fb::Table>(b.EndTable(code_start));
  std::vector<int32_t> model_outputs;
  // With a count of 3, a chain lists only tensor 3 and a fan lists tensors 1, 2 and 3.
  for (int32_t i = chain ? count : 1; i <= count; ++i) model_outputs.push_back(i);

  const auto buffer = fb::Offset<fb::Table>(b.EndTable(b.StartTable()));  // buffer 0, empty
  return finish_model(b, tensors, {0}, model_outputs, ops, {code}, {buffer}, schema::kVersion);
}

// Copies the values' memory as it stands, so T must be trivially copyable and the bytes have the
// host's order; TFLite files are little-endian. Three floats give 12 bytes.
template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Option tables of the ops the tests build.
inline int8_t padding(bool same) {
  return static_cast<int8_t>(same ? inference::Padding::kSame : inference::Padding::kValid);
}
// The writer runs later, inside build_model, so it captures its arguments by value. One stride
// serves both directions, and dilation is left to the schema's default.
inline OptionsSpec conv_options(int stride, bool same, Activation activation = Activation::kNone) {
  using F = schema::Conv2DOptions;
  return {schema::BuiltinOptions::kConv2DOptions, [=](flatbuffers::FlatBufferBuilder& b) {
            b.AddElement<int8_t>(field(F::kPadding), padding(same), -1);
            b.AddElement<int32_t>(field(F::kStrideW), stride, -1);
            b.AddElement<int32_t>(field(F::kStrideH), stride, -1);
            b.AddElement<int8_t>(field(F::kFusedActivationFunction),
                                 static_cast<int8_t>(activation), -1);
          }};
}
inline OptionsSpec depthwise_options(int stride, bool same,
                                     Activation activation = Activation::kNone) {
  using F = schema::DepthwiseConv2DOptions;
  return {schema::BuiltinOptions::kDepthwiseConv2DOptions, [=](flatbuffers::FlatBufferBuilder& b) {
            b.AddElement<int8_t>(field(F::kPadding), padding(same), -1);
            b.AddElement<int32_t>(field(F::kStrideW), stride, -1);
            b.AddElement<int32_t>(field(F::kStrideH), stride, -1);
            // Each input channel gives one output channel.
            b.AddElement<int32_t>(field(F::kDepthMultiplier), 1, -1);
            b.AddElement<int8_t>(field(F::kFusedActivationFunction),
                                 static_cast<int8_t>(activation), -1);
          }};
}
// The window is square, and no fused activation is written, so a reader takes the schema's
// default.
inline OptionsSpec pool_options(int size, int stride, bool same) {
  using F = schema::Pool2DOptions;
  return {schema::BuiltinOptions::kPool2DOptions, [=](flatbuffers::FlatBufferBuilder& b) {
            b.AddElement<int8_t>(field(F::kPadding), padding(same), -1);
            b.AddElement<int32_t>(field(F::kStrideW), stride, -1);
            b.AddElement<int32_t>(field(F::kStrideH), stride, -1);
            b.AddElement<int32_t>(field(F::kFilterWidth), size, -1);
            b.AddElement<int32_t>(field(F::kFilterHeight), size, -1);
          }};
}
inline OptionsSpec resize_options(bool align_corners, bool half_pixel_centers) {
  using F = schema::ResizeBilinearOptions;
  return {schema::BuiltinOptions::kResizeBilinearOptions, [=](flatbuffers::FlatBufferBuilder& b) {
            // The default passed is neither 0 nor 1, so false is written out as well as true.
            b.AddElement<uint8_t>(field(F::kAlignCorners), align_corners ? 1 : 0, 0xFF);
            b.AddElement<uint8_t>(field(F::kHalfPixelCenters), half_pixel_centers ? 1 : 0, 0xFF);
          }};
}
inline OptionsSpec concat_options(int axis) {
  return {schema::BuiltinOptions::kConcatenationOptions, [=](flatbuffers::FlatBufferBuilder& b) {
            // The schema's default is 0: any other axis, -1 among them, is written.
            b.AddElement<int32_t>(field(schema::ConcatenationOptions::kAxis), axis, 0);
          }};
}

}  // namespace testing_models
