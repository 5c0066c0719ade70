#include "inference/tflite_model.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace inference {
namespace {

namespace fb = flatbuffers;
using TableVector = fb::Vector<fb::Offset<fb::Table>>;

// Field ids of the public TFLite schema (tensorflow/lite/schema/schema.fbs) that this reader uses.
namespace schema {
// table Model
constexpr int kModelVersion = 0, kModelOperatorCodes = 1, kModelSubgraphs = 2, kModelBuffers = 4;
// table OperatorCode
constexpr int kCodeDeprecatedBuiltin = 0, kCodeBuiltin = 3;
// table SubGraph
constexpr int kSubgraphTensors = 0, kSubgraphInputs = 1, kSubgraphOutputs = 2,
              kSubgraphOperators = 3;
// table Tensor
constexpr int kTensorShape = 0, kTensorType = 1, kTensorBuffer = 2, kTensorName = 3;
// table Buffer
constexpr int kBufferData = 0, kBufferOffset = 1;
// table Operator
constexpr int kOpCodeIndex = 0, kOpInputs = 1, kOpOutputs = 2, kOpOptionsType = 3, kOpOptions = 4;
// union BuiltinOptions: the option tables of the ops this reader parses
constexpr uint8_t kConv2DOptions = 1, kDepthwiseConv2DOptions = 2, kPool2DOptions = 5,
                  kFullyConnectedOptions = 8, kConcatenationOptions = 10, kAddOptions = 11,
                  kResizeBilinearOptions = 15, kReducerOptions = 27;
constexpr uint32_t kVersion = 3;
}  // namespace schema

// No tensor of a model this program runs comes near this; it bounds what a corrupt shape can
// allocate.
constexpr size_t kMaxTensorBytes = size_t{1} << 28;

constexpr fb::voffset_t field(int id) { return static_cast<fb::voffset_t>(4 + 2 * id); }

std::string quoted_identifier(const uint8_t* p) {
  std::string out = "'";
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(p[i]);
    if (c >= 32 && c < 127) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", p[i]);
      out += hex;
    }
  }
  return out + "'";
}

// Walks the FlatBuffer, verifying every table, vector and string before it is read. Each failure
// throws through TfliteModel::fail with the item's name.
class Walker {
 public:
  Walker(const TfliteModel& model, const std::vector<uint8_t>& bytes)
      : model_(model), buf_(bytes.data()), size_(bytes.size()), verifier_(buf_, size_) {}

  const fb::Table* root() {
    check_offset_at(0, "root table");
    return table_at(0, "root table");
  }

  // The table that field `id` of `parent` refers to, or nullptr when the field is absent.
  const fb::Table* table(const fb::Table* parent, int id, const std::string& item) {
    const size_t pos = offset_field(parent, id, item);
    return pos == 0 ? nullptr : table_at(pos, item);
  }

  // Element `i` of a verified vector of tables.
  const fb::Table* table(const TableVector* vec, uint32_t i, const std::string& item) {
    const size_t pos = position(vec->Data()) + size_t{i} * sizeof(fb::uoffset_t);
    check_offset_at(pos, item);
    return table_at(pos, item);
  }

  template <typename T>
  const fb::Vector<T>* vector(const fb::Table* parent, int id, const std::string& item) {
    const size_t pos = offset_field(parent, id, item);
    if (pos == 0) return nullptr;
    const size_t vec = pos + fb::ReadScalar<fb::uoffset_t>(buf_ + pos);
    const auto* v = reinterpret_cast<const fb::Vector<T>*>(buf_ + vec);
    if (!verifier_.VerifyVector(v)) {
      // Only the vector's first byte is known to lie inside the file: its length may not.
      if (vec + sizeof(fb::uoffset_t) > size_) {
        fail(item, "vector length at byte " + std::to_string(vec) +
                       " runs past the end of the file (" + std::to_string(size_) +
                       " bytes): the file is truncated or corrupt");
      }
      const uint32_t length = fb::ReadScalar<fb::uoffset_t>(buf_ + vec);
      fail(item, "vector of " + std::to_string(length) + " elements at byte " +
                     std::to_string(vec) + " runs past the end of the file (" +
                     std::to_string(size_) +
                     " bytes) or is misaligned: the file is truncated or "
                     "corrupt");
    }
    return v;
  }

  std::string string(const fb::Table* parent, int id, const std::string& item) {
    const size_t pos = offset_field(parent, id, item);
    if (pos == 0) return {};
    const auto* s =
        reinterpret_cast<const fb::String*>(buf_ + pos + fb::ReadScalar<fb::uoffset_t>(buf_ + pos));
    if (!verifier_.VerifyString(s))
      fail(item, "string runs past the end of the file or lacks its terminator");
    return s->str();
  }

  template <typename T>
  T scalar(const fb::Table* table, int id, T fallback, const std::string& item) {
    if (!table->VerifyField<T>(verifier_, field(id), sizeof(T))) {
      fail(item, "field lies outside the file or is misaligned");
    }
    return table->GetField<T>(field(id), fallback);
  }

  [[noreturn]] void fail(const std::string& item, const std::string& what) const {
    model_.fail(item, what);
  }

 private:
  size_t position(const void* p) const {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) - buf_);
  }

  // Verifies the offset stored in field `id` of `parent`; returns the position of that offset
  // field, or 0 when the field is absent.
  size_t offset_field(const fb::Table* parent, int id, const std::string& item) {
    const fb::voffset_t slot = parent->GetOptionalFieldOffset(field(id));
    if (slot == 0) return 0;
    const size_t pos = position(parent) + slot;
    check_offset_at(pos, item);
    return pos;
  }

  // Verifies the uoffset_t stored at `pos` and the byte it points to.
  void check_offset_at(size_t pos, const std::string& item) {
    if (!verifier_.Verify<fb::uoffset_t>(pos)) {
      fail(item, "offset field at byte " + std::to_string(pos) + " lies outside the file (" +
                     std::to_string(size_) + " bytes) or is misaligned");
    }
    if (verifier_.VerifyOffset(pos) == 0) {
      const uint64_t target = uint64_t{pos} + fb::ReadScalar<fb::uoffset_t>(buf_ + pos);
      fail(item, "offset out of range: it points to byte " + std::to_string(target) +
                     ", past the end of the file (" + std::to_string(size_) + " bytes)");
    }
  }

  // The table whose (already verified) offset is stored at `pos`.
  const fb::Table* table_at(size_t pos, const std::string& item) {
    const size_t start = pos + fb::ReadScalar<fb::uoffset_t>(buf_ + pos);
    const auto* t = reinterpret_cast<const fb::Table*>(buf_ + start);
    if (!t->VerifyTableStart(verifier_)) {
      fail(item, "table at byte " + std::to_string(start) + " has its vtable outside the file (" +
                     std::to_string(size_) + " bytes)");
    }
    verifier_.EndTable();  // fields are verified one by one as they are read
    return t;
  }

  const TfliteModel& model_;
  const uint8_t* buf_;
  size_t size_;
  fb::Verifier verifier_;
};

std::vector<int32_t> int_list(const fb::Vector<int32_t>* v) {
  return v == nullptr ? std::vector<int32_t>{} : std::vector<int32_t>(v->begin(), v->end());
}

// The option table each parsed op carries, and how to read it.
struct OptionsLayout {
  uint8_t type;
  const char* name;
};

bool options_layout(BuiltinOp op, OptionsLayout* out) {
  switch (op) {
    case BuiltinOp::kConv2d:
      *out = {schema::kConv2DOptions, "Conv2DOptions"};
      return true;
    case BuiltinOp::kDepthwiseConv2d:
      *out = {schema::kDepthwiseConv2DOptions, "DepthwiseConv2DOptions"};
      return true;
    case BuiltinOp::kMaxPool2d:
    case BuiltinOp::kAveragePool2d:
      *out = {schema::kPool2DOptions, "Pool2DOptions"};
      return true;
    case BuiltinOp::kFullyConnected:
      *out = {schema::kFullyConnectedOptions, "FullyConnectedOptions"};
      return true;
    case BuiltinOp::kConcatenation:
      *out = {schema::kConcatenationOptions, "ConcatenationOptions"};
      return true;
    case BuiltinOp::kAdd:
      *out = {schema::kAddOptions, "AddOptions"};
      return true;
    case BuiltinOp::kResizeBilinear:
      *out = {schema::kResizeBilinearOptions, "ResizeBilinearOptions"};
      return true;
    case BuiltinOp::kMean:
      *out = {schema::kReducerOptions, "ReducerOptions"};
      return true;
    default:
      return false;
  }
}

void read_options(Walker& w, const fb::Table* op_table, Operator& op, const std::string& item) {
  OptionsLayout layout{};
  if (!options_layout(op.op(), &layout)) return;
  const auto type = w.scalar<uint8_t>(op_table, schema::kOpOptionsType, 0, item + " options type");
  const fb::Table* t = w.table(op_table, schema::kOpOptions, item + " options");
  if (t == nullptr) return;  // every field takes its schema default
  if (type != layout.type) {
    w.fail(item, "options of union type " + std::to_string(type) + ", expected " +
                     std::to_string(layout.type) + " (" + layout.name + ")");
  }
  const std::string opt = item + " options";
  OpOptions& o = op.options;
  auto act = [&](int id) { return static_cast<Activation>(w.scalar<int8_t>(t, id, 0, opt)); };
  switch (op.op()) {
    case BuiltinOp::kConv2d:
      o.padding = static_cast<Padding>(w.scalar<int8_t>(t, 0, 0, opt));
      o.stride_w = w.scalar<int32_t>(t, 1, 0, opt);
      o.stride_h = w.scalar<int32_t>(t, 2, 0, opt);
      o.activation = act(3);
      o.dilation_w = w.scalar<int32_t>(t, 4, 1, opt);
      o.dilation_h = w.scalar<int32_t>(t, 5, 1, opt);
      break;
    case BuiltinOp::kDepthwiseConv2d:
      o.padding = static_cast<Padding>(w.scalar<int8_t>(t, 0, 0, opt));
      o.stride_w = w.scalar<int32_t>(t, 1, 0, opt);
      o.stride_h = w.scalar<int32_t>(t, 2, 0, opt);
      o.depth_multiplier = w.scalar<int32_t>(t, 3, 0, opt);
      o.activation = act(4);
      o.dilation_w = w.scalar<int32_t>(t, 5, 1, opt);
      o.dilation_h = w.scalar<int32_t>(t, 6, 1, opt);
      break;
    case BuiltinOp::kMaxPool2d:
    case BuiltinOp::kAveragePool2d:
      o.padding = static_cast<Padding>(w.scalar<int8_t>(t, 0, 0, opt));
      o.stride_w = w.scalar<int32_t>(t, 1, 0, opt);
      o.stride_h = w.scalar<int32_t>(t, 2, 0, opt);
      o.filter_w = w.scalar<int32_t>(t, 3, 0, opt);
      o.filter_h = w.scalar<int32_t>(t, 4, 0, opt);
      o.activation = act(5);
      break;
    case BuiltinOp::kFullyConnected:
      o.activation = act(0);
      o.keep_num_dims = w.scalar<uint8_t>(t, 2, 0, opt) != 0;
      break;
    case BuiltinOp::kConcatenation:
      o.axis = w.scalar<int32_t>(t, 0, 0, opt);
      o.activation = act(1);
      break;
    case BuiltinOp::kAdd:
      o.activation = act(0);
      break;
    case BuiltinOp::kResizeBilinear:
      o.align_corners = w.scalar<uint8_t>(t, 2, 0, opt) != 0;
      o.half_pixel_centers = w.scalar<uint8_t>(t, 3, 0, opt) != 0;
      break;
    case BuiltinOp::kMean:
      o.keep_dims = w.scalar<uint8_t>(t, 0, 0, opt) != 0;
      break;
    default:
      break;
  }
}

}  // namespace

std::string op_name(int32_t code) {
  switch (static_cast<BuiltinOp>(code)) {
    case BuiltinOp::kAdd:
      return "ADD";
    case BuiltinOp::kAveragePool2d:
      return "AVERAGE_POOL_2D";
    case BuiltinOp::kConcatenation:
      return "CONCATENATION";
    case BuiltinOp::kConv2d:
      return "CONV_2D";
    case BuiltinOp::kDepthwiseConv2d:
      return "DEPTHWISE_CONV_2D";
    case BuiltinOp::kDequantize:
      return "DEQUANTIZE";
    case BuiltinOp::kFullyConnected:
      return "FULLY_CONNECTED";
    case BuiltinOp::kLogistic:
      return "LOGISTIC";
    case BuiltinOp::kMaxPool2d:
      return "MAX_POOL_2D";
    case BuiltinOp::kMul:
      return "MUL";
    case BuiltinOp::kReshape:
      return "RESHAPE";
    case BuiltinOp::kResizeBilinear:
      return "RESIZE_BILINEAR";
    case BuiltinOp::kPad:
      return "PAD";
    case BuiltinOp::kMean:
      return "MEAN";
    case BuiltinOp::kPrelu:
      return "PRELU";
  }
  return "BUILTIN_" + std::to_string(code);
}

std::string type_name(TensorType type) {
  switch (type) {
    case TensorType::kFloat32:
      return "FLOAT32";
    case TensorType::kFloat16:
      return "FLOAT16";
    case TensorType::kInt32:
      return "INT32";
    case TensorType::kUInt8:
      return "UINT8";
    case TensorType::kInt64:
      return "INT64";
  }
  return "type " + std::to_string(static_cast<int>(type));
}

size_t element_size(TensorType type) {
  switch (type) {
    case TensorType::kFloat32:
    case TensorType::kInt32:
      return 4;
    case TensorType::kFloat16:
      return 2;
    case TensorType::kUInt8:
      return 1;
    case TensorType::kInt64:
      return 8;
  }
  return 0;
}

std::string shape_string(std::span<const int32_t> shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ',';
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

size_t Tensor::num_elements() const {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

void TfliteModel::require(const ModelSignature& signature) const {
  const auto shape = [&](int32_t t) { return tensors_[static_cast<size_t>(t)].shape; };
  if (inputs_.size() != signature.inputs.size() || outputs_.size() != signature.outputs.size()) {
    fail("model", std::to_string(inputs_.size()) + " inputs and " +
                      std::to_string(outputs_.size()) + " outputs, expected " +
                      std::to_string(signature.inputs.size()) + " and " +
                      std::to_string(signature.outputs.size()));
  }
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (shape(inputs_[i]) != signature.inputs[i]) {
      fail("input " + std::to_string(i), "shape " + shape_string(shape(inputs_[i])) +
                                             ", expected " + shape_string(signature.inputs[i]));
    }
  }
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (shape(outputs_[i]) != signature.outputs[i]) {
      fail("output " + std::to_string(i), "shape " + shape_string(shape(outputs_[i])) +
                                              ", expected " + shape_string(signature.outputs[i]));
    }
  }
  if (operators_.size() != signature.operators) {
    std::string what = std::to_string(operators_.size()) + " operators, expected " +
                       std::to_string(signature.operators);
    for (const auto& [count, look_alike] : signature.look_alikes) {
      if (count == operators_.size()) what += " (is this " + look_alike + "?)";
    }
    fail("model", what);
  }
}

void TfliteModel::fail(const std::string& item, const std::string& what) const {
  throw ModelError(name_ + ": " + item + ": " + what);
}

TfliteModel TfliteModel::load(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw ModelError(name + ": cannot open the model file: " + std::strerror(errno));
  const std::streamsize size = in.tellg();
  if (size < 0) throw ModelError(name + ": cannot read the model file's size");
  if (static_cast<uint64_t>(size) > kMaxModelFileBytes) {
    throw ModelError(name + ": file: " + std::to_string(size) + " bytes, expected at most " +
                     std::to_string(kMaxModelFileBytes) + " (the " +
                     std::to_string(kMaxModelFileBytes >> 20) + " MiB cap on a model file)");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    throw ModelError(name + ": cannot read the model file");
  }
  return parse(std::move(bytes), name);
}

TfliteModel TfliteModel::parse(std::vector<uint8_t> bytes, std::string name) {
  TfliteModel m;
  m.name_ = std::move(name);
  m.bytes_ = std::move(bytes);
  const std::vector<uint8_t>& b = m.bytes_;

  constexpr size_t kHeader = 8;  // root offset + file identifier
  if (b.size() < kHeader) {
    m.fail("file", "truncated: " + std::to_string(b.size()) + " bytes, expected at least " +
                       std::to_string(kHeader) + " (root offset and identifier)");
  }
  if (!fb::BufferHasIdentifier(b.data(), "TFL3")) {
    m.fail("file identifier", "found " + quoted_identifier(b.data() + 4) + ", expected 'TFL3'");
  }

  Walker w(m, b);
  const fb::Table* model = w.root();
  const auto version = w.scalar<uint32_t>(model, schema::kModelVersion, 0, "model version");
  if (version != schema::kVersion) {
    m.fail("model version",
           "found " + std::to_string(version) + ", expected " + std::to_string(schema::kVersion));
  }

  // Operator codes: the op type is the larger of the deprecated int8 field and the int32 field.
  std::vector<int32_t> codes;
  if (const auto* v =
          w.vector<fb::Offset<fb::Table>>(model, schema::kModelOperatorCodes, "operator codes")) {
    for (uint32_t i = 0; i < v->size(); ++i) {
      const std::string item = "operator code " + std::to_string(i);
      const fb::Table* t = w.table(v, i, item);
      const auto deprecated = w.scalar<int8_t>(t, schema::kCodeDeprecatedBuiltin, 0, item);
      const auto builtin = w.scalar<int32_t>(t, schema::kCodeBuiltin, 0, item);
      codes.push_back(std::max<int32_t>(deprecated, builtin));
    }
  }

  struct BufferData {
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  std::vector<BufferData> buffers;
  if (const auto* v = w.vector<fb::Offset<fb::Table>>(model, schema::kModelBuffers, "buffers")) {
    for (uint32_t i = 0; i < v->size(); ++i) {
      const std::string item = "buffer " + std::to_string(i);
      const fb::Table* t = w.table(v, i, item);
      if (w.scalar<uint64_t>(t, schema::kBufferOffset, 0, item) > 1) {
        m.fail(item, "data stored outside the FlatBuffer, expected it inline");
      }
      const auto* data = w.vector<uint8_t>(t, schema::kBufferData, item + " data");
      buffers.push_back(data == nullptr ? BufferData{} : BufferData{data->data(), data->size()});
    }
  }

  const auto* subgraphs =
      w.vector<fb::Offset<fb::Table>>(model, schema::kModelSubgraphs, "subgraphs");
  if (subgraphs == nullptr || subgraphs->size() == 0) m.fail("subgraphs", "found none, expected 1");
  const fb::Table* sg = w.table(subgraphs, 0, "subgraph 0");

  if (const auto* v = w.vector<fb::Offset<fb::Table>>(sg, schema::kSubgraphTensors, "tensors")) {
    for (uint32_t i = 0; i < v->size(); ++i) {
      std::string item = "tensor " + std::to_string(i);
      const fb::Table* t = w.table(v, i, item);
      Tensor tensor;
      tensor.name = w.string(t, schema::kTensorName, item + " name");
      item += " '" + tensor.name + "'";
      tensor.shape = int_list(w.vector<int32_t>(t, schema::kTensorShape, item + " shape"));
      tensor.type = static_cast<TensorType>(w.scalar<int8_t>(t, schema::kTensorType, 0, item));
      tensor.buffer = w.scalar<uint32_t>(t, schema::kTensorBuffer, 0, item);
      if (element_size(tensor.type) == 0) {
        m.fail(item, "element " + type_name(tensor.type) +
                         ", expected FLOAT32, FLOAT16, INT32, UINT8 or INT64");
      }
      size_t elements = 1;
      for (int32_t d : tensor.shape) {
        if (d < 0 || d > (1 << 24)) {
          m.fail(item,
                 "shape " + shape_string(tensor.shape) + " has a dimension outside [0, 16777216]");
        }
        elements *= static_cast<size_t>(d);
        if (elements * element_size(tensor.type) > kMaxTensorBytes) {
          m.fail(item, "shape " + shape_string(tensor.shape) + " of " + type_name(tensor.type) +
                           " exceeds " + std::to_string(kMaxTensorBytes >> 20) + " MiB");
        }
      }
      if (tensor.buffer >= buffers.size()) {
        m.fail(item, "buffer index " + std::to_string(tensor.buffer) +
                         " out of range, expected below " + std::to_string(buffers.size()) +
                         " (the number of buffers)");
      }
      const BufferData& data = buffers[tensor.buffer];
      if (data.size != 0) {
        const size_t expected = elements * element_size(tensor.type);
        if (data.size != expected) {
          m.fail(item, "buffer " + std::to_string(tensor.buffer) + " holds " +
                           std::to_string(data.size) + " bytes, expected " +
                           std::to_string(expected) + " for shape " + shape_string(tensor.shape) +
                           " of " + type_name(tensor.type));
        }
        tensor.data = {data.data, data.size};
      }
      m.tensors_.push_back(std::move(tensor));
    }
  }

  const auto check_index = [&](int32_t index, bool optional, const std::string& item) {
    const int32_t count = static_cast<int32_t>(m.tensors_.size());
    if ((optional && index == -1) || (index >= 0 && index < count)) return;
    m.fail(item, "tensor index " + std::to_string(index) + " out of range, expected " +
                     (optional ? "-1 or " : "") + "0.." + std::to_string(count - 1));
  };
  m.inputs_ = int_list(w.vector<int32_t>(sg, schema::kSubgraphInputs, "subgraph inputs"));
  m.outputs_ = int_list(w.vector<int32_t>(sg, schema::kSubgraphOutputs, "subgraph outputs"));
  for (size_t i = 0; i < m.inputs_.size(); ++i)
    check_index(m.inputs_[i], false, "input " + std::to_string(i));
  for (size_t i = 0; i < m.outputs_.size(); ++i)
    check_index(m.outputs_[i], false, "output " + std::to_string(i));

  if (const auto* v =
          w.vector<fb::Offset<fb::Table>>(sg, schema::kSubgraphOperators, "operators")) {
    for (uint32_t i = 0; i < v->size(); ++i) {
      std::string item = "operator " + std::to_string(i);
      const fb::Table* t = w.table(v, i, item);
      const auto code_index = w.scalar<uint32_t>(t, schema::kOpCodeIndex, 0, item);
      if (code_index >= codes.size()) {
        m.fail(item, "operator code index " + std::to_string(code_index) +
                         " out of range, expected below " + std::to_string(codes.size()));
      }
      Operator op;
      op.code = codes[code_index];
      item += " (" + op_name(op.code) + ")";
      op.inputs = int_list(w.vector<int32_t>(t, schema::kOpInputs, item + " inputs"));
      op.outputs = int_list(w.vector<int32_t>(t, schema::kOpOutputs, item + " outputs"));
      for (size_t k = 0; k < op.inputs.size(); ++k)
        check_index(op.inputs[k], true, item + " input " + std::to_string(k));
      for (size_t k = 0; k < op.outputs.size(); ++k) {
        check_index(op.outputs[k], false, item + " output " + std::to_string(k));
      }
      read_options(w, t, op, item);
      m.operators_.push_back(std::move(op));
    }
  }
  return m;
}

}  // namespace inference
