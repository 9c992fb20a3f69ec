// Create, read, write and close. Every path is opened beneath its drive root: `..` and links may
// move around inside the root, and a path that would leave it is answered access denied.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "glasshand_daemon/rdpdr/utf16.hpp"
#include "state.hpp"
#include "wire.hpp"

namespace glasshand_daemon::rdpdr {

namespace {

// Any of these bits counts as a request to write.
bool wants_write(std::uint32_t desired_access) {
    return (desired_access & (kFileWriteData | kFileAppendData | kGenericWrite | kGenericAll)) != 0;
}

// Opens (and perhaps creates) a file for a disposition; the descriptor or -errno. Files that are
// created get mode 0666 before the umask. O_NONBLOCK keeps a FIFO in the drive from blocking the
// channel; anything that is not a regular file is refused afterwards. A read-only drive opens
// every file for reading only (what it refuses never gets here).
int open_for_disposition(int root_fd, std::string_view relative, std::uint32_t disp, std::uint32_t desired_access,
                         bool read_only) {
    // O_NOCTTY keeps a terminal device from becoming the daemon's controlling terminal.
    constexpr int kCommon = O_NONBLOCK | O_NOCTTY;
    auto open = [&](int flags) { return open_beneath(root_fd, relative, flags | kCommon, 0666); };
    // Every disposition is ignored here because read_only_refuses has already turned away the ones
    // that would create or truncate.
    if (read_only) return open(O_RDONLY);
    switch (disp) {
        case disposition::kOpen: {
            // A plain open asking for neither write nor MAXIMUM_ALLOWED opens for reading only.
            if (!wants_write(desired_access) && (desired_access & kMaximumAllowed) == 0) return open(O_RDONLY);
            int fd = open(O_RDWR);
            // When read-write is refused by permissions, a read-only file system, or a running
            // executable, a request without write bits falls back to read-only.
            if (fd == -EACCES || fd == -EROFS || fd == -ETXTBSY) {
                if (!wants_write(desired_access)) fd = open(O_RDONLY);  // MAXIMUM_ALLOWED: what we can get
            }
            return fd;
        }
        // With O_EXCL, an existing name fails with -EEXIST.
        case disposition::kCreate: return open(O_RDWR | O_CREAT | O_EXCL);
        case disposition::kOverwrite: return open(O_RDWR | O_TRUNC);
        case disposition::kSupersede:
        // Supersede truncates the existing file in place, the same as OverwriteIf.
        case disposition::kOverwriteIf: return open(O_RDWR | O_CREAT | O_TRUNC);
        case disposition::kOpenIf: return open(O_RDWR | O_CREAT);
        default: return -EINVAL;
    }
}

// Whether a read-only drive refuses a create before anything is opened: every disposition that
// may create, truncate or replace, and every request for write access.
bool read_only_refuses(std::uint32_t disp, std::uint32_t desired_access) {
    // For example OpenIf without write bits passes here, and create_drive refuses it later if the
    // file turns out to be missing.
    return (disp != disposition::kOpen && disp != disposition::kOpenIf) || wants_write(desired_access);
}

// The create reply: the used-up file id and, on success, the disposition's Information.
void create_reply(IrpReply& reply, std::uint32_t status_code, std::uint32_t file_id, std::uint32_t disp = 0) {
    // The file id is written even on failure. The Information byte is 0 unless the status is
    // success.
    reply.io_status = status_code;
    WireWriter w(reply.output);
    w.u32(file_id);
    w.u8(status_code == status::kSuccess ? create_info::for_disposition(disp) : 0);
}

void remove_beneath(const BackendState& s, std::uint32_t device_id, const HandlePath& path) {
    spdlog::debug("Deleting file on close: \"{}\"", path.local);
    // A path made only of "." names the root, which is never unlinked.
    if (names_drive_root(path.relative)) {
        spdlog::warn("Refusing to delete the root of drive {}", device_id);
        return;
    }
    const DriveRoot* root = s.drive(device_id);
    if (root == nullptr) return;
    // A negative UniqueFd holds -errno, so get() is negated to feed strerror.
    UniqueFd root_fd(open_drive_root(root->path));
    if (!root_fd.valid()) {
        spdlog::warn("Failed to delete: the root of drive {} cannot be opened: {}", device_id,
                     std::strerror(-root_fd.get()));
        return;
    }
    auto target = open_parent_beneath(root_fd.get(), path.relative);
    if (!target) {
        spdlog::warn("Failed to delete: {}",
                     target.error() == -EXDEV ? "the path leaves the drive root" : std::strerror(-target.error()));
        return;
    }
    const int parent = target->parent.get();
    const char* name = target->name.c_str();
    // The name is first tried as a file, then as a directory. AT_REMOVEDIR removes only an empty
    // directory, and both errors are logged.
    if (::unlinkat(parent, name, 0) == 0) return;
    const int file_error = errno;
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return;
    const int dir_error = errno;
    spdlog::warn("Failed to delete: file={}, dir={}", std::strerror(file_error), std::strerror(dir_error));
}

}  // namespace

void create_drive(BackendState& s, const IrpRequest& req, IrpReply& reply) {
    // The id is taken before parsing, so every reply, failures included, carries a fresh id.
    const std::uint32_t id = s.take_file_id();
    WireReader r(req.input);
    const std::uint32_t desired_access = r.u32();
    // The 16 skipped bytes are AllocationSize (8), FileAttributes (4) and SharedAccess (4).
    r.skip(8 + 4 + 4);  // AllocationSize, FileAttributes, SharedAccess
    const std::uint32_t disp = r.u32();
    const std::uint32_t options = r.u32();
    const std::uint32_t path_length = r.u32();
    const auto path_bytes = r.bytes(path_length);
    // ok() turns false once any read runs past the input, so one check covers every field.
    if (!r.ok()) {
        spdlog::debug("create_drive: truncated request (file_id={})", id);
        return create_reply(reply, status::kUnsuccessful, id);
    }
    const auto server_path = utf16le_to_utf8(path_bytes);
    if (!server_path) {
        spdlog::debug("create_drive: path is not valid UTF-16 (file_id={})", id);
        return create_reply(reply, status::kUnsuccessful, id);
    }
    spdlog::debug("create_drive request: device_id={}, req_path=\"{}\", registered_devices={}", req.device_id,
                  *server_path, s.drive_paths.size());
    const DriveRoot* root = s.drive(req.device_id);
    if (root == nullptr) {
        spdlog::warn("No base path for device {}. Registered: {}", req.device_id, s.registered_devices());
        return create_reply(reply, status::kUnsuccessful, id);
    }
    // The limit counts the entries in file_path_map across all drives.
    if (s.file_path_map.size() >= s.max_open_handles) {
        spdlog::warn("create_drive: {} handles are open on the mapped drives, the most allowed (file_id={})",
                     s.file_path_map.size(), id);
        return create_reply(reply, status::kTooManyOpenedFiles, id);
    }
    // This refusal happens before any file-system access.
    if (root->read_only() && read_only_refuses(disp, desired_access)) {
        spdlog::warn("create_drive: drive {} is read-only (disposition={}, desired_access={:#x}, file_id={})",
                     req.device_id, disp, desired_access, id);
        return create_reply(reply, status::kAccessDenied, id);
    }
    MappedPath mapped = map_drive_path(root->path, *server_path);
    spdlog::debug("create_drive resolved: base=\"{}\", full_path=\"{}\"", root->path, mapped.local);

    UniqueFd root_fd(open_drive_root(root->path));
    if (!root_fd.valid()) {
        spdlog::warn("The root of drive {} cannot be opened: {}", req.device_id, std::strerror(-root_fd.get()));
        return create_reply(reply, status::kUnsuccessful, id);
    }

    // What is there now, following links (confined): missing, a directory or something else.
    enum class Kind { Missing, Directory, Other } kind = Kind::Missing;
    bool regular = true;
    {
        // The O_PATH probe follows a final symlink, within the root. EXDEV means the path leaves
        // the drive. Any other error leaves the kind at Missing.
        UniqueFd probe(open_beneath(root_fd.get(), mapped.relative, O_PATH));
        if (probe.get() == -EXDEV) {
            spdlog::warn("create_drive: path leaves the root of drive {} (file_id={})", req.device_id, id);
            return create_reply(reply, status::kAccessDenied, id);
        }
        struct stat st {};
        // fstat works on an O_PATH descriptor, so the entry's type is known without opening its
        // contents.
        if (probe.valid() && ::fstat(probe.get(), &st) == 0) {
            kind = S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
            regular = S_ISREG(st.st_mode);
        }
    }
    // On a read-only drive, OpenIf on a missing name would have to create it, so it is denied.
    if (kind == Kind::Missing && root->read_only() && disp == disposition::kOpenIf) {
        spdlog::warn("create_drive: drive {} is read-only: nothing is created (file_id={})", req.device_id, id);
        return create_reply(reply, status::kAccessDenied, id);
    }
    HandlePath handle_path{mapped.local, mapped.relative};

    // A missing directory is created only for Create or OpenIf. Any missing parent directories are
    // created as well.
    if (kind == Kind::Missing && (options & kFileDirectoryFile) != 0) {
        if (disp != disposition::kCreate && disp != disposition::kOpenIf)
            return create_reply(reply, status::kUnsuccessful, id);
        const int rc = make_directories_beneath(root_fd.get(), mapped.relative);
        if (rc != 0) {
            if (rc == -EXDEV) spdlog::warn("create_drive: path leaves the root of drive {}", req.device_id);
            // The error code is mapped to a status, with kUnsuccessful as the default.
            return create_reply(reply, status_for_resolve_error(rc, status::kUnsuccessful), id);
        }
        spdlog::debug("Created directory file_id:{}, path:\"{}\"", id, mapped.local);
        s.insert_directory(id, req.device_id, std::move(handle_path));
        return create_reply(reply, status::kSuccess, id, disp);
    }
    if (kind == Kind::Directory) {
        if (disp == disposition::kCreate) {
            spdlog::warn("Attempt to create directory, but it exists");
            return create_reply(reply, status::kUnsuccessful, id);
        }
        if ((options & kFileNonDirectoryFile) != 0) {
            spdlog::warn("Attempt to create a file, but it is a directory");
            return create_reply(reply, status::kUnsuccessful, id);
        }
        spdlog::debug("Opening existing directory file_id:{}, path:\"{}\"", id, mapped.local);
        s.insert_directory(id, req.device_id, std::move(handle_path));
        return create_reply(reply, status::kSuccess, id, disp);
    }
    // An existing non-directory is asked for as a directory.
    if (kind == Kind::Other && (options & kFileDirectoryFile) != 0) {
        spdlog::warn("Attempt to create a directory, but it is a file");
        return create_reply(reply, status::kNotADirectory, id);
    }

    // regular is false only when the probe found an existing entry that is not a regular file. A
    // missing name keeps it true.
    if (!regular) {
        // Devices, FIFOs and sockets are not opened at all: opening some has side effects.
        spdlog::warn("Open file error (file_id={}): not a regular file", id);
        return create_reply(reply, status::kUnsuccessful, id);
    }
    spdlog::debug("create_drive file: disposition={}, options={:#x}, path=\"{}\"", disp, options, mapped.local);
    UniqueFd file(open_for_disposition(root_fd.get(), mapped.relative, disp, desired_access, root->read_only()));
    if (!file.valid()) {
        spdlog::warn("Open file error (file_id={}): {}", id,
                     file.get() == -EXDEV ? "path leaves the drive root" : std::strerror(-file.get()));
        return create_reply(reply, status_for_resolve_error(file.get(), status::kUnsuccessful), id);
    }
    struct stat st {};
    // The type is checked again on the opened descriptor because the entry may have been replaced
    // after the probe. O_NONBLOCK keeps such a replacement FIFO from blocking the open.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        spdlog::warn("Open file error (file_id={}): not a regular file", id);
        return create_reply(reply, status::kUnsuccessful, id);
    }
    spdlog::debug("create drive file_id:{}, device_id:{}, path:\"{}\"", id, req.device_id, mapped.local);
    // The descriptor moves into the state, which now owns it for this file id.
    s.insert_file(id, req.device_id, std::move(handle_path), std::move(file));
    create_reply(reply, status::kSuccess, id, disp);
}

void read_device(BackendState& s, const IrpRequest& req, IrpReply& reply) {
    WireReader r(req.input);
    // The input holds Length (u32) followed by Offset (u64).
    const std::uint32_t length = r.u32();
    const std::uint64_t offset = r.u64();
    // A failed read replies with a zero length prefix and no data.
    auto fail = [&](std::uint32_t code) {
        reply.io_status = code;
        reply.output.assign(4, 0);
    };
    if (!r.ok()) return fail(status::kUnsuccessful);
    const int fd = s.file_fd(req.file_id);
    if (fd < 0) return fail(status::kNoSuchFile);
    // The offset must fit off_t, or the cast for pread would turn it negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        spdlog::warn("Read error: offset out of range");
        return fail(status::kUnsuccessful);
    }
    // One read call of at most 1 MiB: a short read is legal and the server asks again. The buffer
    // may hold an earlier read's bytes (see the dispatcher); only what this read returns is kept.
    const std::size_t wanted = std::min(length, kMaxReadLength);
    // The reply is a 4-byte length followed by the data. The buffer is sized for the most wanted,
    // then shrunk to what pread returned.
    reply.output.resize(4 + wanted);
    ssize_t got;
    do {
        got = ::pread(fd, reply.output.data() + 4, wanted, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        spdlog::warn("Read error: {}", std::strerror(errno));
        return fail(status::kUnsuccessful);
    }
    reply.output.resize(4 + static_cast<std::size_t>(got));
    const auto n = static_cast<std::uint32_t>(got);
    // The length prefix is little-endian. For example 300 bytes gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i) reply.output[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

void write_device(BackendState& s, const IrpRequest& req, IrpReply& reply) {
    WireReader r(req.input);
    const std::uint32_t length = r.u32();
    const std::uint64_t offset = r.u64();
    // The 20 bytes skipped lie between Offset and the data.
    r.skip(20);
    const auto data = r.bytes(length);
    WireWriter w(reply.output);
    // The reply is the written length (u32) followed by one zero byte.
    auto answer = [&](std::uint32_t code, std::uint32_t written) {
        reply.io_status = code;
        w.u32(written);
        w.u8(0);
    };
    if (!r.ok()) return answer(status::kUnsuccessful, 0);
    const int fd = s.file_fd(req.file_id);
    if (fd < 0) return answer(status::kNoSuchFile, 0);
    if (s.on_read_only_drive(req.file_id)) {
        spdlog::warn("Write error: drive {} is read-only", req.device_id);
        return answer(status::kAccessDenied, 0);
    }
    // The check subtracts from the limit, so offset plus size cannot overflow when it is tested.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - data.size()) {
        spdlog::warn("Write error: offset out of range");
        return answer(status::kUnsuccessful, 0);
    }
    // A short write(2) is continued until everything is written or the file system refuses.
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            spdlog::warn("Write error: {}", std::strerror(errno));
            return answer(status::kUnsuccessful, 0);
        }
        // A zero-byte write is treated as a refusal so the loop cannot spin forever.
        if (n == 0) {
            spdlog::warn("Written content len:{} is not equal to {}", done, data.size());
            return answer(status::kUnsuccessful, 0);
        }
        done += static_cast<std::size_t>(n);
    }
    // A failure after a partial write still answers 0 bytes written.
    answer(status::kSuccess, static_cast<std::uint32_t>(done));
}

void close_device(BackendState& s, const IrpRequest& req, IrpReply& reply) {
    const std::uint32_t id = req.file_id;
    // The file is synced before the handle is dropped. A failed sync is logged, but the close
    // still succeeds.
    if (const int fd = s.file_fd(id); fd >= 0) {
        int rc;
        do {
            rc = ::fsync(fd);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) spdlog::warn("Failed to sync file on close: {}", std::strerror(errno));
    }
    // The delete mark is read and cleared before the maps are erased.
    const bool marked = s.delete_on_close.erase(id) > 0;
    std::optional<HandlePath> path;
    // The path and device are copied out because the removal below needs them after the entries
    // are gone.
    if (auto it = s.file_path_map.find(id); it != s.file_path_map.end()) path = it->second;
    std::optional<std::uint32_t> device;
    if (auto it = s.file_device_map.find(id); it != s.file_device_map.end()) device = it->second;
    s.file_map.erase(id);
    s.file_path_map.erase(id);
    s.file_device_map.erase(id);
    s.file_dir_map.erase(id);
    // Removal runs after the handle's entries are erased.
    if (marked && path && device) remove_beneath(s, *device, *path);
    reply.io_status = status::kSuccess;
    // The reply is always success with five zero bytes, even for an unknown file id.
    WireWriter(reply.output).zeros(5);
}

}  // namespace glasshand_daemon::rdpdr
