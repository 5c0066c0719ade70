// How long a target file write takes, and so how long the frame loop can wait on the folder's
// lock: a write alone, a write while a second writer (another running copy of the program) writes
// once a frame or nonstop, and a write while some other program holds the lock.
//
//   target_file_bench   (in a scratch folder under $TMPDIR, else /tmp: TMPDIR=$HOME for the home's
//                        file system)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gamelink/target_file.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWrites = 2000;

struct Times {
  std::vector<double> ms;
  int locked = 0;  // writes that gave up on the lock
};

// `count` writes of a record, each timed.
Times time_writes(const fs::path& target, int count) {
  Times t;
  for (int i = 0; i < count; ++i) {
    const std::string record = gamelink::format_record("freeze", true, 1765800000.0 + i * 0.001);
    const auto start = Clock::now();
    const gamelink::WriteOutcome outcome = gamelink::replace_file(target, record);
    t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    t.locked += outcome == gamelink::WriteOutcome::kFolderLocked ? 1 : 0;
  }
  return t;
}

void print(const char* what, Times t) {
  std::sort(t.ms.begin(), t.ms.end());
  const auto at = [&](double q) {
    return t.ms[static_cast<size_t>(q * static_cast<double>(t.ms.size() - 1))];
  };
  std::printf("%-44s median %.3f ms  p99 %.3f ms  max %.3f ms  (%zu writes, %d gave up)\n", what,
              at(0.5), at(0.99), t.ms.back(), t.ms.size(), t.locked);
}

// Runs `body` in a child process until the returned function is called, which stops and reaps it.
std::function<void()> in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return [pid] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  };
}

}  // namespace

int main() {
  try {
    const support::ScratchDir scratch("target-bench");
    const fs::path& dir = scratch.path();
    const fs::path target = dir / gamelink::kTargetFileName;
    std::printf("target file writes in %s, lock wait %lld ms\n", dir.c_str(),
                static_cast<long long>(gamelink::kLockWait.count()));

    print("alone", time_writes(target, kWrites));

    // Another copy of the program writes at most once a frame; a writer in a tight loop shows
    // what a pathological one does.
    for (const auto& [what, pause_us] : {std::pair{"while a second copy writes every frame", 33000},
                                         std::pair{"while a second writer writes nonstop", 0}}) {
      const auto stop_writer = in_child([&target, pause = pause_us] {
        for (;;) {
          (void)gamelink::replace_file(target, "the other copy's record");
          if (pause > 0) ::usleep(pause);
        }
      });
      print(what, time_writes(target, kWrites));
      stop_writer();
    }

    const auto stop_holder = in_child([&] {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      ::flock(fd, LOCK_EX);
      ::pause();
    });
    ::usleep(100000);  // the holder takes the lock
    print("while another program holds the lock", time_writes(target, 50));
    stop_holder();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "target_file_bench: %s\n", e.what());
    return 1;
  }
}
