// gesture_replay --check-model: any model file loaded, run once on zeros and its output shapes
// printed, or the reason it cannot be, with status 1.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gesture/model_settings.h"
#include "tests/child_process.h"
#include "tests/model_builder.h"

namespace {

using namespace test_support;
using namespace testing_models;

// Each call gets its own home folder, so one run can't see files that another left there. The
// TempDir stays in scope until run_binary has returned the Outcome.
Outcome check_model(const fs::path& file) {
  TempDir home;
  return run_binary(GD_REPLAY_BIN, home.path(), {.args = {"--check-model", file.string()}});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the child
// process started afterwards reads a complete file.
void write_bytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(ReplayCheckModel, RunsEachHandModelAndPrintsItsOutputShapes) {
  struct Case {
    const char* file;
    std::string out;
  };
  for (const Case& c :
       {Case{gesture::model::kPalmModelFile, "output 0: [1,2016,18]\noutput 1: [1,2016,1]\n"},
        Case{gesture::model::kLandmarkModelFile,
             "output 0: [1,63]\noutput 1: [1,1]\noutput 2: [1,1]\noutput 3: [1,63]\n"}}) {
    SCOPED_TRACE(c.file);
    const Outcome o = check_model(fs::path(GD_MODEL_DIR) / c.file);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST(ReplayCheckModel, NamesWhatIsWrongWithABrokenModel) {
  TempDir dir;
  // The palm model cut short, and a one-op model whose resize XNNPACK would need 2.5 GiB for.
  const fs::path cut = dir.path() / "cut.tflite";
  // Keeps the first 1000 bytes, so the palm model must be at least that long or the end iterator
  // would run past the string.
  write_bytes(cut, [] {
    const std::string bytes = read_file(fs::path(GD_MODEL_DIR) / gesture::model::kPalmModelFile);
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000);
  }());
  const fs::path resize = dir.path() / "resize.tflite";
  ModelSpec s;
  // Ops refer to tensors by their position here: 0 is x, 1 is size, 2 is y. Only size carries
  // data, and its 8192, 8192 has to agree with the height and width in y's shape. That makes
  // 67,108,864 output pixels; at 32 bytes each the indirection table takes 2048 MiB, and at 8
  // bytes each the weights take 512 MiB.
  s.tensors = {{"x", TensorType::kFloat32, {1, 2, 2, 1}, {}},
               {"size", TensorType::kInt32, {2}, bytes_of(std::vector<int32_t>{8192, 8192})},
               {"y", TensorType::kFloat32, {1, 8192, 8192, 1}, {}}};
  s.ops = {
      {static_cast<int32_t>(BuiltinOp::kResizeBilinear), {0, 1}, {2}, resize_options(false, true)}};
  s.inputs = {0};
  s.outputs = {2};
  write_bytes(resize, build_model(s));
  struct Case {
    fs::path file;
    std::string err_start;
  };
  // The cut model's expected text stops after the path, which leaves the wording of the reason
  // open. The resize text runs to its newline, so its figures are pinned.
  for (const Case& c :
       {Case{cut, "gesture_replay: " + cut.string() + ": "},
        Case{resize, "gesture_replay: " + resize.string() +
                         ": operator 0 (RESIZE_BILINEAR): XNNPACK would allocate 2560 MiB for it "
                         "(indirection table 2048 MiB, interpolation weights 512 MiB), more than "
                         "the 512 MiB cap on planned memory\n"},
        Case{dir.path() / "missing.tflite",
             "gesture_replay: " + (dir.path() / "missing.tflite").string() +
                 ": cannot open the model file"}}) {
    SCOPED_TRACE(c.file.filename().string());
    const Outcome o = check_model(c.file);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err;
  }
}

}  // namespace
