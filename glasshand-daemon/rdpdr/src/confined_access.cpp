/*
 * Opens files and directories under a drive root so that path resolution cannot leave it. A caller
 * first gets an O_PATH descriptor from open_drive_root, then passes it with a relative path to
 * open_beneath, which uses Linux openat2 with RESOLVE_BENEATH. The parent opener and the
 * directory-chain builder are built on that same call. The file also turns server paths into local
 * and relative forms, takes final names, tests whether a path names the root, and reads disk
 * figures through statvfs. The openers report failure as a negative errno value and leave errno
 * alone.
 */
#include "glasshand_daemon/rdpdr/confined_access.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace glasshand_daemon::rdpdr {

// Any stream this object holds is closed before it takes the other's. The source is left null, so
// its destructor closes nothing, and self-move does nothing.
DirStream& DirStream::operator=(DirStream&& o) noexcept {
    if (this != &o) {
        if (dir_ != nullptr) ::closedir(dir_);
        dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
}

DirStream::~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
}

// ---- Confined access ------------------------------------------------------------------------

namespace {

// A C string built from a view with an embedded NUL would stop at the NUL, so such paths are
// rejected instead of being silently cut short.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Splits a relative path into its components (empty ones dropped).
std::vector<std::string_view> components(std::string_view path) {
    // For example "a//b/" yields {"a", "b"}. The views point into path, so path must outlive the
    // result.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

// The O_PATH descriptor only serves as a base for *at calls and needs no read permission on the
// directory. An empty root or one holding a NUL gives -EINVAL.
int open_drive_root(const std::string& root) {
    if (root.empty() || holds_nul(root)) return -EINVAL;
    int fd;
    do {
        fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

int open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode) {
    if (holds_nul(relative)) return -EINVAL;
    // An empty relative path becomes ".", so the root itself is opened, because openat2 refuses an
    // empty pathname.
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL if the mode is nonzero without O_CREAT or O_TMPFILE, so the mode
    // is passed only for those flags.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // With RESOLVE_BENEATH, any absolute path, "..", or symlink step that would leave root_fd
    // fails with EXDEV. Magic links such as those under /proc are refused.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return fd >= 0 ? static_cast<int>(fd) : -errno;
}

glasshand_protocol::Result<ParentAndName, int> open_parent_beneath(int root_fd, std::string_view relative) {
    std::string_view path = relative;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are already gone at this point. For example "a/b/c/" gives parent "a/b" and
    // name "c", while "c" gives an empty parent, which opens the root.
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    // An empty name (from "" or "/"), ".", or ".." names no entry of the parent, so *at calls made
    // with it could not act on a child.
    if (name.empty() || name == "." || name == "..") return glasshand_protocol::err(-EINVAL);
    // Only the parent is resolved here. The name is later used with *at calls against this
    // descriptor.
    const int fd = open_beneath(root_fd, parent, O_PATH | O_DIRECTORY);
    if (fd < 0) return glasshand_protocol::err(fd);
    return ParentAndName{UniqueFd(fd), std::string(name)};
}

// Each prefix is probed through a confined open. A missing one is created with mkdirat inside its
// own confined parent. The result is 0 or -errno.
int make_directories_beneath(int root_fd, std::string_view relative) {
    std::string prefix;
    for (std::string_view part : components(relative)) {
        if (part == ".") continue;
        const std::string parent = prefix;
        if (!prefix.empty()) prefix += '/';
        prefix += part;
        const int probe = open_beneath(root_fd, prefix, O_PATH | O_DIRECTORY);
        if (probe >= 0) {
            ::close(probe);
            continue;
        }
        // Any error other than ENOENT (EXDEV, ENOTDIR, and so on) is returned unchanged. A ".."
        // component is never created.
        if (probe != -ENOENT || part == "..") return probe;
        const int parent_fd = open_beneath(root_fd, parent, O_PATH | O_DIRECTORY);
        if (parent_fd < 0) return parent_fd;
        const std::string name(part);
        // The mode 0777 is reduced by the process umask.
        const int rc = ::mkdirat(parent_fd, name.c_str(), 0777);
        const int saved = errno;
        ::close(parent_fd);
        // EEXIST is accepted because the name may have appeared between the probe and mkdirat. The
        // confined reopen below checks that it is a reachable directory.
        if (rc != 0 && saved != EEXIST) return -saved;
        // A name that appeared meanwhile is checked by the next level's confined open.
        const int check = open_beneath(root_fd, prefix, O_PATH | O_DIRECTORY);
        if (check < 0) return check;
        ::close(check);
    }
    // An empty path, or one made only of ".", creates nothing and succeeds.
    return 0;
}

// ---- Path mapping ---------------------------------------------------------------------------

MappedPath map_drive_path(std::string_view root, std::string_view server_path) {
    // Backslashes become slashes and leading slashes are dropped. For example "\\dir\\f.txt" gives
    // relative "dir/f.txt" and local root + "/dir/f.txt". ".." is left in place, and confinement
    // depends on opening relative with open_beneath.
    std::string rest(server_path);
    for (char& c : rest)
        if (c == '\\') c = '/';
    const std::size_t first = rest.find_first_not_of('/');
    rest.erase(0, first == std::string::npos ? rest.size() : first);
    MappedPath out;
    // An empty or all-slash server path maps to the root itself, with an empty relative path.
    if (rest.empty()) {
        out.local = std::string(root);
    } else {
        out.local = std::string(root);
        if (out.local.empty() || out.local.back() != '/') out.local += '/';
        out.local += rest;
    }
    out.relative = std::move(rest);
    return out;
}

// Trailing slashes and "/." suffixes are stripped repeatedly, so "a/b/./" becomes "a/b" and yields
// "b". A final ".", "..", or empty name gives an empty string, so "a/.." also yields nothing.
std::string final_component(std::string_view path) {
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return std::string(name);
}

// Returns true when every component is ".", so "", "/" and "./." all count as the root.
bool names_drive_root(std::string_view relative) {
    for (std::string_view part : components(relative))
        if (part != ".") return false;
    return true;
}

// ---- Disk figures ---------------------------------------------------------------------------

glasshand_protocol::Result<DiskSpace, std::string> get_disk_space(std::string_view path) {
    if (holds_nul(path)) return glasshand_protocol::err(std::string("Invalid path"));
    const std::string c_path(path);
    struct statvfs vfs {};
    int rc;
    do {
        rc = ::statvfs(c_path.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return glasshand_protocol::err(std::string(std::strerror(errno)));
    DiskSpace out;
    // f_frsize is the unit for both f_blocks and f_bavail. f_bavail counts the blocks free to
    // unprivileged users rather than all free blocks. The products are taken in 64 bits.
    out.total_bytes = static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_blocks);
    out.available_bytes = static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_bavail);
    return out;
}

}  // namespace glasshand_daemon::rdpdr
