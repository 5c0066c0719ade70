// The target file: the record byte for byte, the replace-in-one-step write seen from other
// processes (a reader, a second writer, one planting symlinks), and where the home directory comes
// from.
#include "gamelink/target_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "tests/test_files.h"

namespace {

using namespace test_support;
using gamelink::WriteOutcome;

// A write that must land: nothing holds the folder's lock for long in these tests.
void must_write(const fs::path& target, std::string_view content) {
  ASSERT_EQ(gamelink::replace_file(target, content), WriteOutcome::kWritten) << content;
}

TEST(Record, IsOneLineOfExactBytes) {
  struct Case {
    std::string power;
    bool active;
    double timestamp;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"freeze", true, 1765800000.123456,
       R"({"power": "freeze", "active": true, "timestamp": 1765800000.123456})"},
      {"none", false, 1765800000.0,
       R"({"power": "none", "active": false, "timestamp": 1765800000.0})"},
      {"boil", true, 0.1, R"({"power": "boil", "active": true, "timestamp": 0.1})"},
      {"move", true, 1765800000.5,
       R"({"power": "move", "active": true, "timestamp": 1765800000.5})"},
      // large values stay in plain notation, never with an exponent
      {"move", true, 1e17,
       R"({"power": "move", "active": true, "timestamp": 100000000000000000.0})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gamelink::format_record(c.power, c.active, c.timestamp), c.expected);
}

TEST(Record, TimestampReadsBackAsTheSameDouble) {
  for (double t : {1765800000.1234567, 1765812345.000001, 1.5e9 + 1.0 / 3.0}) {
    const std::string r = gamelink::format_record("none", false, t);
    const std::string number = r.substr(r.rfind(' ') + 1, r.size() - r.rfind(' ') - 2);
    double back = 0;
    std::from_chars(number.data(), number.data() + number.size(), back);
    EXPECT_EQ(back, t) << number;
  }
}

TEST(ReplaceFile, WritesTheContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "minecraft_gestures.json";
  must_write(target, "first");
  must_write(target, "2nd");
  EXPECT_EQ(read_file(target), "2nd");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  // A temporary file left from an earlier failed attempt is replaced.
  std::ofstream(target.string() + ".tmp") << "a much longer leftover from before";
  must_write(target, "third");
  EXPECT_EQ(read_file(target), "third");
}

TEST(ReplaceFile, AReaderInAnotherProcessOnlyEverSeesWholeRecords) {
  TempDir dir;
  const fs::path target = dir.path() / "minecraft_gestures.json";
  const fs::path stop = dir.path() / "stop";
  // Every record the writer will ever write; the reader accepts nothing else.
  const std::vector<std::string> powers = {"none", "boil", "freeze", "move"};
  std::vector<std::string> records = {gamelink::format_record("none", false, 1.0)};
  for (int i = 0; i < 5000; ++i) {
    const std::string& p = powers[static_cast<size_t>(i) % powers.size()];
    records.push_back(gamelink::format_record(p, p != "none", 1765800000.0 + i * 0.001));
  }
  const std::unordered_set<std::string> whole(records.begin(), records.end());
  must_write(target, records[0]);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The reader: polls the file until told to stop; exits with 1 on any partial or mixed record.
    long reads = 0;
    while (!fs::exists(stop)) {
      if (!whole.contains(read_file(target))) ::_exit(1);
      ++reads;
    }
    ::_exit(reads > 100 ? 0 : 2);
  }
  for (size_t i = 1; i < records.size(); ++i) must_write(target, records[i]);
  std::ofstream(stop) << "";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the reader saw a partial record; 2: it read too few times";
}

// Runs `body` in a child process; its exit status is the body's result.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another process keeps placing a symlink at the temporary name, pointing at someone else's file:
// that file is never written, each write either lands or fails on the name being taken, and the
// record lands once the other process stops.
TEST(ReplaceFile, NeverWritesThroughASymlinkAtTheTemporaryName) {
  TempDir dir;
  const fs::path target = dir.path() / "minecraft_gestures.json";
  const fs::path temp = target.string() + ".tmp";
  const fs::path victim = dir.path() / "victim";
  const fs::path stop = dir.path() / "stop";
  const std::string precious = "someone else's file";
  std::ofstream(victim) << precious;
  fs::create_symlink(victim, temp);

  const pid_t planter = spawn([&] {
    while (!fs::exists(stop)) ::symlink(victim.c_str(), temp.c_str());
    return 0;
  });
  ASSERT_GT(planter, 0);
  int landed = 0;
  for (int i = 0; i < 2000; ++i) {
    try {
      if (gamelink::replace_file(target, "record " + std::to_string(i)) == WriteOutcome::kWritten) {
        ++landed;
      }
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EEXIST) << e.what();
    }
  }
  std::ofstream(stop) << "";
  EXPECT_EQ(exit_status(planter), 0);
  EXPECT_GT(landed, 0);
  EXPECT_EQ(read_file(victim), precious);

  // A symlink left there is removed, not followed.
  if (!fs::is_symlink(temp)) fs::create_symlink(victim, temp);
  must_write(target, "last");
  EXPECT_EQ(read_file(target), "last");
  EXPECT_EQ(read_file(victim), precious);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// Two programs writing at once, and a reader: every write succeeds and every read is one whole
// record of either writer.
TEST(ReplaceFile, TwoWriterProcessesNeverTearTheRecordForAReader) {
  TempDir dir;
  const fs::path target = dir.path() / "minecraft_gestures.json";
  const fs::path stop = dir.path() / "stop";
  constexpr int kWrites = 2000;
  const auto record = [](int writer, int i) {
    return gamelink::format_record(i % 2 == 0 ? "boil" : "freeze", true,
                                   1765800000.0 + writer * 100.0 + i * 0.001);
  };
  std::unordered_set<std::string> whole = {gamelink::format_record("none", false, 1.0)};
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kWrites; ++i) whole.insert(record(w, i));
  must_write(target, gamelink::format_record("none", false, 1.0));

  int counts[2];  // the reader's reads and bad reads, through a pipe
  ASSERT_EQ(::pipe(counts), 0);
  const pid_t reader = spawn([&] {
    long reads[2] = {0, 0};
    while (!fs::exists(stop)) {
      ++reads[0];
      if (!whole.contains(read_file(target))) ++reads[1];
    }
    return ::write(counts[1], reads, sizeof reads) == sizeof reads ? 0 : 1;
  });
  std::vector<pid_t> writers;
  writers.reserve(2);
  for (int w = 0; w < 2; ++w) {
    writers.push_back(spawn([&] {
      int failed = 0;
      for (int i = 0; i < kWrites; ++i) {
        try {
          // The other writer holds the lock for well under a millisecond; the long wait keeps a
          // busy machine from turning a slow turn into a skipped write.
          if (gamelink::replace_file(target, record(w, i), std::chrono::seconds(60)) !=
              WriteOutcome::kWritten) {
            ++failed;
          }
        } catch (const std::system_error&) {
          ++failed;
        }
      }
      return std::min(failed, 255);
    }));
  }
  for (const pid_t w : writers) EXPECT_EQ(exit_status(w), 0) << "failed writes in one writer";
  std::ofstream(stop) << "";
  EXPECT_EQ(exit_status(reader), 0);
  long reads[2] = {0, 0};
  ASSERT_EQ(::read(counts[0], reads, sizeof reads), static_cast<ssize_t>(sizeof reads));
  ::close(counts[0]);
  ::close(counts[1]);
  EXPECT_EQ(reads[1], 0) << "empty or partial reads out of " << reads[0];
  EXPECT_GT(reads[0], 100);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

// A folder lock on the home folder held by another program: the write gives up after the wait,
// having touched nothing, and lands once the lock is free.
TEST(ReplaceFile, GivesUpOnAFolderLockedPastTheWaitAndWritesOnceItIsFree) {
  TempDir dir;
  const fs::path target = dir.path() / "minecraft_gestures.json";
  const fs::path temp = target.string() + ".tmp";
  must_write(target, "before");
  // A lock of its own open file: it holds off this process's writer as another program's would.
  const int holder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(5)}) {
    EXPECT_EQ(gamelink::replace_file(target, "during", wait), WriteOutcome::kFolderLocked);
  }
  EXPECT_EQ(read_file(target), "before");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  ::close(holder);
  must_write(target, "after");
  EXPECT_EQ(read_file(target), "after");
}

// A write that fails once its temporary file exists removes that file and leaves the record that
// was there.
TEST(ReplaceFile, AFailedWriteRemovesItsTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& target)> prepare;  // in the child, before the write
    int expected_errno;
  };
  const std::vector<Case> cases = {
      {"rename refused: the target is a folder",
       [](const fs::path& target) { fs::create_directory(target); }, EISDIR},
      // The file size limit fails the write as a full disk does.
      {"write fails: file size limit",
       [](const fs::path& target) {
         std::ofstream(target) << "before";
         ::signal(SIGXFSZ, SIG_IGN);
         const rlimit one_byte{1, 1};
         ::setrlimit(RLIMIT_FSIZE, &one_byte);
       },
       EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "minecraft_gestures.json";
    // In a child process: the limit stays there.
    const pid_t child = spawn([&] {
      c.prepare(target);
      try {
        (void)gamelink::replace_file(target, "a record longer than one byte");
      } catch (const std::system_error& e) {
        return e.code().value() == c.expected_errno ? 0 : 1;
      }
      return 2;
    });
    EXPECT_EQ(exit_status(child), 0) << "1: another error; 2: no error";
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), "before");
    }
  }
}

class HomeDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeDirectory, ComesFromHomeElseTheAccountDatabase) {
  ::setenv("HOME", "/home/player", 1);
  EXPECT_EQ(gamelink::home_directory(), fs::path("/home/player"));
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  for (const bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    EXPECT_EQ(gamelink::home_directory(), fs::path(entry->pw_dir));
  }
}

}  // namespace
