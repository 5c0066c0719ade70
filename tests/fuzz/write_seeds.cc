// Writes the seed models into a folder, one file each: model_fuzz_seeds FOLDER
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/fuzz/seed_models.h"

// Creates the one folder it is given, missing parents included, and writes each seed's bytes to
// NAME.tflite, stopping at the first file that fails; wrong usage exits 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: model_fuzz_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : fuzzing::seed_models()) {
    std::ofstream out(dir / (name + ".tflite"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed as well, so this one check covers both.
    if (!out) {
      std::cerr << "model_fuzz_seeds: cannot write " << (dir / (name + ".tflite")).string() << "\n";
      return 1;
    }
  }
  return 0;
}
