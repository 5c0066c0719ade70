// The parts of the public TFLite schema (tensorflow/lite/schema/schema.fbs) that this project reads
// and its test models write: the enums, the field ids of the tables, and the type numbers of the
// BuiltinOptions union. Each name is the schema's own, in our spelling.
//
// A field's id is its position in its table's declaration in schema.fbs, deprecated fields
// included; a union field takes two ids, its type first. In the FlatBuffer the field of id n is
// found at byte 4 + 2n of the table's vtable.
#pragma once

#include <cstdint>

namespace inference {

// enum TensorType
enum class TensorType : int8_t {
  kFloat32 = 0,
  kFloat16 = 1,
  kInt32 = 2,
  kUInt8 = 3,
  kInt64 = 4,
};

// enum BuiltinOperator: the ops this project knows by name.
enum class BuiltinOp : int32_t {
  kAdd = 0,
  kAveragePool2d = 1,
  kConcatenation = 2,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kFullyConnected = 9,
  kLogistic = 14,
  kMaxPool2d = 17,
  kMul = 18,
  kReshape = 22,
  kResizeBilinear = 23,
  kPad = 34,
  kMean = 40,
  kPrelu = 54,
};

// enum Padding
enum class Padding : int8_t { kSame = 0, kValid = 1 };

// enum ActivationFunctionType
enum class Activation : int8_t { kNone = 0, kRelu = 1, kReluN1To1 = 2, kRelu6 = 3, kTanh = 4 };

namespace schema {

// The schema version this reader understands (Model.version).
inline constexpr uint32_t kVersion = 3;

// union BuiltinOptions: the type numbers of the option tables of the ops above.
enum class BuiltinOptions : uint8_t {
  kNone = 0,
  kConv2DOptions = 1,
  kDepthwiseConv2DOptions = 2,
  kPool2DOptions = 5,
  kFullyConnectedOptions = 8,
  kConcatenationOptions = 10,
  kAddOptions = 11,
  kResizeBilinearOptions = 15,
  kReducerOptions = 27,
};

// Field ids, one struct per table.

struct Model {
  static constexpr int kVersion = 0;
  static constexpr int kOperatorCodes = 1;
  static constexpr int kSubgraphs = 2;
  static constexpr int kBuffers = 4;
};

struct OperatorCode {
  static constexpr int kDeprecatedBuiltinCode = 0;  // int8: codes up to 127
  static constexpr int kBuiltinCode = 3;            // int32: every code
};

struct SubGraph {
  static constexpr int kTensors = 0;
  static constexpr int kInputs = 1;
  static constexpr int kOutputs = 2;
  static constexpr int kOperators = 3;
};

struct Tensor {
  static constexpr int kShape = 0;
  static constexpr int kType = 1;
  static constexpr int kBuffer = 2;
  static constexpr int kName = 3;
};

struct Buffer {
  static constexpr int kData = 0;
  static constexpr int kOffset = 1;  // data stored outside the FlatBuffer, when above 1
};

struct Operator {
  static constexpr int kOpcodeIndex = 0;
  static constexpr int kInputs = 1;
  static constexpr int kOutputs = 2;
  static constexpr int kBuiltinOptionsType = 3;
  static constexpr int kBuiltinOptions = 4;
};

struct Conv2DOptions {
  static constexpr int kPadding = 0;
  static constexpr int kStrideW = 1;
  static constexpr int kStrideH = 2;
  static constexpr int kFusedActivationFunction = 3;
  static constexpr int kDilationWFactor = 4;  // default 1
  static constexpr int kDilationHFactor = 5;  // default 1
};

struct DepthwiseConv2DOptions {
  static constexpr int kPadding = 0;
  static constexpr int kStrideW = 1;
  static constexpr int kStrideH = 2;
  static constexpr int kDepthMultiplier = 3;
  static constexpr int kFusedActivationFunction = 4;
  static constexpr int kDilationWFactor = 5;  // default 1
  static constexpr int kDilationHFactor = 6;  // default 1
};

struct Pool2DOptions {
  static constexpr int kPadding = 0;
  static constexpr int kStrideW = 1;
  static constexpr int kStrideH = 2;
  static constexpr int kFilterWidth = 3;
  static constexpr int kFilterHeight = 4;
  static constexpr int kFusedActivationFunction = 5;
};

struct FullyConnectedOptions {
  static constexpr int kFusedActivationFunction = 0;
  static constexpr int kKeepNumDims = 2;
};

struct ConcatenationOptions {
  static constexpr int kAxis = 0;
  static constexpr int kFusedActivationFunction = 1;
};

struct AddOptions {
  static constexpr int kFusedActivationFunction = 0;
};

struct ResizeBilinearOptions {
  static constexpr int kAlignCorners = 2;
  static constexpr int kHalfPixelCenters = 3;
};

struct ReducerOptions {
  static constexpr int kKeepDims = 0;
};

}  // namespace schema
}  // namespace inference
