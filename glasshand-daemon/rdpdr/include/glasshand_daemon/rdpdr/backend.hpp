// The drive backend: serves local directories to the remote machine as redirected drives. One
// backend serves every mapped drive of one connection; each request is one device I/O request of
// MS-RDPEFS given as plain values, and the answer is the reply's status and its bytes after the
// 16-byte completion header (or no reply where the protocol sends none).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glasshand_daemon/rdpdr/constants.hpp"
#include "glasshand_daemon/rdpdr/confined_access.hpp"

namespace glasshand_daemon::rdpdr {

// One device I/O request: the header's fields and the bytes that follow the header.
struct IrpRequest {
    std::uint32_t device_id = 0;
    std::uint32_t file_id = 0;
    std::uint32_t completion_id = 0;
    std::uint32_t major_function = 0;
    std::uint32_t minor_function = 0;
    std::span<const std::uint8_t> input;
};

// The answer to one request.
struct IrpReply {
    bool send = true;  // false: the protocol sends no reply for this request
    std::uint32_t io_status = status::kSuccess;
    std::vector<std::uint8_t> output;  // the reply's bytes after the completion header
};

// The local path of an open handle: the full local form and the same beneath the drive root.
struct HandlePath {
    std::string local;
    std::string relative;
};

// What the server may do on a drive. A read-only drive answers access denied to writes, to
// creates that would create, truncate or replace, to requests for write access, and to every set
// information (so also to renames and deletes); reads, queries and listings work.
enum class DriveAccess { read_write, read_only };

// The most handles the drives of one connection keep open together: a quarter of the process's
// descriptor limit `soft_limit`, at least 16 and at most 4096. A create over it answers
// STATUS_TOO_MANY_OPENED_FILES, so the server cannot use up the descriptors the daemon needs.
std::size_t max_open_handles_for(std::uint64_t soft_limit);
// The same for the process's current soft RLIMIT_NOFILE.
std::size_t default_max_open_handles();

struct BackendState;

class MultiDriveBackend {
public:
    MultiDriveBackend();
    ~MultiDriveBackend();
    MultiDriveBackend(const MultiDriveBackend&) = delete;
    MultiDriveBackend& operator=(const MultiDriveBackend&) = delete;

    // Registers a drive root under a device id (replacing an earlier one). The path is stored as
    // given; `name` is the drive name the server sees, used to match FreeRDP's devices.
    void add_drive(std::uint32_t device_id, std::string path, std::string name = {},
                   DriveAccess access = DriveAccess::read_write);

    // The device id of the drive with this name, the lowest when several share it.
    std::optional<std::uint32_t> find_drive(std::string_view name) const;
    // The device ids of every drive, ascending.
    std::vector<std::uint32_t> device_ids() const;
    std::optional<std::string> drive_name(std::uint32_t device_id) const;

    // Handle registration (create uses these).
    void insert_file(std::uint32_t file_id, std::uint32_t device_id, HandlePath path, UniqueFd file);
    void insert_directory(std::uint32_t file_id, std::uint32_t device_id, HandlePath path);
    std::optional<std::string> get_base_path_for_file(std::uint32_t file_id) const;
    std::size_t open_handle_count() const;
    // Moves the file id counter (tests and the fuzzer use it to reach the wrap-around).
    void set_next_file_id(std::uint32_t file_id);
    // The most handles open at once (default_max_open_handles() when the backend is made).
    void set_max_open_handles(std::size_t limit);

    // Answers one request. Never throws for bad input: malformed requests get a failure status.
    IrpReply handle_drive_io_request(const IrpRequest& request);
    // The same, reusing `reply`'s output buffer (the read path of a large transfer).
    void handle_drive_io_request(const IrpRequest& request, IrpReply& reply);

private:
    mutable std::mutex mutex_;
    std::unique_ptr<BackendState> state_;
};

}  // namespace glasshand_daemon::rdpdr
