// The backend's bookkeeping and the request handlers that work on it. The handlers run under the
// backend's lock, one request at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "glasshand_daemon/rdpdr/backend.hpp"

namespace glasshand_daemon::rdpdr {

struct DriveRoot {
    std::string path;
    std::string name;
    DriveAccess access = DriveAccess::read_write;
    bool read_only() const { return access == DriveAccess::read_only; }
};

// A directory listing in progress on a handle.
struct DirIterState {
    std::string base_path;     // the local directory being listed (log lines only)
    std::string relative_dir;  // the same beneath the drive root
    std::string pattern;       // entries must match it; "*" lists everything
    DirStream iter;            // positioned after the last entry reported
};

struct BackendState {
    std::uint32_t file_id = 0;                                            // next id to hand out
    std::unordered_map<std::uint32_t, DriveRoot> drive_paths;             // device id -> root
    std::unordered_map<std::uint32_t, std::optional<UniqueFd>> file_map;  // empty for directories
    std::unordered_map<std::uint32_t, HandlePath> file_path_map;
    std::unordered_map<std::uint32_t, std::uint32_t> file_device_map;
    std::unordered_map<std::uint32_t, DirIterState> file_dir_map;
    std::unordered_set<std::uint32_t> delete_on_close;
    std::size_t max_open_handles = default_max_open_handles();  // of every drive together

    // Hands out the next file id; an id that still names an open handle (after the counter has
    // wrapped) is skipped.
    std::uint32_t take_file_id();

    const DriveRoot* drive(std::uint32_t device_id) const;
    // True when the handle belongs to a read-only drive.
    bool on_read_only_drive(std::uint32_t id) const;
    // The registered device ids, ascending, as text for log lines ("1, 2").
    std::string registered_devices() const;
    // The ids of the open handles, ascending, as text for log lines.
    std::string registered_files() const;
    void insert_file(std::uint32_t id, std::uint32_t device_id, HandlePath path, UniqueFd file);
    void insert_directory(std::uint32_t id, std::uint32_t device_id, HandlePath path);
    std::optional<std::string> get_base_path_for_file(std::uint32_t id) const;
    // The open file of a handle, or -1 (no handle, or a directory handle).
    int file_fd(std::uint32_t id) const;
    // Opens `relative` beneath the root of a drive; the descriptor or -errno (-EXDEV: it would
    // leave the root; -ENOENT: no such drive).
    int open_in_drive(std::uint32_t device_id, std::string_view relative, int flags, mode_t mode = 0) const;
    // Metadata of a handle: from its open file, else from its path beneath its drive root
    // (following links that stay inside). 0 or -errno.
    int stat_handle(std::uint32_t id, struct stat& st) const;
};

// Handlers; each fills `reply` (io_status and the bytes after the completion header).
void create_drive(BackendState& s, const IrpRequest& req, IrpReply& reply);
void read_device(BackendState& s, const IrpRequest& req, IrpReply& reply);
void write_device(BackendState& s, const IrpRequest& req, IrpReply& reply);
void close_device(BackendState& s, const IrpRequest& req, IrpReply& reply);
void query_information(BackendState& s, const IrpRequest& req, IrpReply& reply);
void query_directory(BackendState& s, const IrpRequest& req, IrpReply& reply);
void query_volume_information(BackendState& s, const IrpRequest& req, IrpReply& reply);
void set_information(BackendState& s, const IrpRequest& req, IrpReply& reply);

// Maps an errno from resolving a path beneath a root to the reply status: an escape is access
// denied, anything else the given fallback.
std::uint32_t status_for_resolve_error(int negative_errno, std::uint32_t fallback);

}  // namespace glasshand_daemon::rdpdr
