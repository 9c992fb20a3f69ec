// The backend's bookkeeping and the dispatch of each request kind to its handler.
#include "glasshand_daemon/rdpdr/backend.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

#include "state.hpp"
#include "wire.hpp"

namespace glasshand_daemon::rdpdr {

// ---- BackendState ---------------------------------------------------------------------------

std::uint32_t BackendState::take_file_id() {
    // Every create uses up an id, successful or not; after a wrap, ids of open handles are skipped
    // so that a live handle is never shadowed.
    std::uint32_t id = file_id++;
    while (file_path_map.contains(id)) id = file_id++;
    // The counter is unsigned, so after 0xFFFFFFFF it wraps to 0. For example, with the counter at
    // 0xFFFFFFFF and id 0 still open, this call returns 0xFFFFFFFF, and the next call skips 0 and
    // returns 1.
    return id;
}

// Returns nullptr for an unknown device id. Otherwise it points into drive_paths, so it is read
// under the backend's mutex, which every MultiDriveBackend method holds.
const DriveRoot* BackendState::drive(std::uint32_t device_id) const {
    auto it = drive_paths.find(device_id);
    return it == drive_paths.end() ? nullptr : &it->second;
}

// Answers false for an unknown handle and for a handle whose device id no longer names a drive.
// Only a registered read-only drive makes it true.
bool BackendState::on_read_only_drive(std::uint32_t id) const {
    auto dev = file_device_map.find(id);
    if (dev == file_device_map.end()) return false;
    const DriveRoot* root = drive(dev->second);
    return root != nullptr && root->read_only();
}

namespace {

// Gives the keys in ascending order joined by ", ". For example, keys {7, 2, 5} give "2, 5, 7",
// and an empty map gives "".
template <class Map>
std::string sorted_keys(const Map& map) {
    std::vector<std::uint32_t> ids;
    for (const auto& entry : map) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (std::uint32_t id : ids) {
        if (!out.empty()) out += ", ";
        out += std::to_string(id);
    }
    return out;
}

}  // namespace

std::string BackendState::registered_devices() const { return sorted_keys(drive_paths); }

std::string BackendState::registered_files() const { return sorted_keys(file_path_map); }

// All three maps take the id together and overwrite any earlier entry under it. file_path_map is
// the one that counts the handle as open, for take_file_id and open_handle_count.
void BackendState::insert_file(std::uint32_t id, std::uint32_t device_id, HandlePath path, UniqueFd file) {
    file_map[id] = std::optional<UniqueFd>(std::move(file));
    file_path_map[id] = std::move(path);
    file_device_map[id] = device_id;
}

// An empty optional in file_map marks a directory handle: it keeps no descriptor, so file_fd
// answers -1 and stat_handle reopens it by path.
void BackendState::insert_directory(std::uint32_t id, std::uint32_t device_id, HandlePath path) {
    file_map[id] = std::nullopt;
    file_path_map[id] = std::move(path);
    file_device_map[id] = device_id;
}

// Returns the drive's root as registered, not the handle's own path. It is empty when the handle
// or its drive is unknown.
std::optional<std::string> BackendState::get_base_path_for_file(std::uint32_t id) const {
    auto dev = file_device_map.find(id);
    if (dev == file_device_map.end()) return std::nullopt;
    const DriveRoot* root = drive(dev->second);
    if (root == nullptr) return std::nullopt;
    return root->path;
}

// Returns -1 both for an unknown id and for a directory handle, so callers cannot tell these apart
// by this value alone.
int BackendState::file_fd(std::uint32_t id) const {
    auto it = file_map.find(id);
    if (it == file_map.end() || !it->second.has_value()) return -1;
    return it->second->get();
}

// Opens the root afresh on each call and closes it on return, so a root replaced by add_drive
// takes effect at once. A failure to open the root comes back as the value open_drive_root
// returned.
int BackendState::open_in_drive(std::uint32_t device_id, std::string_view relative, int flags, mode_t mode) const {
    const DriveRoot* root = drive(device_id);
    if (root == nullptr) return -ENOENT;
    UniqueFd root_fd(open_drive_root(root->path));
    if (!root_fd.valid()) return root_fd.get();
    return open_beneath(root_fd.get(), relative, flags, mode);
}

// A file handle is examined through its own descriptor. A directory handle is resolved again
// beneath the root with O_PATH, so one moved or removed since its create answers the resolution's
// -errno.
int BackendState::stat_handle(std::uint32_t id, struct stat& st) const {
    if (const int fd = file_fd(id); fd >= 0) return ::fstat(fd, &st) == 0 ? 0 : -errno;
    auto path = file_path_map.find(id);
    auto dev = file_device_map.find(id);
    if (path == file_path_map.end() || dev == file_device_map.end()) return -ENOENT;
    UniqueFd fd(open_in_drive(dev->second, path->second.relative, O_PATH));
    if (!fd.valid()) return fd.get();
    return ::fstat(fd.get(), &st) == 0 ? 0 : -errno;
}

// -EXDEV, a path that would leave the root, always becomes access denied. Every other error
// becomes the caller's chosen status.
std::uint32_t status_for_resolve_error(int negative_errno, std::uint32_t fallback) {
    return negative_errno == -EXDEV ? status::kAccessDenied : fallback;
}

// A quarter of the limit, clamped. For example, 1024 gives 256, 40 gives 10 and is raised to 16,
// and 1048576 gives 262144 and is cut to 4096.
std::size_t max_open_handles_for(std::uint64_t soft_limit) {
    constexpr std::uint64_t kFewest = 16;
    constexpr std::uint64_t kMost = 4096;
    return static_cast<std::size_t>(std::clamp(soft_limit / 4, kFewest, kMost));
}

// If getrlimit fails, a limit of 1024 is assumed, giving 256. An unlimited soft limit becomes the
// largest uint64 and so gives 4096.
std::size_t default_max_open_handles() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return max_open_handles_for(1024);
    return max_open_handles_for(limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                                                : limit.rlim_cur);
}

// ---- MultiDriveBackend ----------------------------------------------------------------------

MultiDriveBackend::MultiDriveBackend() : state_(std::make_unique<BackendState>()) {}

// Defined here, where BackendState is a complete type, as the unique_ptr's deleter needs.
MultiDriveBackend::~MultiDriveBackend() = default;

// Logs before taking the lock. Open handles keep only their device id, so after a replacement they
// resolve against the new root.
void MultiDriveBackend::add_drive(std::uint32_t device_id, std::string path, std::string name, DriveAccess access) {
    spdlog::info("Adding drive mapping: device_id={} -> \"{}\"", device_id, path);
    if (access == DriveAccess::read_only) spdlog::info("Drive {} is served read-only", device_id);
    std::lock_guard lock(mutex_);
    state_->drive_paths[device_id] = DriveRoot{std::move(path), std::move(name), access};
}

// Scans every drive and keeps the lowest matching id, whatever order drive_paths iterates in.
std::optional<std::uint32_t> MultiDriveBackend::find_drive(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint32_t> best;
    for (const auto& [id, root] : state_->drive_paths)
        if (root.name == name && (!best || id < *best)) best = id;
    return best;
}

// Sorted explicitly, so callers get ascending ids whatever the map's own order.
std::vector<std::uint32_t> MultiDriveBackend::device_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& entry : state_->drive_paths) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<std::string> MultiDriveBackend::drive_name(std::uint32_t device_id) const {
    std::lock_guard lock(mutex_);
    const DriveRoot* root = state_->drive(device_id);
    if (root == nullptr) return std::nullopt;
    return root->name;
}

void MultiDriveBackend::insert_file(std::uint32_t file_id, std::uint32_t device_id, HandlePath path, UniqueFd file) {
    std::lock_guard lock(mutex_);
    state_->insert_file(file_id, device_id, std::move(path), std::move(file));
}

void MultiDriveBackend::insert_directory(std::uint32_t file_id, std::uint32_t device_id, HandlePath path) {
    std::lock_guard lock(mutex_);
    state_->insert_directory(file_id, device_id, std::move(path));
}

std::optional<std::string> MultiDriveBackend::get_base_path_for_file(std::uint32_t file_id) const {
    std::lock_guard lock(mutex_);
    return state_->get_base_path_for_file(file_id);
}

// Counts file and directory handles alike, the same entries take_file_id skips.
std::size_t MultiDriveBackend::open_handle_count() const {
    std::lock_guard lock(mutex_);
    return state_->file_path_map.size();
}

// The next take_file_id starts from this value and still skips ids that are open.
void MultiDriveBackend::set_next_file_id(std::uint32_t file_id) {
    std::lock_guard lock(mutex_);
    state_->file_id = file_id;
}

// Lowering the limit closes nothing already open. It only affects later creates.
void MultiDriveBackend::set_max_open_handles(std::size_t limit) {
    std::lock_guard lock(mutex_);
    state_->max_open_handles = limit;
}

IrpReply MultiDriveBackend::handle_drive_io_request(const IrpRequest& request) {
    IrpReply reply;
    handle_drive_io_request(request, reply);
    return reply;
}

// status and send are reset first because the reply object may be reused from an earlier request.
void MultiDriveBackend::handle_drive_io_request(const IrpRequest& req, IrpReply& reply) {
    reply.send = true;
    reply.io_status = status::kSuccess;
    // A read sizes the buffer itself: keeping the old size spares zero-filling up to 1 MiB.
    if (req.major_function != major::kRead) reply.output.clear();
    spdlog::debug(
        "handle_drive_io_request: device_id={}, file_id={}, completion_id={}, major={:#x}, minor={:#x}, "
        "input_length={}",
        req.device_id, req.file_id, req.completion_id, req.major_function, req.minor_function, req.input.size());
    // The lock is held for the whole request, file I/O included, so requests to every drive of the
    // connection run one at a time.
    std::lock_guard lock(mutex_);
    BackendState& s = *state_;
    try {
        switch (req.major_function) {
            case major::kCreate: create_drive(s, req, reply); return;
            case major::kClose: close_device(s, req, reply); return;
            case major::kRead: read_device(s, req, reply); return;
            case major::kWrite: write_device(s, req, reply); return;
            case major::kQueryInformation: query_information(s, req, reply); return;
            case major::kSetInformation: set_information(s, req, reply); return;
            case major::kQueryVolumeInformation: query_volume_information(s, req, reply); return;
            case major::kDirectoryControl:
                if (req.minor_function == minor::kQueryDirectory) {
                    query_directory(s, req, reply);
                } else if (req.minor_function == minor::kNotifyChangeDirectory) {
                    // Change notifications are never completed: the request stays pending.
                    reply.send = false;
                } else {
                    // An unknown directory-control minor function answers not supported, with a
                    // zero length and one zero byte.
                    WireWriter w(reply.output);
                    reply.io_status = status::kNotSupported;
                    w.u32(0);
                    w.u8(0);
                }
                return;
            case major::kDeviceControl: {
                // No control code is implemented: success with an empty output buffer.
                WireWriter w(reply.output);
                // Writes a zero output length.
                w.u32(0);
                return;
            }
            case major::kLockControl: {
                // Byte-range locks are granted without being kept, so that remote programs that
                // lock before writing go on instead of waiting for ever.
                WireWriter w(reply.output);
                // Five zero bytes, and no lock state is recorded anywhere in the backend.
                w.zeros(5);
                return;
            }
            default: {
                spdlog::debug("unsupported drive request: major={:#x}", req.major_function);
                WireWriter w(reply.output);
                reply.io_status = status::kNotSupported;
                // Four zero bytes follow the not-supported status.
                w.u32(0);
                return;
            }
        }
    } catch (const std::exception& e) {
        // Any exception from a handler ends here, so the caller always gets a reply. Whatever the
        // handler already wrote to output is replaced.
        spdlog::warn("drive request failed: major={:#x}, error={}", req.major_function, e.what());
        reply.io_status = status::kUnsuccessful;
        // A failed create answers five zero bytes, room for the create reply's file id and
        // information byte. Every other kind answers four.
        reply.output.assign(req.major_function == major::kCreate ? 5 : 4, 0);
    }
}

}  // namespace glasshand_daemon::rdpdr
