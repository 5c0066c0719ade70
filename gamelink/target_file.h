// The target file the game reads: one JSON record, replaced in one step on every change.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace gamelink {

inline constexpr const char* kTargetFileName = "minecraft_gestures.json";
inline constexpr const char* kTempSuffix = ".tmp";

// {"power": "<power>", "active": true|false, "timestamp": <seconds>} with no line break. The
// timestamp is the shortest decimal that reads back as the same double, in plain notation, always
// with a decimal point.
std::string format_record(std::string_view power, bool active, double timestamp);

// How long a write waits for the lock on the target's folder while another process holds it. A
// writer of this program holds it for well under a millisecond (bench/target_file_bench); a longer
// hold is some other program's, and the frame loop does not wait for it.
inline constexpr std::chrono::milliseconds kLockWait{20};

enum class WriteOutcome {
  kWritten,
  kFolderLocked,  // another process held the folder's lock past the wait; nothing was written
};

// Writes `content` to `target` + ".tmp" and renames it over `target`, so a reader sees the old
// record or the new one, never part of one. Whatever stands at the temporary name, a symlink
// included, is removed and the file created afresh, so nothing placed there is ever written
// through. An exclusive lock on the target's folder, held from the removal to the rename, keeps two
// writers (two running programs) from spoiling each other's temporary file; the write waits at
// most `lock_wait` for it. Throws std::system_error whose message names the file and the system's
// description of the failure; a failed write removes its temporary file.
[[nodiscard]] WriteOutcome replace_file(const std::filesystem::path& target,
                                        std::string_view content,
                                        std::chrono::milliseconds lock_wait = kLockWait);

// The current user's home directory: $HOME when set and not empty, else the account database's
// entry. Throws std::runtime_error when neither gives one.
std::filesystem::path home_directory();

}  // namespace gamelink
