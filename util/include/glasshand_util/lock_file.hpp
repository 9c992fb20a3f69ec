// The exclusive lock on a session's lock file. A client that cleans up a stale session removes the
// lock file with its directory; a process that opened the file just before and locks it just after
// holds a lock on an unlinked file, which guards nothing. Every lock is therefore checked against
// the path once it is taken, and a file that is no longer there is opened afresh.
#pragma once

#include <filesystem>
#include <functional>

namespace glasshand_util {

enum class LockState {
    locked,    // the descriptor holds the lock and is still the file at the path
    held,      // another process holds the lock of the file at the path
    replaced,  // the path no longer names the opened file (no lock kept): open the path again
    failed,    // flock failed for another reason; errno tells
};

// Tries the exclusive lock on `fd`, the file just opened at `path`, without waiting. The file is
// still the one at `path` when `lstat(path)` gives the device and inode of `fstat(fd)` and the file
// is still linked.
LockState lock_session_file(int fd, const std::filesystem::path& path);

// How many times a lock file that keeps being replaced is opened again before giving up.
inline constexpr int kLockFileAttempts = 100;

// For tests: when set, called with the path between the open of a lock file and its lock.
extern std::function<void(const std::filesystem::path&)> before_lock_file_lock;

}  // namespace glasshand_util
