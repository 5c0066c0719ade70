// Reads a TFLite model file (a FlatBuffer with identifier "TFL3") into plain structs.
//
// The reader uses the flatbuffers runtime for tables and vectors and the field ids of the public
// TFLite schema (tflite_schema.h); no generated code is involved. Every table, vector and string is
// verified before it is read, and every index (tensor, buffer, operator code) is range-checked, so
// a malformed file ends in a ModelError naming the file, the item, what was found and what was
// expected, never in an out-of-bounds read.
//
// Only the first subgraph is read: the hand models have exactly one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inference/tflite_schema.h"

namespace inference {

// A model file larger than this is refused before it is read: the hand models have 2 to 6 MB.
inline constexpr size_t kMaxModelFileBytes = size_t{64} << 20;
// The most operators a model may have, and the most model inputs and the most model outputs: the
// hand models have 165 to 272 operators, 1 input and 2 to 4 outputs. Loading takes time linear in
// the model's size up to these, but XNNPACK's memory planner takes time quadratic in the number of
// values, so a model far past them would take minutes to load. A model past them is refused before
// its tensors and operators are read.
inline constexpr size_t kMaxOperators = 4096;
inline constexpr size_t kMaxModelInputsOrOutputs = 256;

// Any problem with a model file, at load time. The message names the file and the item.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A model file read whole into memory: its bytes, and the name that stands for the file in errors
// (its path as given). What is checked of the bytes (a sum, app/model_files.h) holds for what is
// parsed, as nothing reads the file again.
struct ModelFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Reads the file whole, once; one larger than kMaxModelFileBytes is refused unread. Throws
// ModelError naming the path.
ModelFile read_model_file(const std::filesystem::path& path);

// The op's name as TFLite spells it ("CONV_2D"), or "BUILTIN_<code>" for codes BuiltinOp does not
// list.
std::string op_name(int32_t code);
std::string type_name(TensorType type);
size_t element_size(TensorType type);  // 0 for types the reader does not size

struct Tensor {
  std::string name;
  TensorType type = TensorType::kFloat32;
  std::vector<int32_t> shape;
  std::span<const uint8_t> data;  // constant contents; empty for activations

  size_t num_elements() const;
  bool is_constant() const { return !data.empty(); }
};

// The builtin options of the ops the runner lowers, flattened into one struct; each op reads only
// its own fields.
struct OpOptions {
  Padding padding = Padding::kSame;
  int32_t stride_w = 0, stride_h = 0;
  int32_t dilation_w = 1, dilation_h = 1;
  int32_t filter_w = 0, filter_h = 0;
  Activation activation = Activation::kNone;
  int32_t axis = 0;
  bool align_corners = false;
  bool half_pixel_centers = false;
  bool keep_dims = false;
  bool keep_num_dims = false;
};

struct Operator {
  int32_t code = 0;             // BuiltinOperator value
  std::vector<int32_t> inputs;  // tensor indices; -1 marks an omitted optional input
  std::vector<int32_t> outputs;
  OpOptions options;

  BuiltinOp op() const { return static_cast<BuiltinOp>(code); }
};

// What a program relies on in a model beyond its being well formed: the shapes of its inputs and
// outputs, and its number of operators, a fingerprint of the graph that tells apart models with the
// same inputs and outputs. `look_alikes` are such models' operator counts and names, to name the
// likely one in the error.
struct ModelSignature {
  std::vector<std::vector<int32_t>> inputs;
  std::vector<std::vector<int32_t>> outputs;
  size_t operators = 0;
  std::vector<std::pair<size_t, std::string>> look_alikes;
};

// A parsed model. It owns the file's bytes; Tensor::data points into them, so a Tensor's data lives
// as long as the TfliteModel it came from. Move-only.
class TfliteModel {
 public:
  // Reads (read_model_file) and parses the file; the model's name is the file's path as given.
  static TfliteModel load(const std::filesystem::path& path);
  // Parses bytes already in memory; `name` stands for the file in error messages.
  static TfliteModel parse(std::vector<uint8_t> bytes, std::string name);
  static TfliteModel parse(ModelFile file) {
    return parse(std::move(file.bytes), std::move(file.name));
  }

  TfliteModel(TfliteModel&&) noexcept = default;
  TfliteModel& operator=(TfliteModel&&) noexcept = default;
  TfliteModel(const TfliteModel&) = delete;
  TfliteModel& operator=(const TfliteModel&) = delete;
  ~TfliteModel() = default;

  const std::string& name() const { return name_; }
  const std::vector<Tensor>& tensors() const { return tensors_; }
  const std::vector<Operator>& operators() const { return operators_; }
  const std::vector<int32_t>& inputs() const { return inputs_; }
  const std::vector<int32_t>& outputs() const { return outputs_; }

  // Checks the model against what the caller relies on; throws ModelError such as
  // "<file>: output 0: shape [1,2016,17], expected [1,2016,18]" or
  // "<file>: model: 102 operators, expected 142 (is this palm_detection_lite?)".
  void require(const ModelSignature& signature) const;

  // Throws ModelError "<file>: <item>: <what>".
  [[noreturn]] void fail(const std::string& item, const std::string& what) const;

 private:
  TfliteModel() = default;

  std::string name_;
  std::vector<uint8_t> bytes_;
  std::vector<Tensor> tensors_;
  std::vector<Operator> operators_;
  std::vector<int32_t> inputs_;
  std::vector<int32_t> outputs_;
};

std::string shape_string(std::span<const int32_t> shape);  // "[1,224,224,3]"

}  // namespace inference
