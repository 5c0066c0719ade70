/*
 * Copies one operator's options table from the FlatBuffer into op.options. The op's code decides
 * which union type the table must have, and that is compared with the type stored in the file
 * before any field is read, because the same field id means different things in different tables.
 * A branch per op then reads the fields through OptionsTable, which passes each read to the walker
 * together with the text that names the item. When the op has no layout or the table is absent,
 * op.options stays as the caller left it.
 */
#include "inference/tflite_options.h"

#include <string>
#include <utility>

#include "inference/tflite_schema.h"

namespace inference {
namespace {

namespace fb = flatbuffers;
using schema::BuiltinOptions;

// The option table type each parsed op carries, and its name in the schema.
struct OptionsLayout {
  BuiltinOptions type;
  const char* name;
};

// Returns false and leaves *out alone for an op whose options are not read, such as kReshape. An
// op added here also needs a branch in read_builtin_options, or its table would be checked and
// then ignored.
bool options_layout(BuiltinOp op, OptionsLayout* out) {
  switch (op) {
    case BuiltinOp::kConv2d:
      *out = {BuiltinOptions::kConv2DOptions, "Conv2DOptions"};
      return true;
    case BuiltinOp::kDepthwiseConv2d:
      *out = {BuiltinOptions::kDepthwiseConv2DOptions, "DepthwiseConv2DOptions"};
      return true;
    case BuiltinOp::kMaxPool2d:
      *out = {BuiltinOptions::kPool2DOptions, "Pool2DOptions"};
      return true;
    case BuiltinOp::kFullyConnected:
      *out = {BuiltinOptions::kFullyConnectedOptions, "FullyConnectedOptions"};
      return true;
    case BuiltinOp::kConcatenation:
      *out = {BuiltinOptions::kConcatenationOptions, "ConcatenationOptions"};
      return true;
    case BuiltinOp::kAdd:
      *out = {BuiltinOptions::kAddOptions, "AddOptions"};
      return true;
    case BuiltinOp::kResizeBilinear:
      *out = {BuiltinOptions::kResizeBilinearOptions, "ResizeBilinearOptions"};
      return true;
    // The schema shares one table among its reduction ops, hence a name that differs from the
    // op's.
    case BuiltinOp::kMean:
      *out = {BuiltinOptions::kReducerOptions, "ReducerOptions"};
      return true;
    default:
      return false;
  }
}

// Reads the fields of one verified option table.
class OptionsTable {
 public:
  // Keeps a reference to the walker and a pointer into the FlatBuffer, so both must outlive this
  // object; the item text is its own.
  OptionsTable(FlatbufferWalker& w, const fb::Table* t, std::string item)
      : w_(w), t_(t), item_(std::move(item)) {}

  // FlatBuffers writers normally leave out a field that equals its default, so `fallback` has to
  // be the schema's default for that field.
  int32_t int32(int id, int32_t fallback = 0) {
    return w_.scalar<int32_t>(t_, id, fallback, item_);
  }
  bool boolean(int id) { return w_.scalar<uint8_t>(t_, id, 0, item_) != 0; }
  // An absent field reads as 0, which is kSame.
  Padding padding(int id) { return static_cast<Padding>(w_.scalar<int8_t>(t_, id, 0, item_)); }
  Activation activation(int id) {
    return static_cast<Activation>(w_.scalar<int8_t>(t_, id, 0, item_));
  }

 private:
  FlatbufferWalker& w_;
  const fb::Table* t_;
  std::string item_;
};

// Conv2DOptions and DepthwiseConv2DOptions: the same fields under their own ids. The depthwise
// multiplier is not read: the channel counts of filter and input give it.
template <typename F>
void read_convolution(OptionsTable& t, OpOptions& o) {
  o.padding = t.padding(F::kPadding);
  // Strides have no default of 1 in the schema: an absent stride arrives as 0.
  o.stride_w = t.int32(F::kStrideW);
  o.stride_h = t.int32(F::kStrideH);
  // The ids must come from the right F: the activation is field 3 in Conv2DOptions but field 4 in
  // DepthwiseConv2DOptions, where field 3 is the depth multiplier.
  o.activation = t.activation(F::kFusedActivationFunction);
  o.dilation_w = t.int32(F::kDilationWFactor, 1);
  o.dilation_h = t.int32(F::kDilationHFactor, 1);
}

void read_pool_2d(OptionsTable& t, OpOptions& o) {
  using F = schema::Pool2DOptions;
  o.padding = t.padding(F::kPadding);
  o.stride_w = t.int32(F::kStrideW);
  o.stride_h = t.int32(F::kStrideH);
  // Pooling has no filter tensor whose shape could give the window, so its size comes from here.
  o.filter_w = t.int32(F::kFilterWidth);
  o.filter_h = t.int32(F::kFilterHeight);
  o.activation = t.activation(F::kFusedActivationFunction);
}

}  // namespace

void read_builtin_options(FlatbufferWalker& w, const fb::Table* op_table, Operator& op,
                          const std::string& item) {
  OptionsLayout layout{};
  if (!options_layout(op.op(), &layout)) return;
  // The union takes two ids, 3 for the type and 4 for the table. An absent type reads as 0
  // (kNone), which no layout expects, so a table without a type fails the comparison below.
  const auto type =
      w.scalar<uint8_t>(op_table, schema::Operator::kBuiltinOptionsType, 0, item + " options type");
  const fb::Table* table = w.table(op_table, schema::Operator::kBuiltinOptions, item + " options");
  if (table == nullptr) return;  // every field takes its schema default
  // For example, a kConv2d op with a table of type 2 is reported as "options of union type 2,
  // expected 1 (Conv2DOptions)".
  if (type != static_cast<uint8_t>(layout.type)) {
    w.fail(item, "options of union type " + std::to_string(type) + ", expected " +
                     std::to_string(static_cast<int>(layout.type)) + " (" + layout.name + ")");
  }
  OptionsTable t(w, table, item + " options");
  OpOptions& o = op.options;
  switch (op.op()) {
    case BuiltinOp::kConv2d:
      return read_convolution<schema::Conv2DOptions>(t, o);
    case BuiltinOp::kDepthwiseConv2d:
      return read_convolution<schema::DepthwiseConv2DOptions>(t, o);
    case BuiltinOp::kMaxPool2d:
      return read_pool_2d(t, o);
    case BuiltinOp::kFullyConnected:
      o.activation = t.activation(schema::FullyConnectedOptions::kFusedActivationFunction);
      o.keep_num_dims = t.boolean(schema::FullyConnectedOptions::kKeepNumDims);
      return;
    case BuiltinOp::kConcatenation:
      // Stored as written: a negative axis, which TFLite counts from the last dimension, is not
      // resolved here.
      o.axis = t.int32(schema::ConcatenationOptions::kAxis);
      o.activation = t.activation(schema::ConcatenationOptions::kFusedActivationFunction);
      return;
    case BuiltinOp::kAdd:
      o.activation = t.activation(schema::AddOptions::kFusedActivationFunction);
      return;
    case BuiltinOp::kResizeBilinear:
      o.align_corners = t.boolean(schema::ResizeBilinearOptions::kAlignCorners);
      o.half_pixel_centers = t.boolean(schema::ResizeBilinearOptions::kHalfPixelCenters);
      return;
    case BuiltinOp::kMean:
      // The axes to reduce are not in this table; TFLite passes them as the op's second input.
      o.keep_dims = t.boolean(schema::ReducerOptions::kKeepDims);
      return;
    default:
      return;
  }
}

}  // namespace inference
