// Writing a file through the links of its path, whole or not at all.
//
// The folders of the path are walked by the kernel. Its last component, when it is a link, is
// followed here one link at a time, as the kernel would follow it: the link is opened without being
// followed, checked, and its own text is looked up from the folder that holds it. So the link that
// is checked is the link that is followed. The check is the kernel's protected-symlinks rule,
// applied whatever the machine's setting says: in a sticky folder that everyone may write to (such
// as /tmp), a link is followed only when it belongs to this user or to the folder's owner, so a
// link that another user planted there cannot send the file somewhere else. A link of /proc that
// stands for an open file with no path (/dev/stdout on a pipe reads "pipe:[N]") is judged by what
// it stands for.
//
// What the links lead to is a name in a folder: a regular file, or nothing yet (also behind a link
// to a missing file). The bytes go to a new file beside it, which is renamed over it
// (`replace_file`): a reader never sees half a file, a failed write leaves the old file as it was
// and makes nothing at all, and the links that led there stay. A final target that is not a
// regular file (a device such as /dev/null, a pipe, a socket, a directory) is refused: renaming
// over it would replace it, and writing into it is not what saving a file means.
#include "output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "glasshand_util/replace_file.hpp"
#include "glasshand_util/unique_fd.hpp"

namespace glasshand {

namespace {

using glasshand_util::err;
using glasshand_util::Result;
using glasshand_util::UniqueFd;

// As many links in a row as the kernel follows.
constexpr int kMaxLinks = 40;

std::string refused(const std::string& path, const std::string& why) {
    return "Cannot use " + path + " as the output file: " + why;
}

std::string refused(const std::string& path, int error) { return refused(path, std::strerror(error)); }

// Why a file of this type cannot be written over, or nothing for a regular file.
std::optional<std::string> not_regular(const std::string& path, mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    const char* kind = S_ISDIR(mode)                    ? "a directory"
                       : S_ISFIFO(mode)                 ? "a named pipe"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISLNK(mode)                  ? "a symbolic link"
                                                        : "not a regular file";
    return refused(path, std::string("it is ") + kind);
}

// Where the written file goes: a name in a folder, and the permissions of the file there now.
struct Place {
    UniqueFd dir;
    std::string name;
    std::optional<mode_t> mode;  // none: nothing is there yet
};

// Why a path cannot take the file. `never` when it never can (what it leads to, a link that is not
// followed), rather than for a failure of the moment such as a missing folder.
struct Failure {
    std::string message;
    bool never = false;
};

// The folder part and the last component of `path` ("." for a bare name).
std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The kernel's protected-symlinks rule for a link (`link`) in a folder (`folder`).
bool may_follow(const struct stat& folder, const struct stat& link) {
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// The text of the link open (O_PATH) at `fd`.
Result<std::string> link_text(int fd) {
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
    if (n < 0) return err(std::string(std::strerror(errno)));
    if (static_cast<std::size_t>(n) >= text.size()) return err(std::string(std::strerror(ENAMETOOLONG)));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// A link of /proc that stands for an open file (/proc/self/fd/1, where /dev/stdout leads) has the
// file's path as its text, or for a file that has none a text that is no path: "pipe:[N]",
// "socket:[N]", "anon_inode:[eventfd]". Such a link leads where its text does not; why what it
// leads to cannot take the file, judged by the kernel's own look-up through it, or nothing (and the
// link is followed by its text, as any other).
std::optional<std::string> open_file_not_regular(const std::string& path, int dir, const std::string& name,
                                                 const std::string& text) {
    if (text.starts_with('/')) return std::nullopt;
    struct statfs fs {};
    if (::fstatfs(dir, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return std::nullopt;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) != 0) return std::nullopt;
    return not_regular(path, st.st_mode);
}

Result<Place, Failure> locate(const std::string& path) {
    if (path.empty()) return err(Failure{"Cannot use an empty path as the output file"});
    auto fail = [&path](int error) { return err(Failure{refused(path, error)}); };
    auto [folder, name] = split(path);
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(errno);
    for (int links = 0;; ++links) {
        // A path that ends in "/", "." or ".." names a folder.
        if (name.empty() || name == "." || name == "..") return err(Failure{*not_regular(path, S_IFDIR), true});
        // The last component itself, not followed: a link, a file, or nothing.
        UniqueFd node(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node.valid()) {
            if (errno != ENOENT) return fail(errno);
            return Place{std::move(dir), std::move(name), std::nullopt};
        }
        struct stat st {};
        if (::fstat(node.get(), &st) != 0) return fail(errno);
        if (!S_ISLNK(st.st_mode)) {
            if (auto why = not_regular(path, st.st_mode)) return err(Failure{*why, true});
            return Place{std::move(dir), std::move(name), st.st_mode};
        }
        if (links == kMaxLinks) return fail(ELOOP);
        struct stat folder_st {};
        if (::fstat(dir.get(), &folder_st) != 0) return fail(errno);
        if (!may_follow(folder_st, st))
            return err(
                Failure{refused(path, "it leads through a link that another user owns in a shared folder"), true});
        auto text = link_text(node.get());
        if (!text.ok()) return err(Failure{refused(path, text.error())});
        if (text.value().empty()) return fail(ENOENT);
        if (auto why = open_file_not_regular(path, dir.get(), name, text.value())) return err(Failure{*why, true});
        // Looked up from the link's own folder, as the kernel does (an absolute text from the root).
        auto [next_folder, next_name] = split(text.value());
        UniqueFd next(::openat(dir.get(), next_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid()) return fail(errno);
        dir = std::move(next);
        name = std::move(next_name);
    }
}

// The file-creation mask, read without changing it under the program's other threads.
mode_t creation_mask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

}  // namespace

std::optional<std::string> check_output_target(const std::string& path) {
    auto located = locate(path);
    if (located.ok() || !located.error().never) return std::nullopt;
    return located.error().message;
}

Result<void> write_output_file(const std::string& path, std::string_view bytes) {
    auto located = locate(path);
    if (!located.ok()) return err(located.error().message);
    const Place& place = located.value();
    // A new file gets what creating it would give: read and write for everyone, less the mask.
    const mode_t mode = place.mode ? *place.mode : 0666 & ~creation_mask();
    auto written =
        glasshand_util::replace_file(place.dir.get(), place.name, bytes, mode, glasshand_util::Sync::to_disk);
    if (!written.ok()) return err("Cannot write " + path + ": " + written.error());
    return glasshand_util::ok();
}

}  // namespace glasshand
