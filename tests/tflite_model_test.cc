// Loading checks: a catalogue of broken model files, one per failure mode, each rejected with its
// own message, and random corruption that must never get past the checks into a crash.
#include <gtest/gtest.h>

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
  s.ops = {{static_cast<int32_t>(BuiltinOp::kConv2d), {0, 1, 2}, {3}, 1, conv_options(1, true)}};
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

struct BrokenFile {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  std::string expected;  // a part of the message that only this failure gives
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
         s.ops.push_back({static_cast<int32_t>(BuiltinOp::kLogistic), {3}, {4}, 0, {}});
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
  };
  std::set<std::string> messages;
  for (const BrokenFile& c : catalogue) {
    const std::string message = load_error(c.make());
    EXPECT_NE(message.find(c.expected), std::string::npos)
        << c.name << ": got \"" << message << "\"";
    EXPECT_TRUE(messages.insert(message).second)
        << c.name << ": message shared with another case: " << message;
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
}

// x [1,4096,5120,2] -> 1x1 convolution -> y [1,4096,5120,3]: a few hundred bytes whose runner
// would need more memory than the cap allows.
ModelSpec huge_conv() {
  ModelSpec s = small_conv();
  s.tensors[0].shape = {1, 4096, 5120, 2};
  s.tensors[3].shape = {1, 4096, 5120, 3};
  return s;
}

TEST(ModelLoading, RefusesAPlanOverTheMemoryCap) {
  EXPECT_EQ(load_error(build_model(huge_conv())),
            "case.tflite: model: planned memory 561 MiB (buffers, weights, activations and "
            "indirection tables) exceeds the 512 MiB cap");
}

TEST(ModelLoading, LoadRunnerChecksTheSignatureBeforeBuildingTheRunner) {
  TempDir dir;
  const fs::path file = dir.path() / "case.tflite";
  write_file(file, build_model(huge_conv()));
  EXPECT_EQ(error_of([&] {
              inference::load_runner(file, {{{1, 4, 4, 2}}, {{1, 4, 4, 3}}, 1, {}});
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
