// Writing a file through the links of its path, whole or not at all.
//
// Where the file goes is decided by the kernel's own path walk, never by reading a link's text here:
// `open` follows the links, and /proc/self/fd tells the path of what it reached. The walk applies
// the protected-symlinks rule, so a link that another user planted in a shared sticky folder such
// as /tmp is refused rather than followed, as it would be for any other program.
//
// Then the bytes go to a new file in the folder of the final target, which is renamed over it: a
// reader never sees half a file, a failed write leaves the old file as it was, and the link that
// led there stays. A final target that is not a regular file (a device such as /dev/null, a pipe, a
// socket, a directory) is refused: renaming over it would replace it, and writing into it is not
// what saving a file means.
//
// A link to a missing file is the one case the walk cannot resolve without making something:
// `open` with O_PATH stops at the missing file (ENOENT), and O_CREAT|O_EXCL refuses every link.
// Plain O_CREAT follows the link and makes the missing file (still under the protected-symlinks
// rule), and from then on it is an existing file like any other; if the write then fails, the
// empty file made here is removed again.
#include "output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "glasshand_util/unique_fd.hpp"
#include "output.hpp"

namespace glasshand {

namespace {

using glasshand_util::err;
using glasshand_util::Result;
using glasshand_util::UniqueFd;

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where the written file goes: a name in a folder, and what is there now.
struct Place {
    UniqueFd dir;
    std::string name;
    std::optional<struct stat> existing;
    bool made_here = false;  // an empty file made through a link to a missing file
};

// The folder part and the last component of `path` ("." for a bare name).
std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The folder of `where` (a path without a link as its last component), checked to hold `target`
// under that name. `shown` is the path the user gave.
Result<Place> place_of(const std::string& shown, const std::string& where, const struct stat& target) {
    auto [folder, name] = split(where);
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return err(refused(shown, errno));
    struct stat now {};
    if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, target))
        return err(refused(shown, "it was moved or replaced meanwhile"));
    return Place{std::move(dir), std::move(name), target, false};
}

// The path by which the kernel reached the file behind `fd`.
Result<std::string> path_of(int fd) {
    const std::string magic = "/proc/self/fd/" + std::to_string(fd);
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(magic.c_str(), path.data(), path.size());
    if (n < 0) return err(std::string(std::strerror(errno)));
    if (static_cast<std::size_t>(n) >= path.size()) return err(std::string(std::strerror(ENAMETOOLONG)));
    path.resize(static_cast<std::size_t>(n));
    return path;
}

// The final target of the link at `path`, made empty when it is missing.
Result<Place> through_link(const std::string& path) {
    bool made_here = false;
    UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!target.valid()) {
        if (errno != ENOENT) return err(refused(path, errno));
        // Non-blocking and without a controlling terminal: should a pipe or a terminal appear
        // there meanwhile, the open neither waits nor adopts it, and the type check below refuses it.
        target.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
        if (!target.valid()) return err(refused(path, errno));
        made_here = true;
    }
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return err(refused(path, errno));
    if (auto why = not_regular(path, st.st_mode)) return err(*why);
    auto real = path_of(target.get());
    if (!real.ok()) return err(refused(path, real.error()));
    auto place = place_of(path, real.value(), st);
    if (place.ok()) place.value().made_here = made_here;
    return place;
}

Result<Place> locate(const std::string& path) {
    if (path.empty()) return err(std::string("Cannot use an empty path as the output file"));
    // The last component itself, not followed: a link, a file, or nothing.
    UniqueFd node(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.valid()) {
        if (errno != ENOENT) return err(refused(path, errno));
        // Nothing there yet: a new file in the folder the path names.
        auto [folder, name] = split(path);
        if (name.empty() || name == "." || name == "..") return err(refused(path, ENOENT));
        UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return err(refused(path, errno));
        return Place{std::move(dir), std::move(name), std::nullopt, false};
    }
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) return err(refused(path, errno));
    if (S_ISLNK(st.st_mode)) return through_link(path);
    if (auto why = not_regular(path, st.st_mode)) return err(*why);
    return place_of(path, path, st);
}

// A new, empty file beside the target, with a name of its own.
Result<std::pair<UniqueFd, std::string>> make_temporary(const Place& place) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
    // Short enough for any file system's limit on a name.
    const std::string stem = "." + place.name.substr(0, 200) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (int i = 0; i < 6; ++i) name += kLetters[letter(pick)];
        UniqueFd fd(
            ::openat(place.dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.valid()) return std::make_pair(std::move(fd), std::move(name));
        if (errno != EEXIST) return err(std::string(std::strerror(errno)));
    }
    return err(std::string(std::strerror(EEXIST)));
}

// Writes the temporary file whole and renames it over the target.
Result<void> replace(const Place& place, std::string_view bytes) {
    auto made = make_temporary(place);
    if (!made.ok()) return err(made.error());
    UniqueFd fd = std::move(made.value().first);
    const std::string temporary = made.value().second;
    auto written = [&]() -> Result<void> {
        // A new file keeps the mode it was made with (0666 less the mask); an old file's
        // permissions are kept.
        if (place.existing && ::fchmod(fd.get(), place.existing->st_mode & 0777) != 0)
            return err(std::string(std::strerror(errno)));
        if (const int error = write_fd(fd.get(), bytes)) return err(std::string(std::strerror(error)));
        if (::fsync(fd.get()) != 0) return err(std::string(std::strerror(errno)));
        if (::close(fd.release()) != 0) return err(std::string(std::strerror(errno)));
        if (::renameat(place.dir.get(), temporary.c_str(), place.dir.get(), place.name.c_str()) != 0)
            return err(std::string(std::strerror(errno)));
        return glasshand_util::ok();
    }();
    if (!written.ok()) ::unlinkat(place.dir.get(), temporary.c_str(), 0);
    return written;
}

}  // namespace

std::optional<std::string> check_output_target(const std::string& path) {
    // Followed to the final target; a path that reaches nothing is reported when writing.
    UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!target.valid() || ::fstat(target.get(), &st) != 0) return std::nullopt;
    return not_regular(path, st.st_mode);
}

Result<void> write_output_file(const std::string& path, std::string_view bytes) {
    auto located = locate(path);
    if (!located.ok()) return err(located.error());
    const Place& place = located.value();
    auto replaced = replace(place, bytes);
    if (replaced.ok()) return replaced;
    if (place.made_here) {
        // Only the empty file made through the link, and only while it is still that file.
        struct stat now {};
        if (::fstatat(place.dir.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(now, *place.existing) && now.st_size == 0)
            ::unlinkat(place.dir.get(), place.name.c_str(), 0);
    }
    return err("Cannot write " + path + ": " + replaced.error());
}

}  // namespace glasshand
