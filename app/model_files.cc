/*
 * Finds the folder of model files and loads them only when their digests match the published ones.
 * default_model_dir builds candidate folders from the executable's own path and find_model_dir
 * takes the first that exists; check_model_files then reads each file into memory and compares the
 * sha256 of those bytes. Whether the program runs from its build folder decides both the extra
 * candidate and the wording of the restore hint. Failures surface as inference::ModelError.
 */
#include "app/model_files.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "inference/tflite_model.h"

#ifndef GD_MODEL_DIR
#define GD_MODEL_DIR "models"
#endif
#ifndef GD_BUILD_DIR
#define GD_BUILD_DIR ""
#endif

namespace app {

namespace {

// The running executable, or an empty path when the system does not say.
std::filesystem::path executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

// Whether the running executable lies in the build folder it was built in.
bool in_build_folder() {
  const std::filesystem::path exe = executable();
  if (exe.empty() || std::string_view(GD_BUILD_DIR).empty()) return false;
  std::error_code ec;
  // The path in /proc/self/exe already has its symbolic links resolved, so the build folder is
  // resolved too; otherwise a build reached through a link would not match.
  const std::filesystem::path build = std::filesystem::weakly_canonical(GD_BUILD_DIR, ec);
  if (ec) return false;
  // The comparison goes by whole path components. With build folder /w/build, /w/build/app/prog
  // gives app/prog and is inside, while /w/build2/prog gives ../build2/prog and is not.
  const std::filesystem::path inside = exe.lexically_relative(build);
  return !inside.empty() && *inside.begin() != "..";
}

// A sha256 digest fed piece by piece; `what` names what is digested in errors.
class Sha256 {
 public:
  // The context is a fully built member before the check below, so it is freed even when the
  // constructor throws.
  explicit Sha256(const std::string& what) : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw inference::ModelError(what + ": cannot start a sha256 digest");
    }
  }
  void update(const void* data, size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  // Finishes the digest, so call it once, after the last update.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first: byte 0x2f becomes "2f". The 32 bytes give 64 lower-case characters, the
      // form in which check_model_files compares sums as plain text.
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xF];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace

std::string sha256(std::span<const uint8_t> bytes) {
  Sha256 digest("the model bytes");
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

std::string file_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw inference::ModelError(
        file.string() + ": cannot open for reading: " + std::generic_category().message(errno));
  }
  Sha256 digest(file.string());
  std::vector<char> chunk(1 << 16);
  // The final short read sets the stream's fail state but still delivers bytes, so gcount decides
  // what is digested. A file of 100000 bytes gives 65536, then 34464, and the loop ends.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.gcount() > 0) digest.update(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets failbit, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) throw inference::ModelError(file.string() + ": read error");
  return digest.hex();
}

std::vector<inference::ModelFile> check_model_files(const std::filesystem::path& dir,
                                                    const std::string& restore_hint,
                                                    std::span<const PublishedModel> models) {
  std::vector<inference::ModelFile> checked;
  for (const PublishedModel& model : models) {
    const std::filesystem::path file = dir / model.file;
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined does not throw a filesystem
    // error but is reported like a missing file.
    if (!std::filesystem::is_regular_file(file, ec)) {
      throw inference::ModelError(file.string() + ": model file not found; " + restore_hint);
    }
    inference::ModelFile read = inference::read_model_file(file);
    const std::string found = sha256(read.bytes);
    if (found != model.sha256) {
      std::string message = file.string();
      message += ": sha256 " + found + ", expected " + model.sha256;
      message += " (the published " + std::string(model.file) + " of " + kModelPackage + ")";
      message += ": the file is damaged or another one; " + restore_hint;
      throw inference::ModelError(message);
    }
    // Appended in the order of `models`, which is what makes kPalmModel and kLandmarkModel valid
    // indexes into the result.
    checked.push_back(std::move(read));
  }
  return checked;
}

std::filesystem::path find_model_dir(const std::vector<std::filesystem::path>& candidates,
                                     const std::string& restore_hint) {
  std::string tried;
  for (const std::filesystem::path& dir : candidates) {
    std::error_code ec;
    // Only the folder's existence is tested: one without the model files in it still wins over
    // later candidates.
    if (std::filesystem::is_directory(dir, ec)) return dir;
    tried += (tried.empty() ? "" : ", ") + dir.string();
  }
  throw inference::ModelError("no model folder: tried " + tried + "; " + restore_hint);
}

std::filesystem::path default_model_dir() {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path exe = executable();
  if (!exe.empty()) {
    candidates.push_back(exe.parent_path() / "models");
    // For /usr/bin/prog the two candidates are /usr/bin/models and
    // /usr/share/gesture_detector/models.
    candidates.push_back(exe.parent_path().parent_path() / "share/gesture_detector/models");
  }
  // Added last, so a models folder found relative to the executable takes precedence even in a
  // build.
  if (in_build_folder()) candidates.emplace_back(GD_MODEL_DIR);
  return find_model_dir(candidates, model_restore_hint());
}

std::string model_restore_hint() {
  if (in_build_folder()) {
    return "scripts/setup.sh in the repository fetches the published model files";
  }
  // apt reinstalls a package installed from a file only from that file: asked for the name alone,
  // it says the package cannot be downloaded, ends with status 0 and repairs nothing.
  return "reinstall the package to restore the published model files: with the package file it "
         "was installed from, sudo apt install --reinstall ./" GD_DEB_FILE
         " in that file's folder; from a repository (apt-cache policy gesture-detector lists "
         "one), sudo apt install --reinstall gesture-detector (a copy installed from a build: "
         "cmake --install again)";
}

}  // namespace app
