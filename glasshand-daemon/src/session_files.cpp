/*
 * Manages one daemon's session directory: creating it under the base directory with owner and mode
 * checks, an exclusive lock held for the daemon's life, and the pid, end-marker and socket files
 * inside it. File operations go through the directory descriptor with no-follow flags. At the end
 * a file is removed only while it still belongs to this daemon. The socket is matched by the
 * device and inode that remember_socket recorded, the pid file and end marker by their content
 * against this process's pid line, and the directory by its recorded identity.
 */
#include "session_files.hpp"

#include "glasshand_daemon/paths.hpp"
#include "glasshand_util/lock_file.hpp"
#include "glasshand_util/replace_file.hpp"
#include "glasshand_util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace glasshand_daemon {

using glasshand_protocol::err;
using glasshand_protocol::Result;

namespace {

std::string sys_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// Reads a small file relative to `dirfd` without following a symbolic link.
bool read_small_file(int dirfd, const char* name, std::string& out) {
    // A file longer than the buffer yields only its first 64 bytes, which then never equals a pid
    // line.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return false;
    out.assign(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

SessionFiles::SessionFiles(std::string name, std::filesystem::path dir, int dirfd, dev_t dev, ino_t ino)
    : name_(std::move(name)),
      dir_(std::move(dir)),
      dirfd_(dirfd),
      dir_dev_(dev),
      dir_ino_(ino),
      pid_line_(std::to_string(::getpid()) + "\n") {}

// The descriptors are swapped for -1, so the moved-from object's destructor closes nothing.
SessionFiles::SessionFiles(SessionFiles&& o) noexcept
    : name_(std::move(o.name_)),
      dir_(std::move(o.dir_)),
      dirfd_(std::exchange(o.dirfd_, -1)),
      dir_dev_(o.dir_dev_),
      dir_ino_(o.dir_ino_),
      have_socket_(o.have_socket_),
      sock_dev_(o.sock_dev_),
      sock_ino_(o.sock_ino_),
      pid_line_(std::move(o.pid_line_)),
      lockfd_(std::exchange(o.lockfd_, -1)) {}

// Closing the lock descriptor ends this daemon's hold on the session.
SessionFiles::~SessionFiles() {
    if (dirfd_ >= 0) ::close(dirfd_);
    if (lockfd_ >= 0) ::close(lockfd_);
}

namespace {

// What one attempt at the session directory and its lock gave: the directory and the locked lock
// file, an error, or neither when the directory or its lock file was removed or replaced meanwhile
// (a client cleaning up a stale session) and the attempt is to be made again.
struct LockedDir {
    glasshand_util::UniqueFd dir;
    glasshand_util::UniqueFd lock;
    struct stat st {};
    std::optional<std::string> error;
};

// Records the error `what` + `dir` with the current errno (taken before anything can change it).
void set_sys_error(LockedDir& out, const char* what, const std::string& dir) {
    const int e = errno;
    out.error = sys_error(what + dir, e);
}

LockedDir lock_session_dir(int basefd, const std::string& session_name) {
    LockedDir out;
    const std::string dir = get_session_dir(session_name).string();
    // EEXIST is accepted because the existing entry is checked below: it must be a directory, not
    // a link, and must be ours.
    if (::mkdirat(basefd, session_name.c_str(), 0700) != 0 && errno != EEXIST) {
        set_sys_error(out, "Failed to create session directory ", dir);
        return out;
    }
    out.dir.reset(::openat(basefd, session_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.dir.valid()) {
        // ENOENT means the directory vanished after mkdirat; returning with neither an error nor a
        // lock makes create try again.
        if (errno == ENOENT) return out;
        if (errno == ELOOP || errno == ENOTDIR)
            out.error = "Session directory " + dir + " is not a directory (symbolic links are refused)";
        else
            set_sys_error(out, "Failed to open session directory ", dir);
        return out;
    }
    if (::fstat(out.dir.get(), &out.st) != 0) {
        set_sys_error(out, "Failed to inspect session directory ", dir);
        return out;
    }
    if (out.st.st_uid != ::geteuid()) {
        out.error = "Session directory " + dir + " is owned by another user; refusing to use it";
        return out;
    }
    // Our own directory with other permission bits is tightened to 0700 rather than refused.
    if ((out.st.st_mode & 07777) != 0700 && ::fchmod(out.dir.get(), 0700) != 0) {
        set_sys_error(out, "Failed to restrict session directory ", dir);
        return out;
    }
    // One daemon per session: the lock is held for the daemon's whole life (the descriptor stays
    // open) and released by the kernel however the process ends.
    out.lock.reset(::openat(out.dir.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.lock.valid()) {
        // ENOENT here means the directory was removed after it was opened: there is no error, so
        // the caller retries.
        if (errno != ENOENT) set_sys_error(out, "Failed to open the lock file in ", dir);
        return out;
    }
    const std::string lock_path = get_lock_path(session_name).string();
    switch (glasshand_util::lock_session_file(out.lock.get(), lock_path)) {
        case glasshand_util::LockState::locked: break;
        // The lock file was swapped while it was being locked; dropping the descriptor without an
        // error asks for another attempt.
        case glasshand_util::LockState::replaced: out.lock.reset(); break;
        case glasshand_util::LockState::held:
            out.error = "Another daemon is already running for session '" + session_name + "'";
            break;
        case glasshand_util::LockState::failed: set_sys_error(out, "Failed to lock ", lock_path); break;
    }
    return out;
}

}  // namespace

Result<SessionFiles> SessionFiles::create(const std::string& session_name) {
    if (auto problem = check_session_name(session_name)) return err(*problem);
    const std::string base = get_base_dir().string();
    // A missing base directory is created with 0700; check_base_dir then vets whatever is there.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return err(sys_error("Failed to create " + base, errno));
    if (auto problem = check_base_dir()) return err(*problem);
    const glasshand_util::UniqueFd basefd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!basefd.valid()) return err(sys_error("Failed to open " + base, errno));
    // kLockFileAttempts bounds the loop, so a client that keeps removing the directory makes
    // create fail instead of looping without end.
    for (int attempt = 0; attempt < glasshand_util::kLockFileAttempts; ++attempt) {
        LockedDir locked = lock_session_dir(basefd.get(), session_name);
        if (locked.error) return err(*locked.error);
        if (!locked.lock.valid()) continue;
        // A daemon that was killed while it ended left its marker: this daemon is not ending.
        ::unlinkat(locked.dir.get(), "ending", 0);
        // The directory's device and inode are kept so that remove_own_directory can tell whether
        // the path still names this directory.
        SessionFiles files(session_name, get_session_dir(session_name), locked.dir.release(), locked.st.st_dev,
                           locked.st.st_ino);
        files.lockfd_ = locked.lock.release();
        return files;
    }
    return err("The session directory " + get_session_dir(session_name).string() +
               " kept being removed while this daemon took it; try again");
}

Result<void> SessionFiles::write_pid_file() { return write_own_file("pid", "pid file"); }

Result<void> SessionFiles::write_ending_marker() { return write_own_file("ending", "end marker"); }

Result<void> SessionFiles::write_own_file(const char* name, const std::string& what) {
    // The content is this process's pid line, which lets the remove functions check whose file it
    // is.
    auto written = glasshand_util::replace_file(dirfd_, name, pid_line_, 0644, glasshand_util::Sync::none);
    if (!written) return err("Failed to write " + what + ": " + written.error());
    return glasshand_protocol::ok();
}

Result<void> SessionFiles::remove_stale_socket() {
    if (::unlinkat(dirfd_, "socket", 0) != 0 && errno != ENOENT)
        return err(sys_error("IO error: cannot remove " + socket_path(), errno));
    return glasshand_protocol::ok();
}

void SessionFiles::remember_socket() {
    struct stat st {};
    // If stat fails, have_socket_ stays false and remove_own_socket does nothing.
    if (::fstatat(dirfd_, "socket", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        have_socket_ = true;
        sock_dev_ = st.st_dev;
        sock_ino_ = st.st_ino;
    }
}

void SessionFiles::remove_own_socket() {
    struct stat st {};
    if (!have_socket_ || ::fstatat(dirfd_, "socket", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A socket with another identity belongs to a successor daemon and is left in place.
    if (st.st_dev == sock_dev_ && st.st_ino == sock_ino_) ::unlinkat(dirfd_, "socket", 0);
}

void SessionFiles::remove_own_pid_file() {
    std::string content;
    // The file is removed only while it holds this process's line, for example "1234\n"; a
    // successor's pid file stays.
    if (read_small_file(dirfd_, "pid", content) && content == pid_line_) ::unlinkat(dirfd_, "pid", 0);
}

void SessionFiles::remove_own_directory() {
    // Where the directory stays, the marker of this daemon's end goes.
    std::string marker;
    if (read_small_file(dirfd_, "ending", marker) && marker == pid_line_) ::unlinkat(dirfd_, "ending", 0);
    // If the name check or the base-directory check fails, the directory is left in place.
    if (check_session_name(name_) || check_base_dir()) return;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link put at the path stops the removal.
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_dev != dir_dev_ || st.st_ino != dir_ino_) return;  // replaced by a successor
    std::string content;
    // A missing or unreadable pid file does not stop the removal; only a pid file with other
    // content does.
    if (read_small_file(dirfd_, "pid", content) && content != pid_line_) return;  // another daemon lives here
    std::error_code ec;
    // Errors are collected in `ec` and dropped, so a partial removal ends quietly.
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace glasshand_daemon
