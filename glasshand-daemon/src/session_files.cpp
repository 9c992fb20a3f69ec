#include "session_files.hpp"

#include "glasshand_daemon/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace glasshand_daemon {

using glasshand_protocol::err;
using glasshand_protocol::Result;

namespace {

std::string sys_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// Reads a small file relative to `dirfd` without following a symbolic link.
bool read_small_file(int dirfd, const char* name, std::string& out) {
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

SessionFiles::~SessionFiles() {
    if (dirfd_ >= 0) ::close(dirfd_);
    if (lockfd_ >= 0) ::close(lockfd_);
}

Result<SessionFiles> SessionFiles::create(const std::string& session_name) {
    if (auto problem = check_session_name(session_name)) return err(*problem);
    const std::string base = get_base_dir().string();
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return err(sys_error("Failed to create " + base, errno));
    if (auto problem = check_base_dir()) return err(*problem);
    const int basefd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (basefd < 0) return err(sys_error("Failed to open " + base, errno));
    const std::string dir = get_session_dir(session_name).string();
    if (::mkdirat(basefd, session_name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int e = errno;
        ::close(basefd);
        return err(sys_error("Failed to create session directory " + dir, e));
    }
    const int dirfd = ::openat(basefd, session_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int open_errno = errno;
    ::close(basefd);
    if (dirfd < 0) {
        if (open_errno == ELOOP || open_errno == ENOTDIR)
            return err("Session directory " + dir + " is not a directory (symbolic links are refused)");
        return err(sys_error("Failed to open session directory " + dir, open_errno));
    }
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) {
        const int e = errno;
        ::close(dirfd);
        return err(sys_error("Failed to inspect session directory " + dir, e));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(dirfd);
        return err("Session directory " + dir + " is owned by another user; refusing to use it");
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dirfd, 0700) != 0) {
        const int e = errno;
        ::close(dirfd);
        return err(sys_error("Failed to restrict session directory " + dir, e));
    }
    // One daemon per session: the lock is held for the daemon's whole life (the descriptor stays
    // open) and released by the kernel however the process ends.
    const int lockfd = ::openat(dirfd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockfd < 0) {
        const int e = errno;
        ::close(dirfd);
        return err(sys_error("Failed to open the lock file in " + dir, e));
    }
    if (::flock(lockfd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(lockfd);
        ::close(dirfd);
        if (e == EWOULDBLOCK) return err("Another daemon is already running for session '" + session_name + "'");
        return err(sys_error("Failed to lock " + dir + "/lock", e));
    }
    SessionFiles files(session_name, dir, dirfd, st.st_dev, st.st_ino);
    files.lockfd_ = lockfd;
    return files;
}

Result<void> SessionFiles::write_pid_file() {
    std::random_device rd;
    const std::string tmp = ".pid." + std::to_string(::getpid()) + "." + std::to_string(rd());
    const int fd = ::openat(dirfd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return err(sys_error("Failed to create pid file in " + dir_.string(), errno));
    std::size_t written = 0;
    while (written < pid_line_.size()) {
        const ssize_t n = ::write(fd, pid_line_.data() + written, pid_line_.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            ::unlinkat(dirfd_, tmp.c_str(), 0);
            return err(sys_error("Failed to write pid file", e));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlinkat(dirfd_, tmp.c_str(), 0);
        return err(sys_error("Failed to write pid file", e));
    }
    if (::renameat(dirfd_, tmp.c_str(), dirfd_, "pid") != 0) {
        const int e = errno;
        ::unlinkat(dirfd_, tmp.c_str(), 0);
        return err(sys_error("Failed to write pid file", e));
    }
    return glasshand_protocol::ok();
}

Result<void> SessionFiles::remove_stale_socket() {
    if (::unlinkat(dirfd_, "socket", 0) != 0 && errno != ENOENT)
        return err(sys_error("IO error: cannot remove " + socket_path(), errno));
    return glasshand_protocol::ok();
}

void SessionFiles::remember_socket() {
    struct stat st {};
    if (::fstatat(dirfd_, "socket", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        have_socket_ = true;
        sock_dev_ = st.st_dev;
        sock_ino_ = st.st_ino;
    }
}

void SessionFiles::remove_own_socket() {
    struct stat st {};
    if (!have_socket_ || ::fstatat(dirfd_, "socket", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (st.st_dev == sock_dev_ && st.st_ino == sock_ino_) ::unlinkat(dirfd_, "socket", 0);
}

void SessionFiles::remove_own_pid_file() {
    std::string content;
    if (read_small_file(dirfd_, "pid", content) && content == pid_line_) ::unlinkat(dirfd_, "pid", 0);
}

void SessionFiles::remove_own_directory() {
    if (check_session_name(name_) || check_base_dir()) return;
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_dev != dir_dev_ || st.st_ino != dir_ino_) return;  // replaced by a successor
    std::string content;
    if (read_small_file(dirfd_, "pid", content) && content != pid_line_) return;  // another daemon lives here
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace glasshand_daemon
