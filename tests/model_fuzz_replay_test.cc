// The model fuzzer's inputs, replayed in every build: each saved crash input in tests/fuzz/crashes
// goes through the fuzzer's own path (reader, runner, one run) and must end in a rejection or a
// working model, never a crash; the seed models must all run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fuzz/model_input.h"
#include "tests/fuzz/seed_models.h"

namespace {

namespace fs = std::filesystem;

TEST(ModelFuzzReplay, SavedCrashInputsNoLongerCrash) {
  const fs::path dir = GD_FUZZ_CRASH_DIR;
  size_t replayed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    fuzzing::run_model_input(bytes);  // returns, whatever the outcome, or the test crashes
    ++replayed;
  }
  EXPECT_GT(replayed, 0U) << "no saved inputs in " << dir;
}

TEST(ModelFuzzReplay, SeedModelsAreAcceptedAndRun) {
  for (const auto& [name, bytes] : fuzzing::seed_models()) {
    EXPECT_EQ(fuzzing::run_model_input(bytes), fuzzing::Outcome::kRan) << name;
  }
}

}  // namespace
