#include "gamelink/target_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace gamelink {

namespace {

// Owns a file descriptor; closes it on scope exit unless close() already did.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, reporting the result: a failed close can mean the data never reached the file.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Removes the temporary file on scope exit unless the write reached its rename.
class TempFileGuard {
 public:
  TempFileGuard(int folder, const std::string& name) : folder_(folder), name_(name) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (armed_) {
      const int saved = errno;
      ::unlinkat(folder_, name_.c_str(), 0);
      errno = saved;
    }
  }
  void release() { armed_ = false; }

 private:
  int folder_;
  const std::string& name_;
  bool armed_ = true;
};

enum class Lock { kHeld, kBusy, kUnsupported };

// Takes the exclusive lock on the folder, trying again every millisecond until `wait` has passed.
// The lock keeps a second writer from replacing or renaming our temporary file mid-write; the
// system releases it when the descriptor closes, even when the process is killed. It is on the
// folder, so it adds no file to the user's home.
Lock lock_folder(int folder, const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  constexpr std::chrono::milliseconds kPoll{1};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A folder opened as a bare path, or one on a file system that cannot lock it (some network
    // file systems), still gets the write, unlocked.
    if (errno == EBADF || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
      return Lock::kUnsupported;
    }
    if (errno != EWOULDBLOCK) throw_errno("cannot lock " + dir.string());
    if (std::chrono::steady_clock::now() >= deadline) return Lock::kBusy;
    std::this_thread::sleep_for(kPoll);
  }
  return Lock::kHeld;
}

}  // namespace

std::string format_record(std::string_view power, bool active, double timestamp) {
  char number[64];
  // Fixed notation without a precision gives the shortest form that reads back as the same value.
  const auto [end, ec] =
      std::to_chars(number, number + sizeof number, timestamp, std::chars_format::fixed);
  if (ec != std::errc{})
    throw std::system_error(std::make_error_code(ec), "formatting the timestamp");
  std::string ts(number, end);
  if (ts.find('.') == std::string::npos) ts += ".0";

  std::string record = "{\"power\": \"";
  record += power;
  record += "\", \"active\": ";
  record += active ? "true" : "false";
  record += ", \"timestamp\": ";
  record += ts;
  record += "}";
  return record;
}

WriteOutcome replace_file(const std::filesystem::path& target, std::string_view content,
                          std::chrono::milliseconds lock_wait) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  const std::string temp_name = name + kTempSuffix;
  const std::string temp = target.string() + kTempSuffix;

  // Every step goes through the folder's descriptor, so all of them act on one folder.
  // A folder the user may write but not list opens as a bare path: no lock then, the rest works.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 && errno == EACCES) {
    folder.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (folder.get() < 0) throw_errno("cannot open " + dir.string());
  if (lock_folder(folder.get(), dir, lock_wait) == Lock::kBusy) return WriteOutcome::kFolderLocked;

  // Whatever stands at the temporary name goes, a symlink included (unlinking never follows it);
  // the file is then created afresh, and creation fails rather than follow anything placed there
  // since.
  if (::unlinkat(folder.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    throw_errno("cannot remove " + temp);
  }
  UniqueFd fd(::openat(folder.get(), temp_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_errno("cannot create " + temp);
  TempFileGuard created(folder.get(), temp_name);
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot write " + temp);
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.close() != 0) throw_errno("cannot close " + temp);
  if (::renameat(folder.get(), temp_name.c_str(), folder.get(), name.c_str()) != 0)
    throw_errno("cannot rename " + temp + " to " + target.string());
  created.release();
  return WriteOutcome::kWritten;
}

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  throw std::runtime_error("Cannot find the home directory: HOME is not set and user " +
                           std::to_string(::getuid()) + " has no entry in the account database");
}

}  // namespace gamelink
