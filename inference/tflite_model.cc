/*
 * Parses a TFLite FlatBuffer in one pass, from the header down to the operators, and keeps the
 * result in a TfliteModel. The helpers in the unnamed namespace each read one part through a
 * FlatbufferWalker, and parse() calls them in dependency order: operator codes and buffers come
 * before the tensors and operators that index into them. Constant tensor data is not copied: it
 * stays a view into the byte vector the model owns. Problems surface as a ModelError that names
 * the model and the item. After parsing, require() compares the model with the shapes and operator
 * count its caller depends on.
 */
#include "inference/tflite_model.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "inference/flatbuffer_walker.h"
#include "inference/tflite_options.h"
#include "inference/tflite_schema.h"

namespace inference {
namespace {

namespace fb = flatbuffers;
using TableVector = FlatbufferWalker::TableVector;

// No tensor of a model this program runs comes near this; it bounds what a corrupt shape can
// allocate.
constexpr size_t kMaxTensorBytes = size_t{1} << 28;
// A tensor's dimensions lie in [1, kMaxDimension]. A dimension of 0 would make an empty value,
// which XNNPACK leaves without memory and whose operators assert on their empty ranges.
constexpr int32_t kMaxDimension = 1 << 24;

// Reads exactly four bytes at p, so the caller must have checked the length. Unprintable bytes are
// shown in hex: 'T', 'F', 0, '3' come out as 'TF\x003'.
std::string quoted_identifier(const uint8_t* p) {
  std::string out = "'";
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(p[i]);
    // Where char is signed, bytes from 0x80 up are negative here; where it is unsigned they are
    // above 126. Either way they fail this test and are printed in hex.
    if (c >= 32 && c < 127) {
      out += c;
    } else {
      char hex[8];
      // Formats the unsigned p[i] rather than c: a negative char would be widened to an int and
      // print as eight hex digits.
      std::snprintf(hex, sizeof hex, "\\x%02x", p[i]);
      out += hex;
    }
  }
  return out + "'";
}

// FlatBuffers leaves out an absent vector, which arrives here as null and becomes an empty list. A
// tensor without a shape vector is therefore read as a scalar.
std::vector<int32_t> int_list(const fb::Vector<int32_t>* v) {
  return v == nullptr ? std::vector<int32_t>{} : std::vector<int32_t>(v->begin(), v->end());
}

// The bytes of one buffer: its inline data, or none.
struct BufferData {
  // Points into the model's own bytes and owns nothing.
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The file's first 8 bytes: the root offset and the identifier "TFL3".
void check_header(const TfliteModel& m, const std::vector<uint8_t>& b) {
  constexpr size_t kHeader = 8;
  // Must come before the identifier test, which reads bytes 4 to 7 and is given no length.
  if (b.size() < kHeader) {
    m.fail("file", "truncated: " + std::to_string(b.size()) + " bytes, expected at least " +
                       std::to_string(kHeader) + " (root offset and identifier)");
  }
  if (!fb::BufferHasIdentifier(b.data(), "TFL3")) {
    m.fail("file identifier", "found " + quoted_identifier(b.data() + 4) + ", expected 'TFL3'");
  }
}

// The root table, once its schema version is known to be the one this reader understands.
const fb::Table* read_model_table(FlatbufferWalker& w) {
  const fb::Table* model = w.root();
  const auto version = w.scalar<uint32_t>(model, schema::Model::kVersion, 0, "model version");
  // Only an exact match passes, so a newer schema version is refused as well as an older one.
  if (version != schema::kVersion) {
    w.fail("model version",
           "found " + std::to_string(version) + ", expected " + std::to_string(schema::kVersion));
  }
  return model;
}

// Each operator code's op: the larger of the deprecated int8 field and the int32 field.
std::vector<int32_t> read_operator_codes(FlatbufferWalker& w, const fb::Table* model) {
  std::vector<int32_t> codes;
  const auto* v =
      w.vector<fb::Offset<fb::Table>>(model, schema::Model::kOperatorCodes, "operator codes");
  if (v == nullptr) return codes;
  for (uint32_t i = 0; i < v->size(); ++i) {
    const std::string item = "operator code " + std::to_string(i);
    const fb::Table* t = w.table(v, i, item);
    const auto deprecated =
        w.scalar<int8_t>(t, schema::OperatorCode::kDeprecatedBuiltinCode, 0, item);
    const auto builtin = w.scalar<int32_t>(t, schema::OperatorCode::kBuiltinCode, 0, item);
    // Files may carry the code in either field. With 3 in the old field and 0 in the new one the
    // op is 3; a code too large for int8, such as 150, is in the new field and wins over the old
    // field's 127.
    codes.push_back(std::max<int32_t>(deprecated, builtin));
  }
  return codes;
}

// Pushes one entry for each buffer table, even one without data, so that positions in the result
// match the buffer indices stored in tensors.
std::vector<BufferData> read_buffers(FlatbufferWalker& w, const fb::Table* model) {
  std::vector<BufferData> buffers;
  const auto* v = w.vector<fb::Offset<fb::Table>>(model, schema::Model::kBuffers, "buffers");
  if (v == nullptr) return buffers;
  for (uint32_t i = 0; i < v->size(); ++i) {
    const std::string item = "buffer " + std::to_string(i);
    const fb::Table* t = w.table(v, i, item);
    // Offsets 0 and 1 both pass as inline; a larger one points at data placed after the
    // FlatBuffer, which is not followed.
    if (w.scalar<uint64_t>(t, schema::Buffer::kOffset, 0, item) > 1) {
      w.fail(item, "data stored outside the FlatBuffer, expected it inline");
    }
    const auto* data = w.vector<uint8_t>(t, schema::Buffer::kData, item + " data");
    buffers.push_back(data == nullptr ? BufferData{} : BufferData{data->data(), data->size()});
  }
  return buffers;
}

// The first subgraph: the only one this program runs.
const fb::Table* read_subgraph(FlatbufferWalker& w, const fb::Table* model) {
  const auto* subgraphs =
      w.vector<fb::Offset<fb::Table>>(model, schema::Model::kSubgraphs, "subgraphs");
  // Further subgraphs are not an error; they are left unread.
  if (subgraphs == nullptr || subgraphs->size() == 0) w.fail("subgraphs", "found none, expected 1");
  return w.table(subgraphs, 0, "subgraph 0");
}

// The subgraph's numbers of operators, inputs and outputs within their caps, before any of them is
// read.
void check_size(FlatbufferWalker& w, const fb::Table* subgraph) {
  const auto* ops =
      w.vector<fb::Offset<fb::Table>>(subgraph, schema::SubGraph::kOperators, "operators");
  // Uses only the vector's length, so a model over the cap is refused without visiting its
  // operator tables.
  const size_t num_ops = ops == nullptr ? 0 : ops->size();
  if (num_ops > kMaxOperators) {
    w.fail("model", std::to_string(num_ops) + " operators, expected at most " +
                        std::to_string(kMaxOperators) + " (the hand models have 165 to 272)");
  }
  const auto* inputs = w.vector<int32_t>(subgraph, schema::SubGraph::kInputs, "subgraph inputs");
  const auto* outputs = w.vector<int32_t>(subgraph, schema::SubGraph::kOutputs, "subgraph outputs");
  const size_t num_inputs = inputs == nullptr ? 0 : inputs->size();
  const size_t num_outputs = outputs == nullptr ? 0 : outputs->size();
  if (num_inputs > kMaxModelInputsOrOutputs || num_outputs > kMaxModelInputsOrOutputs) {
    w.fail("model", std::to_string(num_inputs) + " inputs and " + std::to_string(num_outputs) +
                        " outputs, expected at most " + std::to_string(kMaxModelInputsOrOutputs) +
                        " of each");
  }
}

// One tensor: its element type, a shape within the caps, and the buffer whose size matches it.
Tensor read_tensor(FlatbufferWalker& w, const fb::Table* t, uint32_t index,
                   const std::vector<BufferData>& buffers) {
  std::string item = "tensor " + std::to_string(index);
  Tensor tensor;
  tensor.name = w.string(t, schema::Tensor::kName, item + " name");
  // From here on errors give the tensor's name as well as its index.
  item += " '" + tensor.name + "'";
  tensor.shape = int_list(w.vector<int32_t>(t, schema::Tensor::kShape, item + " shape"));
  // The cast keeps a value TensorType does not list. element_size then returns 0 for it, which the
  // check below turns into an error.
  tensor.type = static_cast<TensorType>(w.scalar<int8_t>(t, schema::Tensor::kType, 0, item));
  const auto buffer = w.scalar<uint32_t>(t, schema::Tensor::kBuffer, 0, item);
  const size_t element = element_size(tensor.type);
  if (element == 0) {
    w.fail(item, "element " + type_name(tensor.type) +
                     ", expected FLOAT32, FLOAT16, INT32, UINT8 or INT64");
  }
  // Stays 1 for an empty shape, so a scalar takes one element's worth of bytes.
  size_t elements = 1;
  for (int32_t d : tensor.shape) {
    if (d < 1 || d > kMaxDimension) {
      w.fail(item, "shape " + shape_string(tensor.shape) + " has a dimension outside [1, " +
                       std::to_string(kMaxDimension) + "]");
    }
    elements *= static_cast<size_t>(d);
    // Testing after each dimension also keeps the product from overflowing a 64-bit size_t: it was
    // at most 2^28 bytes before this step and d is at most 2^24, so it is at most 2^52 here. For
    // example, [1,224,224,3] of FLOAT32 is 150528 elements, or 602112 bytes. A tensor of exactly
    // kMaxTensorBytes still passes.
    if (elements * element > kMaxTensorBytes) {
      w.fail(item, "shape " + shape_string(tensor.shape) + " of " + type_name(tensor.type) +
                       " exceeds " + std::to_string(kMaxTensorBytes >> 20) + " MiB");
    }
  }
  // Applies to activations too: they also name a buffer, typically an empty one.
  if (buffer >= buffers.size()) {
    w.fail(item, "buffer index " + std::to_string(buffer) + " out of range, expected below " +
                     std::to_string(buffers.size()) + " (the number of buffers)");
  }
  const BufferData& data = buffers[buffer];
  // An empty buffer means the tensor is no constant: data stays empty and is_constant() returns
  // false. A buffer with contents must fit the shape exactly, so code that trusts num_elements()
  // stays within the data.
  if (data.size != 0) {
    const size_t expected = elements * element;
    if (data.size != expected) {
      w.fail(item, "buffer " + std::to_string(buffer) + " holds " + std::to_string(data.size) +
                       " bytes, expected " + std::to_string(expected) + " for shape " +
                       shape_string(tensor.shape) + " of " + type_name(tensor.type));
    }
    tensor.data = {data.data, data.size};
  }
  return tensor;
}

// Keeps file order, because operators and the subgraph's inputs and outputs refer to tensors by
// position.
std::vector<Tensor> read_tensors(FlatbufferWalker& w, const fb::Table* subgraph,
                                 const std::vector<BufferData>& buffers) {
  std::vector<Tensor> tensors;
  const auto* v = w.vector<fb::Offset<fb::Table>>(subgraph, schema::SubGraph::kTensors, "tensors");
  if (v == nullptr) return tensors;
  for (uint32_t i = 0; i < v->size(); ++i) {
    tensors.push_back(read_tensor(w, w.table(v, i, "tensor " + std::to_string(i)), i, buffers));
  }
  return tensors;
}

// Checks that `index` names a tensor; an optional operator input may be -1, for none.
void check_tensor_index(const FlatbufferWalker& w, int32_t index, size_t num_tensors, bool optional,
                        const std::string& item) {
  const int32_t count = static_cast<int32_t>(num_tensors);
  // With optional set, -1 is let through and stays in the list, so later code must test for it
  // before indexing. With no tensors at all, no other index passes.
  if ((optional && index == -1) || (index >= 0 && index < count)) return;
  w.fail(item, "tensor index " + std::to_string(index) + " out of range, expected " +
                   (optional ? "-1 or " : "") + "0.." + std::to_string(count - 1));
}

// The subgraph's input or output tensor indices, checked.
std::vector<int32_t> read_subgraph_io(FlatbufferWalker& w, const fb::Table* subgraph, int id,
                                      const char* role, size_t num_tensors) {
  // The same code serves both lists: id picks the schema field, and role supplies the word used in
  // error messages.
  std::vector<int32_t> io =
      int_list(w.vector<int32_t>(subgraph, id, std::string("subgraph ") + role + "s"));
  for (size_t i = 0; i < io.size(); ++i) {
    // The parentheses build a std::string first; role + " " alone would try to add two pointers.
    check_tensor_index(w, io[i], num_tensors, false, role + (" " + std::to_string(i)));
  }
  return io;
}

// Resolves the operator's index into the code table to the op code itself, so an Operator can be
// used without that table. Range-checks every tensor index before the options are read.
Operator read_operator(FlatbufferWalker& w, const fb::Table* t, uint32_t index,
                       const std::vector<int32_t>& codes, size_t num_tensors) {
  std::string item = "operator " + std::to_string(index);
  const auto code_index = w.scalar<uint32_t>(t, schema::Operator::kOpcodeIndex, 0, item);
  if (code_index >= codes.size()) {
    w.fail(item, "operator code index " + std::to_string(code_index) +
                     " out of range, expected below " + std::to_string(codes.size()));
  }
  Operator op;
  op.code = codes[code_index];
  // Can be added only once the code is known; later errors then read like "operator 7 (CONV_2D)
  // input 1".
  item += " (" + op_name(op.code) + ")";
  op.inputs = int_list(w.vector<int32_t>(t, schema::Operator::kInputs, item + " inputs"));
  op.outputs = int_list(w.vector<int32_t>(t, schema::Operator::kOutputs, item + " outputs"));
  for (size_t k = 0; k < op.inputs.size(); ++k) {
    // Inputs may be -1, so that an omitted optional input keeps its slot and those after it do not
    // shift. Outputs may not.
    check_tensor_index(w, op.inputs[k], num_tensors, true, item + " input " + std::to_string(k));
  }
  for (size_t k = 0; k < op.outputs.size(); ++k) {
    check_tensor_index(w, op.outputs[k], num_tensors, false, item + " output " + std::to_string(k));
  }
  read_builtin_options(w, t, op, item);
  return op;
}

std::vector<Operator> read_operators(FlatbufferWalker& w, const fb::Table* subgraph,
                                     const std::vector<int32_t>& codes, size_t num_tensors) {
  std::vector<Operator> ops;
  const auto* v =
      w.vector<fb::Offset<fb::Table>>(subgraph, schema::SubGraph::kOperators, "operators");
  if (v == nullptr) return ops;
  for (uint32_t i = 0; i < v->size(); ++i) {
    ops.push_back(
        read_operator(w, w.table(v, i, "operator " + std::to_string(i)), i, codes, num_tensors));
  }
  return ops;
}

}  // namespace

// The switch has no default, so compilers can warn when an op is added to BuiltinOp without a name
// here. Codes outside the enum drop to the numeric form, which lets errors name ops that are not
// listed.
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

// Must also cope with values outside the enum, since read_tensor calls it to report exactly those.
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

// The 0 is a signal, not a size: read_tensor refuses the tensor on it, so a type added to
// TensorType needs a case here before any model can use it.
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

// An empty shape gives "[]".
std::string shape_string(std::span<const int32_t> shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ',';
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// The product over an empty shape is 1, the count for a scalar. For a parsed tensor it cannot
// wrap, as read_tensor has bounded the total size.
size_t Tensor::num_elements() const {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

// Compares counts, then shapes, then the number of operators, and stops at the first difference.
void TfliteModel::require(const ModelSignature& signature) const {
  // Needs no range check, as parse() has checked the indices in inputs_ and outputs_.
  const auto shape = [&](int32_t t) { return tensors_[static_cast<size_t>(t)].shape; };
  // Must come first: the loops below use the model's own positions to index the signature's lists.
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
    // Only extends the message; a matching look-alike is still refused.
    for (const auto& [count, look_alike] : signature.look_alikes) {
      if (count == operators_.size()) what += " (is this " + look_alike + "?)";
    }
    fail("model", what);
  }
}

// Relies on name_, which is why parse() sets it before any check can fail.
void TfliteModel::fail(const std::string& item, const std::string& what) const {
  throw ModelError(name_ + ": " + item + ": " + what);
}

TfliteModel TfliteModel::load(const std::filesystem::path& path) {
  return parse(read_model_file(path));
}

ModelFile read_model_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  // Opening at the end makes tellg() return the file's size; the seek back to 0 below is then
  // needed before reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw ModelError(name + ": cannot open the model file: " + std::strerror(errno));
  const std::streamsize size = in.tellg();
  // tellg() returns -1 on failure. This has to be caught before the cast to an unsigned type,
  // where -1 would look like an enormous file.
  if (size < 0) throw ModelError(name + ": cannot read the model file's size");
  // Comes before the vector is created, so an oversized file costs no memory.
  if (static_cast<uint64_t>(size) > kMaxModelFileBytes) {
    throw ModelError(name + ": file: " + std::to_string(size) + " bytes, expected at most " +
                     std::to_string(kMaxModelFileBytes) + " (the " +
                     std::to_string(kMaxModelFileBytes >> 20) + " MiB cap on a model file)");
  }
  ModelFile file{name, std::vector<uint8_t>(static_cast<size_t>(size))};
  in.seekg(0);
  // Reading fewer than size bytes counts as failure, so a file that shrank since it was measured
  // is an error and does not leave a tail of zeros. An empty file passes here and is refused by
  // check_header.
  if (!in.read(reinterpret_cast<char*>(file.bytes.data()), size)) {
    throw ModelError(name + ": cannot read the model file");
  }
  return file;
}

// Each step relies on those before it: the header check precedes any walk of the tables,
// check_size precedes the tensors and operators it caps, and the number of tensors bounds the
// indices read after it.
TfliteModel TfliteModel::parse(std::vector<uint8_t> bytes, std::string name) {
  TfliteModel m;
  m.name_ = std::move(name);
  // The bytes must be in place before anything is read, since the tensors will point into
  // m.bytes_. Moving a vector hands over its storage without relocating it, so those pointers stay
  // valid when the model is returned or moved.
  m.bytes_ = std::move(bytes);
  check_header(m, m.bytes_);
  FlatbufferWalker w(m, m.bytes_);
  const fb::Table* model = read_model_table(w);
  const std::vector<int32_t> codes = read_operator_codes(w, model);
  const std::vector<BufferData> buffers = read_buffers(w, model);
  const fb::Table* subgraph = read_subgraph(w, model);
  check_size(w, subgraph);
  m.tensors_ = read_tensors(w, subgraph, buffers);
  const size_t num_tensors = m.tensors_.size();
  m.inputs_ = read_subgraph_io(w, subgraph, schema::SubGraph::kInputs, "input", num_tensors);
  m.outputs_ = read_subgraph_io(w, subgraph, schema::SubGraph::kOutputs, "output", num_tensors);
  m.operators_ = read_operators(w, subgraph, codes, num_tensors);
  return m;
}

}  // namespace inference
