// Starting a built program as a child process, as a player starts it from a terminal: its own
// arguments, environment, standard input and working folder, its output captured in files. A
// gesture_detector always runs with the fakecam shim preloaded, so that whether a camera opens
// does not depend on the machine: with FAKECAM unset there is no camera.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_files.h"

namespace test_support {

// How to start a program.
struct Launch {
  std::vector<std::string> args = {};
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};  // nullopt: unset
  std::optional<std::string> input = std::nullopt;  // standard input; closed when there is none
  fs::path cwd = "/";
};

// This process's environment with HOME set to `home`, the fakecam shim preloaded, FAKECAM and
// FAKECAM_INDEX unset, and then `launch.env` applied, as NAME=VALUE strings.
inline std::vector<std::string> child_environment(const fs::path& home, const Launch& launch) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
      {"HOME", home.string()},
      {"LD_PRELOAD", GD_FAKECAM_LIB},
      {"FAKECAM", std::nullopt},
      {"FAKECAM_INDEX", std::nullopt}};
  // The sanitizers' runtime wants to be loaded first; the preloaded shim comes before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  changes.emplace_back("ASAN_OPTIONS",
                       std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
  changes.insert(changes.end(), launch.env.begin(), launch.env.end());

  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& change : changes) {
    const std::string& name = change.first;
    std::erase_if(vars, [&name](const auto& v) { return v.first == name; });
    if (change.second) vars.emplace_back(name, *change.second);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// A running program, killed and reaped at scope exit if it has not ended by then.
class ChildProcess {
 public:
  // Starts `program` with `launch` and HOME at `home`; throws std::system_error when it cannot.
  ChildProcess(const fs::path& program, const fs::path& home, const Launch& launch) {
    std::vector<std::string> args = {program.string()};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    const std::vector<std::string> env = child_environment(home, launch);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> owner(
        &actions, &posix_spawn_file_actions_destroy);
    const std::string in = (files_.path() / "in").string();
    if (launch.input) {
      std::ofstream(in, std::ios::binary) << *launch.input;
      posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_addclose(&actions, 0);
    }
    const std::string out = out_path().string();
    const std::string err = err_path().string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());

    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, pointers(args).data(),
                                  pointers(env).data());
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits at most `limit` for the program to end: its exit status, -1 when it did not exit
  // normally (a crash or an abort), or nothing when it is still running.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      if (reap(WNOHANG) < 0 || std::chrono::steady_clock::now() >= deadline) break;
      if (!status_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  // Waits for the program to end, however long that takes (a time limit would make a slow
  // machine's verdict differ from a fast one's): its exit status, -1 when it did not exit normally.
  int wait() {
    while (!status_) {
      if (reap(0) < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "waitpid");
      }
    }
    return *status_;
  }

  std::string out() const { return read_file(out_path()); }
  std::string err() const { return read_file(err_path()); }

 private:
  fs::path out_path() const { return files_.path() / "out"; }
  fs::path err_path() const { return files_.path() / "err"; }

  // One waitpid with `options`, which records the exit status (-1 when the program did not exit
  // normally) once it has ended; waitpid's result.
  pid_t reap(int options) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, options);
    if (done == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return done;
  }

  // The argv-style array of `strings`, ending in a null pointer; valid while `strings` lives.
  static std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
  }

  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Outcome {
  int status = -1;  // -1 when the process did not exit normally (a crash or an abort)
  std::string out, err;
};

// Runs `program` to its end.
inline Outcome run_binary(const fs::path& program, const fs::path& home, const Launch& launch) {
  ChildProcess child(program, home, launch);
  const int status = child.wait();
  return {status, child.out(), child.err()};
}

}  // namespace test_support
