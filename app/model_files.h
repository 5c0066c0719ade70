// The model files the program trusts: the published files of the npm package
// @mediapipe/hands@0.4.1675469240, which never change, checked by their sha256 sums at start-up. A
// damaged file would otherwise load and quietly never find a hand. Each file is read once: the
// bytes whose sum is checked are the bytes the program parses, so a file changed after the check
// cannot reach the parser. (gesture_replay, the tool for trying other models, loads any
// well-formed ones and checks no sums.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gesture/model_settings.h"
#include "inference/tflite_model.h"

namespace app {

// Where the models come from.
inline constexpr const char* kModelPackage = "@mediapipe/hands@0.4.1675469240";

struct PublishedModel {
  const char* file;    // name in the model folder
  const char* sha256;  // lower-case hex
};

// The files the program loads, with their published sums (the README's Models table lists them
// with the other files of the package).
inline constexpr std::array<PublishedModel, 2> kPublishedModels = {{
    {gesture::model::kPalmModelFile,
     "2f25e740121983f68ffc05f99991d524dc0ea812134f6316a26125816941ee85"},
    {gesture::model::kLandmarkModelFile,
     "8c026882c9ec059ce0f8e75266bee5a9a23c341a40e0000df755374d3d1b9b68"},
}};
// Where each model is in kPublishedModels, and in what check_model_files returns for them.
inline constexpr size_t kPalmModel = 0;
inline constexpr size_t kLandmarkModel = 1;
static_assert(std::string_view(kPublishedModels[kPalmModel].file) ==
              gesture::model::kPalmModelFile);
static_assert(std::string_view(kPublishedModels[kLandmarkModel].file) ==
              gesture::model::kLandmarkModelFile);

// The sha256 of the bytes, in lower-case hex.
std::string sha256(std::span<const uint8_t> bytes);
// The sha256 of the file's bytes, in lower-case hex. Throws inference::ModelError naming the file
// when it cannot be read.
std::string file_sha256(const std::filesystem::path& file);

// Reads each of `models` in `dir` once (inference::read_model_file, within the cap on a model
// file's size) and checks the sum of the bytes read; returns those bytes, in the order of
// `models`, for the program to parse. Throws inference::ModelError for the first that is missing,
// unreadable or has another sum: "<full path>: sha256 <found>, expected <published> ...", ending
// with `restore_hint`, how to get the published file back.
std::vector<inference::ModelFile> check_model_files(
    const std::filesystem::path& dir, const std::string& restore_hint,
    std::span<const PublishedModel> models = kPublishedModels);

// The first of `candidates` that is a folder. Throws inference::ModelError naming every candidate
// when none is, and then `restore_hint`, how to get the models.
std::filesystem::path find_model_dir(const std::vector<std::filesystem::path>& candidates,
                                     const std::string& restore_hint);

// The folder holding the model files, found from the running executable wherever it was started:
// "models" beside it, then "../share/gesture_detector/models" (the installed layout), and, for a
// program in the build folder only, the project's models folder that the build was configured
// with. An installed copy never reads the build's folder.
std::filesystem::path default_model_dir();

// How to get the published model files back, for the running program: scripts/setup.sh for one in
// the build folder, reinstalling the package for an installed copy.
std::string model_restore_hint();

}  // namespace app
