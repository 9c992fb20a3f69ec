// Set information: end of file, delete on close and rename.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "glasshand_daemon/rdpdr/utf16.hpp"
#include "state.hpp"
#include "wire.hpp"

namespace glasshand_daemon::rdpdr {

namespace {

// Log text for a negative errno; -EXDEV, the code for a path that would leave the root, gets its
// own wording.
const char* error_text(int negative_errno) {
    return negative_errno == -EXDEV ? "path leaves the drive root" : std::strerror(-negative_errno);
}

// Renames beneath the root. Without `replace` an existing target is never destroyed: the kernel
// refuses atomically (RENAME_NOREPLACE); on a file system without that flag a file is moved by a
// hard link (which also refuses an existing name) and the old name removed.
int rename_beneath(int root_fd, std::string_view from, std::string_view to, bool replace) {
    // Both parents are opened beneath the root and the final names are kept, so the rename acts on
    // names inside directories that are already resolved; each failure returns its -errno.
    auto source = open_parent_beneath(root_fd, from);
    if (!source) return source.error();
    auto target = open_parent_beneath(root_fd, to);
    if (!target) return target.error();
    const int from_dir = source->parent.get();
    const int to_dir = target->parent.get();
    const char* from_name = source->name.c_str();
    const char* to_name = target->name.c_str();
    // With replace, an existing target is overwritten by renameat.
    if (replace) return ::renameat(from_dir, from_name, to_dir, to_name) == 0 ? 0 : -errno;
    if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL is taken to mean the file system lacks RENAME_NOREPLACE; any other error, EEXIST
    // included, is returned as it is.
    if (errno != EINVAL) return -errno;
    struct stat st {};
    if (::fstatat(from_dir, from_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    // Directories cannot be hard-linked, so the fallback refuses them with -EINVAL.
    if (S_ISDIR(st.st_mode)) return -EINVAL;
    // linkat fails with EEXIST on an existing target, which keeps the no-replace rule.
    if (::linkat(from_dir, from_name, to_dir, to_name, 0) != 0) return -errno;
    if (::unlinkat(from_dir, from_name, 0) != 0) {
        // errno is saved before the cleanup unlink can change it; removing the new link leaves the
        // file under its old name only.
        const int saved = errno;
        ::unlinkat(to_dir, to_name, 0);
        return -saved;
    }
    return 0;
}

}  // namespace

void set_information(BackendState& s, const IrpRequest& req, IrpReply& reply) {
    WireReader r(req.input);
    // The input holds the class, the buffer length, 24 skipped bytes and then the buffer.
    const std::uint32_t info_class = r.u32();
    const std::uint32_t length = r.u32();
    r.skip(24);
    const auto buffer = r.bytes(length);
    WireWriter w(reply.output);
    // The reply's Length echoes the request's buffer size; a padding byte follows.
    auto answer = [&](std::uint32_t code) {
        // r is not read after the buffer, so r.ok() here reflects whether the request header and
        // buffer parsed.
        reply.io_status = code;
        w.u32(r.ok() ? length : 0);
        w.u8(0);
    };
    if (!r.ok()) return answer(status::kUnsuccessful);
    spdlog::debug("set_information: device_id={}, file_id={}, buffer_type={}", req.device_id, req.file_id, info_class);
    auto handle = s.file_path_map.find(req.file_id);
    if (handle == s.file_path_map.end()) {
        spdlog::warn("no such file");
        return answer(status::kNoSuchFile);
    }
    // The read-only check comes before the class switch, so every class is refused on a read-only
    // drive, even the classes that change nothing.
    if (s.on_read_only_drive(req.file_id)) {
        spdlog::warn("set_information: drive {} is read-only", req.device_id);
        return answer(status::kAccessDenied);
    }
    WireReader b(buffer);
    switch (info_class) {
        case file_class::kEndOfFile: {
            // Directory handles have no open file and get -1, which is reported as no such file.
            const int fd = s.file_fd(req.file_id);
            if (fd < 0) {
                spdlog::warn("no such file or is a directory");
                return answer(status::kNoSuchFile);
            }
            // The 64-bit value is reinterpreted as signed; ftruncate then extends or shortens the
            // file to that size.
            const auto end_of_file = static_cast<std::int64_t>(b.u64());
            if (!b.ok()) return answer(status::kUnsuccessful);
            int rc;
            // The call is retried while a signal interrupts it.
            do {
                rc = ::ftruncate(fd, static_cast<off_t>(end_of_file));
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                spdlog::warn("Failed to set end of file: error={}", std::strerror(errno));
                return answer(status::kUnsuccessful);
            }
            return answer(status::kSuccess);
        }
        case file_class::kDisposition: {
            // An empty buffer asks for deletion too.
            const bool delete_pending = length == 0 || b.u8() != 0;
            spdlog::debug("set_information DISPOSITION: file_id={}, delete_on_close={}", req.file_id, delete_pending);
            // Only the set is updated here and no file is removed; a repeated request is harmless
            // because the set holds each id once.
            if (delete_pending)
                s.delete_on_close.insert(req.file_id);
            else
                s.delete_on_close.erase(req.file_id);
            return answer(status::kSuccess);
        }
        case file_class::kRename: {
            // The buffer holds a replace flag byte, an ignored root-directory byte, a 4-byte name
            // length and the UTF-16 name.
            const bool replace = b.u8() != 0;
            b.u8();  // RootDirectory
            const std::uint32_t name_length = b.u32();
            const auto name_bytes = b.bytes(name_length);
            // A short buffer or an undecodable name fails the rename before anything on disk is
            // touched.
            const auto file_name = b.ok() ? utf16le_to_utf8(name_bytes) : std::nullopt;
            if (!file_name) {
                spdlog::debug("set_information RENAME: malformed target name");
                return answer(status::kUnsuccessful);
            }
            // This is a copy of the current paths, taken because the map entry is overwritten on
            // success.
            const HandlePath from = handle->second;
            spdlog::debug("set_information RENAME: file_id={}, from=\"{}\", to=\"{}\"", req.file_id, from.local,
                          *file_name);
            const DriveRoot* root = s.drive(req.device_id);
            if (root == nullptr) {
                spdlog::warn("No base path for device {}", req.device_id);
                return answer(status::kUnsuccessful);
            }
            // A handle that names the drive root itself cannot be moved.
            if (names_drive_root(from.relative)) {
                spdlog::warn("set_information RENAME FAILED: the drive root cannot be renamed");
                return answer(status::kAccessDenied);
            }
            // The new name is mapped from the drive root, not from the file's current directory.
            MappedPath to = map_drive_path(root->path, *file_name);
            UniqueFd root_fd(open_drive_root(root->path));
            int rc =
                root_fd.valid() ? rename_beneath(root_fd.get(), from.relative, to.relative, replace) : root_fd.get();
            if (rc != 0) {
                spdlog::warn("set_information RENAME FAILED: error={}", error_text(rc));
                spdlog::debug("set_information RENAME FAILED: from=\"{}\", to=\"{}\"", from.local, to.local);
                // An existing target without ReplaceIfExists is a name collision.
                return answer(!replace && rc == -EEXIST ? status::kObjectNameCollision
                                                        : status_for_resolve_error(rc, status::kUnsuccessful));
            }
            spdlog::debug("set_information RENAME SUCCESS: from=\"{}\", to=\"{}\"", from.local, to.local);
            // The handle now carries the new paths, so later requests on this id resolve the
            // renamed file.
            handle->second = HandlePath{std::move(to.local), std::move(to.relative)};
            return answer(status::kSuccess);
        }
        default:
            // Basic and allocation information (and any other class): accepted, nothing changes.
            return answer(status::kSuccess);
    }
}

}  // namespace glasshand_daemon::rdpdr
