// File-system access for the drive backend, confined beneath a drive root: owned directory
// streams, opens that never leave the root, the rule that maps a server path to a path beneath the
// root, and the disk figures of a drive.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "glasshand_protocol/result.hpp"
#include "glasshand_util/unique_fd.hpp"

namespace glasshand_daemon::rdpdr {

using glasshand_util::UniqueFd;

// An owned directory stream (closedir on destruction).
class DirStream {
public:
    DirStream() = default;
    explicit DirStream(DIR* dir) noexcept : dir_(dir) {}
    DirStream(DirStream&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
    DirStream& operator=(DirStream&& o) noexcept;
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream();

    DIR* get() const noexcept { return dir_; }
    explicit operator bool() const noexcept { return dir_ != nullptr; }

private:
    DIR* dir_ = nullptr;
};

// ---- Confined access ------------------------------------------------------------------------

// Opens a drive root as an O_PATH directory descriptor (the root itself may be a link: the user
// chose it). Returns the descriptor or -errno.
int open_drive_root(const std::string& root);

// openat2 beneath `root_fd` with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: `..` and links may move
// around inside the root but never leave it. `relative` "" means the root itself. Returns the
// descriptor or -errno (-EXDEV for a path that would leave the root).
int open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode = 0);

// The parent directory of `relative` (opened beneath the root as O_PATH) and its final name.
// Fails with -EINVAL when the final component is empty, "." or ".." (the root itself or a name
// that cannot be removed or renamed), and with the resolution's -errno otherwise.
struct ParentAndName {
    UniqueFd parent;
    std::string name;
};
glasshand_protocol::Result<ParentAndName, int> open_parent_beneath(int root_fd, std::string_view relative);

// mkdir -p of `relative` beneath the root, every level confined. Returns 0 or -errno.
int make_directories_beneath(int root_fd, std::string_view relative);

// ---- Path mapping ---------------------------------------------------------------------------

struct MappedPath {
    std::string local;     // the drive root joined with the remainder (names and log lines)
    std::string relative;  // the remainder, resolved beneath the root; "" is the root itself
};

// Backslashes become slashes, every leading slash goes, the rest is joined to the root.
MappedPath map_drive_path(std::string_view root, std::string_view server_path);

// The final component of a local path ("" when there is none, e.g. a path ending in "..").
std::string final_component(std::string_view path);

// True when `relative` names the drive root itself (empty, or only "." components and slashes).
bool names_drive_root(std::string_view relative);

// ---- Disk figures ---------------------------------------------------------------------------

struct DiskSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

// statvfs of the raw path bytes: fragment size × blocks, and × blocks available to unprivileged
// users. Fails with "Invalid path" for a path holding a NUL, else with the system's error text.
glasshand_protocol::Result<DiskSpace, std::string> get_disk_space(std::string_view path);

}  // namespace glasshand_daemon::rdpdr
