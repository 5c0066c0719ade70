// Loading checks: a catalogue of broken model files, one per check the reader makes (and a few of
// the runner's), each rejected with its own message, and random corruption that must never get past
// the checks into a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "inference/xnn_runner.h"
#include "tests/model_builder.h"
#include "tests/test_files.h"

namespace {

using namespace testing_models;
using test_support::TempDir;
namespace fs = std::filesystem;
using inference::ModelError;
using inference::TfliteModel;
using inference::XnnRunner;

// x [1,4,4,2] -> 1x1 convolution with 3 filters -> y [1,4,4,3].
ModelSpec small_conv() {
  ModelSpec s;
  std::vector<float> w(size_t{3} * 2, 0.5F);
  std::vector<float> b(3, 0.25F);
  s.tensors = {{"x", TensorType::kFloat32, {1, 4, 4, 2}, {}},
               {"w", TensorType::kFloat32, {3, 1, 1, 2}, bytes_of(w)},
               {"b", TensorType::kFloat32, {3}, bytes_of(b)},
               {"y", TensorType::kFloat32, {1, 4, 4, 3}, {}}};
  s.ops = {{static_cast<int32_t>(BuiltinOp::kConv2d), {0, 1, 2}, {3}, conv_options(1, true)}};
  s.inputs = {0};
  s.outputs = {3};
  return s;
}

// Lowers, then checks the signature (so that the runner's own checks come first); returns the error
// message, or "" when the model was accepted.
std::string load_error(const std::vector<uint8_t>& bytes) {
  try {
    const TfliteModel model = TfliteModel::parse(bytes, "case.tflite");
    XnnRunner runner(model);
    model.require({{{1, 4, 4, 2}}, {{1, 4, 4, 3}}, 1, {{2, "small_conv_lite"}}});
    return "";
  } catch (const ModelError& e) {
    return e.what();
  }
}

void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  std::memcpy(bytes.data() + at, &v, 4);
}

// Finds the parts of a built model file by the schema's field ids, to damage one of them.
class FileMap {
 public:
  explicit FileMap(std::vector<uint8_t>& bytes) : b_(bytes) {}

  size_t root() const { return read<uint32_t>(0); }
  size_t subgraph() const { return element(vector(root(), schema::Model::kSubgraphs), 0); }
  // The vtable entry that holds where field `id` of `table` lies.
  size_t slot(size_t table, int id) const {
    return table - read<int32_t>(table) + 4 + 2 * static_cast<size_t>(id);
  }
  size_t field(size_t table, int id) const { return table + read<uint16_t>(slot(table, id)); }
  // The length word of the vector that field `id` of `table` refers to.
  size_t vector(size_t table, int id) const {
    const size_t at = field(table, id);
    return at + read<uint32_t>(at);
  }
  // Table `i` of a vector of tables.
  size_t element(size_t vector, uint32_t i) const {
    const size_t at = vector + 4 + 4 * size_t{i};
    return at + read<uint32_t>(at);
  }

  template <typename T>
  T read(size_t at) const {
    T v;
    std::memcpy(&v, b_.data() + at, sizeof v);
    return v;
  }
  template <typename T>
  void write(size_t at, T v) {
    std::memcpy(b_.data() + at, &v, sizeof v);
  }

 private:
  std::vector<uint8_t>& b_;
};

// The small model, built and then changed by `damage`.
std::vector<uint8_t> damaged(const std::function<void(FileMap&)>& damage) {
  std::vector<uint8_t> bytes = build_model(small_conv());
  FileMap map(bytes);
  damage(map);
  return bytes;
}

struct BrokenFile {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  std::string expected;  // a part of the message that no other case's message contains
};

TEST(ModelLoading, AcceptsTheWellFormedBase) {
  EXPECT_EQ(load_error(build_model(small_conv())), "");
}

TEST(ModelLoading, RejectsEachBrokenFileWithItsOwnMessage) {
  const std::vector<BrokenFile> catalogue = {
      {"truncated to 6 bytes",
       [] {
         auto b = build_model(small_conv());
         b.resize(6);
         return b;
       },
       "case.tflite: file: truncated: 6 bytes, expected at least 8"},
      {"truncated to half its size",
       [] {
         auto b = build_model(small_conv());
         b.resize(b.size() / 2);
         return b;
       },
       "past the end of the file (" + std::to_string(build_model(small_conv()).size() / 2) +
           " bytes)"},
      {"wrong identifier",
       [] {
         auto b = build_model(small_conv());
         std::memcpy(b.data() + 4, "TFL2", 4);
         return b;
       },
       "case.tflite: file identifier: found 'TFL2', expected 'TFL3'"},
      {"vector whose length lies past the end (a fuzzer finding)",
       [] {
         // 38 bytes: the root table's buffers field points 3 bytes before the end.
         return std::vector<uint8_t>{0x1c, 0x00, 0x00, 0x00, 0x54, 0x46, 0x4c, 0x33, 0x00, 0x00,
                                     0x0e, 0x00, 0x14, 0x00, 0x10, 0x00, 0x0c, 0x00, 0x08, 0x00,
                                     0x00, 0x00, 0x04, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x04, 0x00,
                                     0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00};
       },
       "case.tflite: buffers: vector length at byte 35 runs past the end of the file (38 bytes)"},
      {"root offset out of range",
       [] {
         auto b = build_model(small_conv());
         put_u32(b, 0, 0x7FFFFF00U);
         return b;
       },
       "case.tflite: root table: offset out of range"},
      {"buffer index out of range",
       [] {
         ModelSpec s = small_conv();
         s.tensors[1].buffer_override = 42;
         return build_model(s);
       },
       "case.tflite: tensor 1 'w': buffer index 42 out of range, expected below 3"},
      {"buffer size does not match the shape",
       [] {
         ModelSpec s = small_conv();
         s.tensors[1].data.resize(s.tensors[1].data.size() - 4);
         return build_model(s);
       },
       "case.tflite: tensor 1 'w': buffer 1 holds 20 bytes, expected 24 for shape [3,1,1,2] of "
       "FLOAT32"},
      {"unsupported op",
       [] {
         ModelSpec s = small_conv();
         s.ops[0].code = 25;  // SOFTMAX
         s.ops[0].options = {};
         return build_model(s);
       },
       "case.tflite: operator 0 (BUILTIN_25): unsupported op BUILTIN_25 (code 25)"},
      {"tensor index out of range",
       [] {
         ModelSpec s = small_conv();
         s.ops[0].inputs = {0, 9, 2};
         return build_model(s);
       },
       "case.tflite: operator 0 (CONV_2D) input 1: tensor index 9 out of range, expected -1 or "
       "0..3"},
      {"unknown schema version",
       [] {
         ModelSpec s = small_conv();
         s.version = 2;
         return build_model(s);
       },
       "case.tflite: model version: found 2, expected 3"},
      {"operator output shape inconsistent with its inputs",
       [] {
         ModelSpec s = small_conv();
         s.tensors[3].shape = {1, 4, 4, 5};
         return build_model(s);
       },
       "output tensor 3 'y' is FLOAT32 [1,4,4,5], expected FLOAT32 [1,4,4,3]"},
      {"filter channels differ from the input's",
       [] {
         ModelSpec s = small_conv();
         s.tensors[0].shape = {1, 4, 4, 3};
         return build_model(s);
       },
       "filter tensor 1 'w' is [3,1,1,2], expected constant FLOAT32 [3,1,1,3]"},
      {"a look-alike with the same inputs and outputs but another graph",
       [] {
         ModelSpec s = small_conv();
         s.tensors.push_back({"z", TensorType::kFloat32, {1, 4, 4, 3}, {}});
         s.ops.push_back({static_cast<int32_t>(BuiltinOp::kLogistic), {3}, {4}});
         s.outputs = {4};
         return build_model(s);
       },
       "case.tflite: model: 2 operators, expected 1 (is this small_conv_lite?)"},
      {"model input shape other than the caller needs",
       [] {
         ModelSpec s = small_conv();
         s.tensors[0].shape = {1, 5, 4, 2};
         s.tensors[3].shape = {1, 5, 4, 3};
         return build_model(s);
       },
       "case.tflite: input 0: shape [1,5,4,2], expected [1,4,4,2]"},
      // The FlatBuffer's own checks, each on a field the reader reads.
      {"offset field misaligned",
       [] {
         return damaged([](FileMap& f) {
           const size_t slot = f.slot(f.root(), schema::Model::kSubgraphs);
           f.write<uint16_t>(slot, static_cast<uint16_t>(f.read<uint16_t>(slot) + 1));
         });
       },
       "case.tflite: subgraphs: offset field at byte "},
      {"table whose vtable lies outside the file",
       [] {
         return damaged([](FileMap& f) {
           f.write<int32_t>(f.element(f.vector(f.root(), schema::Model::kOperatorCodes), 0),
                            -0x100000);
         });
       },
       "case.tflite: operator code 0: table at byte "},
      {"vector whose elements run past the end",
       [] {
         return damaged([](FileMap& f) {
           f.write<uint32_t>(f.vector(f.subgraph(), schema::SubGraph::kInputs), 65536);
         });
       },
       "case.tflite: subgraph inputs: vector of 65536 elements at byte "},
      {"string that runs past the end",
       [] {
         return damaged([](FileMap& f) {
           const size_t tensor = f.element(f.vector(f.subgraph(), schema::SubGraph::kTensors), 0);
           f.write<uint32_t>(f.vector(tensor, schema::Tensor::kName), 65536);
         });
       },
       "case.tflite: tensor 0 name: string runs past the end of the file or lacks its terminator"},
      {"scalar field misaligned",
       [] {
         return damaged([](FileMap& f) {
           const size_t slot = f.slot(f.root(), schema::Model::kVersion);
           f.write<uint16_t>(slot, static_cast<uint16_t>(f.read<uint16_t>(slot) + 1));
         });
       },
       "case.tflite: model version: field lies outside the file or is misaligned"},
      // Model, buffers and subgraphs.
      {"buffer data outside the file",
       [] {
         ModelSpec s = small_conv();
         s.tensors[1].buffer_offset = 4096;
         return build_model(s);
       },
       "case.tflite: buffer 1: data stored outside the FlatBuffer, expected it inline"},
      {"no subgraph",
       [] {
         return damaged(
             [](FileMap& f) { f.write<uint16_t>(f.slot(f.root(), schema::Model::kSubgraphs), 0); });
       },
       "case.tflite: subgraphs: found none, expected 1"},
      // Tensors.
      {"unknown element type",
       [] {
         ModelSpec s = small_conv();
         s.tensors[0].type = static_cast<TensorType>(9);
         return build_model(s);
       },
       "case.tflite: tensor 0 'x': element type 9, expected FLOAT32, FLOAT16, INT32, UINT8 or "
       "INT64"},
      {"negative dimension",
       [] {
         ModelSpec s = small_conv();
         s.tensors[0].shape = {1, -4, 4, 2};
         return build_model(s);
       },
       "case.tflite: tensor 0 'x': shape [1,-4,4,2] has a dimension outside [1, 16777216]"},
      {"dimension of 0",
       [] {
         ModelSpec s = small_conv();
         s.tensors[0].shape = {1, 0, 4, 2};
         return build_model(s);
       },
       "case.tflite: tensor 0 'x': shape [1,0,4,2] has a dimension outside [1, 16777216]"},
      {"tensor over the size cap",
       [] {
         ModelSpec s = small_conv();
         s.tensors[0].shape = {1, 16777216, 16, 2};
         return build_model(s);
       },
       "case.tflite: tensor 0 'x': shape [1,16777216,16,2] of FLOAT32 exceeds 256 MiB"},
      // Subgraph inputs and outputs, operators.
      {"model input index out of range",
       [] {
         ModelSpec s = small_conv();
         s.inputs = {9};
         return build_model(s);
       },
       "case.tflite: input 0: tensor index 9 out of range, expected 0..3"},
      {"operator code index out of range",
       [] {
         return damaged([](FileMap& f) {
           const size_t op = f.element(f.vector(f.subgraph(), schema::SubGraph::kOperators), 0);
           f.write<uint32_t>(f.field(op, schema::Operator::kOpcodeIndex), 5);
         });
       },
       "case.tflite: operator 0: operator code index 5 out of range, expected below 1"},
      {"options of another op's type",
       [] {
         ModelSpec s = small_conv();
         s.ops[0].options.type = schema::BuiltinOptions::kPool2DOptions;
         return build_model(s);
       },
       "case.tflite: operator 0 (CONV_2D): options of union type 5, expected 1 (Conv2DOptions)"},
      // What the caller relies on.
      {"another number of outputs",
       [] {
         ModelSpec s = small_conv();
         s.tensors.push_back({"z", TensorType::kFloat32, {1, 4, 4, 3}, {}});
         s.ops.push_back({static_cast<int32_t>(BuiltinOp::kLogistic), {3}, {4}});
         s.outputs = {3, 4};
         return build_model(s);
       },
       "case.tflite: model: 1 inputs and 2 outputs, expected 1 and 1"},
      {"more operators than the cap", [] { return logistic_model(4097, /*chain=*/true); },
       "case.tflite: model: 4097 operators, expected at most 4096 (the hand models have 165 to "
       "272)"},
      {"more model outputs than the cap", [] { return logistic_model(257, /*chain=*/false); },
       "case.tflite: model: 1 inputs and 257 outputs, expected at most 256 of each"},
      {"model output shape other than the caller needs",
       [] {
         ModelSpec s = small_conv();
         s.tensors[1] = {"w", TensorType::kFloat32, {4, 1, 1, 2}, bytes_of(std::vector<float>(8))};
         s.tensors[2] = {"b", TensorType::kFloat32, {4}, bytes_of(std::vector<float>(4))};
         s.tensors[3].shape = {1, 4, 4, 4};
         return build_model(s);
       },
       "case.tflite: output 0: shape [1,4,4,4], expected [1,4,4,3]"},
  };
  std::vector<std::string> messages;
  messages.reserve(catalogue.size());
  for (const BrokenFile& c : catalogue) messages.push_back(load_error(c.make()));
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const BrokenFile& c = catalogue[i];
    EXPECT_NE(messages[i].find(c.expected), std::string::npos)
        << c.name << ": got \"" << messages[i] << "\"";
    const auto matches = std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.find(c.expected) != std::string::npos;
    });
    EXPECT_EQ(matches, 1) << c.name << ": \"" << c.expected << "\" is in " << matches
                          << " messages";
  }
}

TEST(ModelLoading, MissingFileNamesThePath) {
  try {
    TfliteModel::load("/nonexistent/dir/palm.tflite");
    FAIL() << "expected an error";
  } catch (const ModelError& e) {
    EXPECT_NE(
        std::string(e.what()).find("/nonexistent/dir/palm.tflite: cannot open the model file"),
        std::string::npos)
        << e.what();
  }
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::string error_of(const std::function<void()>& load) {
  try {
    load();
  } catch (const ModelError& e) {
    return e.what();
  }
  return "";
}

TEST(ModelLoading, FileErrorsNameTheFullPathAndTheSizeCap) {
  TempDir dir;
  ModelSpec old_version = small_conv();
  old_version.version = 2;
  const fs::path file = dir.path() / "case.tflite";
  write_file(file, build_model(old_version));
  EXPECT_EQ(error_of([&] { TfliteModel::load(file); }),
            file.string() + ": model version: found 2, expected 3");
  // Sparse, so it takes no disk; read whole, its zeros would fail on the identifier instead.
  const fs::path big = dir.path() / "big.tflite";
  std::ofstream(big).close();
  fs::resize_file(big, inference::kMaxModelFileBytes + 1);
  EXPECT_EQ(
      error_of([&] { TfliteModel::load(big); }),
      big.string() +
          ": file: 67108865 bytes, expected at most 67108864 (the 64 MiB cap on a model file)");
  // A file that holds less than its size says: a sysfs file is 4096 bytes long and reads as a line.
  const fs::path short_file = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (fs::exists(short_file)) {
    EXPECT_EQ(error_of([&] { TfliteModel::load(short_file); }),
              short_file.string() + ": cannot read the model file");
  }
}

// x [1,4096,5120,2] -> 1x1 convolution -> y [1,4096,5120,3] -> LOGISTIC -> z: a few hundred bytes
// whose runner would need more memory than the cap allows, 160 MiB for x, 240 MiB for y in
// XNNPACK's workspace and 240 MiB for z, though no node alone needs much.
ModelSpec huge_conv() {
  ModelSpec s = small_conv();
  s.tensors[0].shape = {1, 4096, 5120, 2};
  s.tensors[3].shape = {1, 4096, 5120, 3};
  s.tensors.push_back({"z", TensorType::kFloat32, {1, 4096, 5120, 3}, {}});
  s.ops.push_back({static_cast<int32_t>(BuiltinOp::kLogistic), {3}, {4}});
  s.outputs = {4};
  return s;
}

TEST(ModelLoading, RefusesAPlanOverTheMemoryCap) {
  EXPECT_EQ(load_error(build_model(huge_conv())),
            "case.tflite: model: planned memory 641 MiB (buffers, weights, activations and "
            "indirection tables) exceeds the 512 MiB cap");
}

TEST(ModelLoading, LoadRunnerChecksTheSignatureBeforeBuildingTheRunner) {
  TempDir dir;
  const fs::path file = dir.path() / "case.tflite";
  write_file(file, build_model(huge_conv()));
  EXPECT_EQ(error_of([&] {
              inference::load_runner(file, {{{1, 4, 4, 2}}, {{1, 4, 4, 3}}, 2, {}});
            }),
            file.string() + ": input 0: shape [1,4096,5120,2], expected [1,4,4,2]");
}

// Every prefix of a valid file, each in an allocation of exactly its size: each one is rejected
// with a ModelError naming the file; under the sanitizers this shows that no check reads past the
// end of what it was given.
TEST(ModelLoading, RejectsTheFileCutAtEveryLength) {
  const std::vector<uint8_t> good = build_model(small_conv());
  for (size_t n = 0; n < good.size(); ++n) {
    const std::string message =
        load_error(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_EQ(message.rfind("case.tflite: ", 0), 0U) << n << " bytes: \"" << message << "\"";
  }
}

// Random byte corruption of a valid file: every result is either a working model or a ModelError;
// under AddressSanitizer this also shows that no check lets a read go out of bounds.
TEST(ModelLoading, SurvivesRandomCorruption) {
  const std::vector<uint8_t> good = build_model(small_conv());
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pos(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  int rejected = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bad = good;
    const int flips = 1 + i % 4;
    for (int k = 0; k < flips; ++k) bad[pos(rng)] = static_cast<uint8_t>(byte(rng));
    try {
      const TfliteModel model = TfliteModel::parse(bad, "fuzz.tflite");
      XnnRunner runner(model);
      runner.invoke();
    } catch (const ModelError&) {
      ++rejected;
    } catch (const std::runtime_error&) {  // XNNPACK refused a value the checks let through
      ++rejected;
    }
  }
  EXPECT_GT(rejected, 100);
}

}  // namespace
