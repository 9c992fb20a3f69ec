/*
 * Takes a non-blocking exclusive flock on an open session file, then checks that the file is still
 * the one its path names, so a lock on an unlinked or replaced file is not trusted. The optional
 * before_lock_file_lock hook runs first with the path.
 */
#include "glasshand_util/lock_file.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace glasshand_util {

std::function<void(const std::filesystem::path&)> before_lock_file_lock;

namespace {

bool still_at_path(int fd, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    // lstat makes a link at the path count as a different file, and a zero link count means the
    // opened file was unlinked.
    return opened.st_nlink > 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

LockState lock_session_file(int fd, const std::filesystem::path& path) {
    if (before_lock_file_lock) before_lock_file_lock(path);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // EWOULDBLOCK means another descriptor holds the lock, which is reported as held rather than
    // failed.
    if (rc != 0 && errno != EWOULDBLOCK) return LockState::failed;
    if (!still_at_path(fd, path)) {
        if (rc == 0) ::flock(fd, LOCK_UN);
        return LockState::replaced;
    }
    return rc == 0 ? LockState::locked : LockState::held;
}

}  // namespace glasshand_util
