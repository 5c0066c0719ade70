// The target file: the record byte for byte, the replace-in-one-step write seen from another
// process, and where the home directory comes from.
#include "gamelink/target_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <unordered_set>

#include "tests/test_support.h"

namespace {

using namespace test_support;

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
  gamelink::replace_file(target, "first");
  gamelink::replace_file(target, "2nd");
  EXPECT_EQ(read_file(target), "2nd");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  // A temporary file left from an earlier failed attempt is emptied and overwritten.
  std::ofstream(target.string() + ".tmp") << "a much longer leftover from before";
  gamelink::replace_file(target, "third");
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
  gamelink::replace_file(target, records[0]);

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
  for (size_t i = 1; i < records.size(); ++i) gamelink::replace_file(target, records[i]);
  std::ofstream(stop) << "";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the reader saw a partial record; 2: it read too few times";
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
