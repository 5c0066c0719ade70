// Test helpers for files: temporary folders, reading a file whole, shell quoting, and the labelled
// test data in tests/data/hands.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/scratch_dir.h"
#include "support/shell_quote.h"

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at scope exit.
class TempDir : public support::ScratchDir {
 public:
  TempDir() : ScratchDir("gesture-test") {}
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using support::shell_quote;

// A file or folder of the test data in tests/data/hands, or the folder itself. A missing one fails
// the test with the path it looked for.
inline fs::path testdata(const fs::path& relative = {}) {
  const fs::path path = fs::path(GD_TESTDATA_DIR) / relative;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw std::runtime_error("test data missing: " + path.string());
  return path;
}

}  // namespace test_support
