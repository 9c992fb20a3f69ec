// Information, directory and volume queries.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glasshand_util/text.hpp>

#include "glasshand_daemon/rdpdr/file_metadata.hpp"
#include "glasshand_daemon/rdpdr/utf16.hpp"
#include "glasshand_daemon/rdpdr/wildcards.hpp"
#include "state.hpp"
#include "wire.hpp"

namespace glasshand_daemon::rdpdr {

namespace {

// Longest directory-query pattern that is matched; a longer one matches nothing (no name that the
// file system can hold needs more).
constexpr std::size_t kMaxPatternBytes = 4096;

// Fallback disk figures in 4096-byte units: 100 GiB total, 50 GiB available.
constexpr std::uint64_t kFallbackTotalUnits = 0x1900000;
constexpr std::uint64_t kFallbackAvailableUnits = 0xC80000;

// A negative st_size is reported as 0, so the unsigned size fields in replies never wrap to a huge
// value.
std::uint64_t size_of(const struct stat& st) { return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size); }

// Writes the four 8-byte time fields in the order that the basic-information and directory replies
// both use; only whole seconds are converted, and the nanosecond parts are dropped.
void write_times(WireWriter& w, const struct stat& st) {
    w.i64(to_filetime(st.st_ctim.tv_sec));  // CreationTime: status change
    w.i64(to_filetime(st.st_atim.tv_sec));  // LastAccessTime
    w.i64(to_filetime(st.st_mtim.tv_sec));  // LastWriteTime
    w.i64(to_filetime(st.st_mtim.tv_sec));  // ChangeTime: modification
}

// A failed information or volume query: the status and Length 0.
void fail_buffer(IrpReply& reply, std::uint32_t code) {
    reply.io_status = code;
    // The four zero bytes are the Length field; assign replaces anything already written, so a
    // handler may call this after it has started its reply.
    reply.output.assign(4, 0);
}

// The end of a directory reply without an entry: Length 0 and a padding byte.
void fail_directory(IrpReply& reply, std::uint32_t code) {
    reply.io_status = code;
    // Four zero bytes of Length plus one padding byte, five in all; both end-of-listing statuses
    // and errors use this shape.
    reply.output.assign(5, 0);
}

// One listed entry: its name as the file system gives it (bytes that are not necessarily UTF-8)
// and its metadata.
struct DirEntry {
    std::string name;
    struct stat st {};
};

// The next entry of a listing that is neither "." nor ".." and matches its pattern. Metadata
// follows links that stay inside the drive; a link that leaves it (or dangles) is described by
// itself, and an entry that vanished meanwhile is passed over.
std::optional<DirEntry> next_entry(int root_fd, DirIterState& listing) {
    DIR* dir = listing.iter.get();
    // A handle without an open stream has no further entries.
    if (dir == nullptr) return std::nullopt;
    // The pattern "*" skips the matcher, since it accepts every name.
    const bool everything = listing.pattern == "*";
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) return std::nullopt;  // end, or a read error
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        if (!everything && !wildcard_match(listing.pattern, name)) continue;
        DirEntry entry;
        entry.name = std::string(name);
        // Metadata is resolved from the drive root, so the path is the listing's directory beneath
        // the root plus the name; an empty relative_dir means the root itself.
        const std::string relative =
            listing.relative_dir.empty() ? entry.name : listing.relative_dir + "/" + entry.name;
        // O_PATH opens without reading, which is enough for fstat.
        UniqueFd target(open_beneath(root_fd, relative, O_PATH));
        if (target.valid() && ::fstat(target.get(), &entry.st) == 0) return entry;
        // The fallback stats the entry relative to the open directory without following a link, so
        // an escaping or dangling link is still listed.
        if (::fstatat(::dirfd(dir), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) == 0) return entry;
        // Both lookups failed, typically because the entry was removed after readdir; the loop
        // moves on to the next entry instead of ending the listing.
        spdlog::debug("Get metadata error (file may have been deleted): error={}", std::strerror(errno));
    }
}

// The directory reply for one entry, or the end status when there is none.
void make_query_dir_resp(IrpReply& reply, const std::optional<DirEntry>& entry, std::uint32_t info_class,
                         bool initial) {
    // An empty first query means nothing matched (no such file); an empty later query means the
    // listing is exhausted.
    const std::uint32_t end_status = initial ? status::kNoSuchFile : status::kNoMoreFiles;
    if (!entry) return fail_directory(reply, end_status);
    // Only FileBothDirectoryInformation is produced; any other class ends with NotSupported even
    // when an entry exists.
    if (info_class != file_class::kBothDirectory) {
        spdlog::debug("unsupported file class for query directory: {}", info_class);
        return fail_directory(reply, status::kNotSupported);
    }
    // A name that is not valid UTF-8 is sent as an empty name (FileNameLength 0), not as
    // replacement characters, and the attributes are then derived from the empty name too.
    const std::string name = glasshand_util::is_valid_utf8(entry->name) ? entry->name : std::string();
    const auto name16 = utf8_to_utf16le(name);
    const std::uint64_t size = size_of(entry->st);
    reply.io_status = status::kSuccess;
    WireWriter w(reply.output);
    // Length counts the 94 fixed bytes that follow it plus the name: for "a.txt" (10 UTF-16 bytes)
    // it is 104, and the output totals 108 bytes with no padding byte.
    w.u32(static_cast<std::uint32_t>(94 + name16.size()));  // FileBothDirectoryInformation
    w.u32(0);                                               // NextEntryOffset
    w.u32(0);                                               // FileIndex
    write_times(w, entry->st);
    w.u64(size);  // EndOfFile
    // AllocationSize repeats the byte size instead of rounding up to a block.
    w.u64(size);  // AllocationSize
    w.u32(file_attributes(entry->st, name));
    w.u32(static_cast<std::uint32_t>(name16.size()));
    w.u32(0);     // EaSize
    // No short name is offered, so its length is 0 and its 24-byte field is zeroed.
    w.u8(0);      // ShortNameLength
    w.u8(0);      // Reserved
    w.zeros(24);  // ShortName
    w.bytes(name16);
}

}  // namespace

void query_information(BackendState& s, const IrpRequest& req, IrpReply& reply) {
    WireReader r(req.input);
    // The information class is the first 4 bytes of the input; a shorter input leaves the reader
    // failed.
    const std::uint32_t info_class = r.u32();
    if (!r.ok()) return fail_buffer(reply, status::kUnsuccessful);
    spdlog::debug("query_information: file_id={}, class={}", req.file_id, info_class);
    auto path = s.file_path_map.find(req.file_id);
    if (path == s.file_path_map.end()) {
        spdlog::warn("query_information: no such file_id={} in file_path_map", req.file_id);
        return fail_buffer(reply, status::kNoSuchFile);
    }
    spdlog::debug("query_information: file_id={} -> path=\"{}\"", req.file_id, path->second.local);
    struct stat st {};
    // Metadata comes from the open file when there is one, else from the path beneath the drive
    // root; a failure answers before the class is examined, so even an unsupported class reports
    // the lookup error.
    if (const int rc = s.stat_handle(req.file_id, st); rc != 0) {
        spdlog::warn("query_information: Get file metadata error for file_id={}, error={}", req.file_id,
                     rc == -EXDEV ? "path leaves the drive root" : std::strerror(-rc));
        // -EXDEV maps to access denied, and any other error to Unsuccessful.
        return fail_buffer(reply, status_for_resolve_error(rc, status::kUnsuccessful));
    }
    // Attributes depend on both the metadata and the final path component, which is passed as the
    // name.
    const std::uint32_t attrs = file_attributes(st, final_component(path->second.local));
    WireWriter w(reply.output);
    // Success is set before the switch; the default branch overwrites it through fail_buffer.
    reply.io_status = status::kSuccess;
    switch (info_class) {
        case file_class::kBasic:
            // 36 = four 8-byte times plus 4 bytes of attributes.
            w.u32(36);
            write_times(w, st);
            w.u32(attrs);
            return;
        case file_class::kStandard:
            // 22 = two 8-byte sizes, a 4-byte link count and two flag bytes.
            w.u32(22);
            w.u64(size_of(st));  // AllocationSize
            w.u64(size_of(st));  // EndOfFile
            w.u32(1);            // NumberOfLinks
            w.u8(0);             // DeletePending
            w.u8(S_ISDIR(st.st_mode) ? 1 : 0);
            return;
        case file_class::kAttributeTag:
            // 8 = attributes and reparse tag, 4 bytes each.
            w.u32(8);
            w.u32(attrs);
            w.u32(0);  // ReparseTag
            return;
        default:
            spdlog::debug("unsupported file info class: {}", info_class);
            return fail_buffer(reply, status::kUnsuccessful);
    }
}

void query_directory(BackendState& s, const IrpRequest& req, IrpReply& reply) {
    WireReader r(req.input);
    const std::uint32_t info_class = r.u32();
    // Only the first query of a listing carries a path that is used; later queries just advance
    // the stored listing.
    const bool initial = r.u8() != 0;
    const std::uint32_t path_length = r.u32();
    // The 23 bytes between the path length and the path are skipped unread.
    r.skip(23);
    const auto path_bytes = r.bytes(path_length);
    // A truncated request, with fewer bytes than path_length promises, fails here before any
    // lookup.
    if (!r.ok()) return fail_directory(reply, status::kUnsuccessful);
    std::string server_path;
    if (initial) {
        // Odd lengths, embedded NULs and unpaired surrogates are rejected; trailing NUL units are
        // trimmed first.
        auto decoded = utf16le_to_utf8(path_bytes);
        if (!decoded) {
            spdlog::debug("query_directory: path is not valid UTF-16");
            return fail_directory(reply, status::kUnsuccessful);
        }
        server_path = std::move(*decoded);
    }
    spdlog::debug("query_directory: device_id={}, file_id={}, path=\"{}\", initial_query={}", req.device_id,
                  req.file_id, server_path, initial ? 1 : 0);
    auto handle = s.file_path_map.find(req.file_id);
    if (handle == s.file_path_map.end()) {
        spdlog::warn("query_directory: no file_id={} in file_path_map, registered_files=[{}]", req.file_id,
                     s.registered_files());
        return fail_directory(reply, status::kNoSuchFile);
    }
    spdlog::debug("query_directory: file_id={} -> parent_path=\"{}\"", req.file_id, handle->second.local);
    // The device id selects the drive root; listing paths are resolved beneath it, not beneath the
    // handle's own path.
    const DriveRoot* root = s.drive(req.device_id);
    if (root == nullptr) {
        spdlog::warn("No base path for device {}", req.device_id);
        return fail_directory(reply, status::kNoSuchFile);
    }
    UniqueFd root_fd(open_drive_root(root->path));
    // Without the root nothing can be listed, so the reply is the plain end status for this kind
    // of query.
    if (!root_fd.valid()) return make_query_dir_resp(reply, std::nullopt, info_class, initial);

    if (!initial) {
        auto listing = s.file_dir_map.find(req.file_id);
        std::optional<DirEntry> entry;
        // A later query with no stored listing for the handle ends with NoMoreFiles.
        if (listing != s.file_dir_map.end()) entry = next_entry(root_fd.get(), listing->second);
        return make_query_dir_resp(reply, entry, info_class, initial);
    }

    // The final component is a pattern when it holds a wildcard: list the directory before it,
    // keeping the matching entries. Without a wildcard the path names the one entry to report.
    const std::size_t sep = server_path.find_last_of("\\/");
    // For "\docs\*.txt" the separator is at 5, the pattern is "*.txt" and the directory part is
    // "\docs"; for "*" there is no separator, the whole path is the pattern and the directory part
    // is empty.
    const std::string pattern = sep == std::string::npos ? server_path : server_path.substr(sep + 1);
    if (has_wildcards(pattern)) {
        const std::string dir_part = sep == std::string::npos ? std::string() : server_path.substr(0, sep);
        MappedPath dir = map_drive_path(root->path, dir_part);
        const int fd = open_beneath(root_fd.get(), dir.relative, O_RDONLY | O_DIRECTORY);
        // -EXDEV means resolution would leave the root, and is reported as access denied rather
        // than as an empty match.
        if (fd == -EXDEV) {
            spdlog::warn("query_directory: path leaves the root of drive {}", req.device_id);
            return fail_directory(reply, status::kAccessDenied);
        }
        // Other open failures and overlong patterns report the end status, like a pattern that
        // matches nothing; the descriptor is closed when only the pattern length fails.
        if (fd < 0 || pattern.size() > kMaxPatternBytes) {
            if (fd >= 0) ::close(fd);
            return make_query_dir_resp(reply, std::nullopt, info_class, initial);
        }
        // On success the stream takes over the descriptor, so it must not be closed separately; on
        // failure the descriptor still needs closing here.
        DIR* stream = ::fdopendir(fd);
        if (stream == nullptr) {
            ::close(fd);
            return make_query_dir_resp(reply, std::nullopt, info_class, initial);
        }
        // The first matching entry is read before the listing is stored, so the stored stream is
        // positioned for the next query.
        DirIterState listing{std::move(dir.local), std::move(dir.relative), pattern, DirStream(stream)};
        std::optional<DirEntry> entry = next_entry(root_fd.get(), listing);
        // insert_or_assign replaces any earlier listing on the same handle, which restarts the
        // enumeration.
        s.file_dir_map.insert_or_assign(req.file_id, std::move(listing));
        return make_query_dir_resp(reply, entry, info_class, initial);
    }

    // Without a wildcard, the path itself is resolved beneath the root and reported as the only
    // entry, and no listing is stored.
    MappedPath single = map_drive_path(root->path, server_path);
    UniqueFd target(open_beneath(root_fd.get(), single.relative, O_PATH));
    // A failed open leaves the negative errno in the descriptor holder, so -EXDEV is recognized by
    // its value.
    if (target.get() == -EXDEV) {
        spdlog::warn("query_directory: path leaves the root of drive {}", req.device_id);
        return fail_directory(reply, status::kAccessDenied);
    }
    std::optional<DirEntry> entry;
    DirEntry found;
    if (target.valid() && ::fstat(target.get(), &found.st) == 0) {
        // The reported name is the final component of the mapped local path, not the requested
        // text.
        found.name = final_component(single.local);
        entry = std::move(found);
    } else {
        // When the open succeeded, errno comes from fstat; otherwise the held value is the negated
        // open error.
        spdlog::debug("Get metadata error (file may have been deleted): error={}",
                      std::strerror(target.valid() ? errno : -target.get()));
    }
    make_query_dir_resp(reply, entry, info_class, initial);
}

void query_volume_information(BackendState& s, const IrpRequest& req, IrpReply& reply) {
    WireReader r(req.input);
    const std::uint32_t info_class = r.u32();
    if (!r.ok()) return fail_buffer(reply, status::kUnsuccessful);
    auto handle = s.file_path_map.find(req.file_id);
    if (handle == s.file_path_map.end()) {
        spdlog::warn("no such file");
        return fail_buffer(reply, status::kNoSuchFile);
    }
    // Disk space is measured on the drive's base path when it is known, else on the handle's own
    // local path.
    const std::string base = s.get_base_path_for_file(req.file_id).value_or(handle->second.local);
    std::uint64_t total_units = kFallbackTotalUnits;
    std::uint64_t available_units = kFallbackAvailableUnits;
    if (auto space = get_disk_space(base)) {
        // Byte counts become 4096-byte units, truncated: 10,000 bytes give 2 units; 4096 equals
        // the 8 sectors of 512 bytes reported below.
        total_units = space->total_bytes / 4096;
        available_units = space->available_bytes / 4096;
    } else {
        // The fallback figures stay in place and the query still succeeds.
        spdlog::warn("Failed to get disk space: e={}", space.error());
    }
    WireWriter w(reply.output);
    reply.io_status = status::kSuccess;
    switch (info_class) {
        case volume_class::kVolume: {
            struct stat st {};
            // The creation time is the handle's status-change time, or 0 when its metadata cannot
            // be read; that failure does not fail the query.
            const std::int64_t created = s.stat_handle(req.file_id, st) == 0 ? to_filetime(st.st_ctim.tv_sec) : 0;
            const auto label = utf8_to_utf16le("GLASSHAND");
            // 18 = an 8-byte time, a 4-byte serial, a 4-byte label length and two flag bytes; the
            // label length is counted in UTF-16 bytes.
            w.u32(static_cast<std::uint32_t>(18 + label.size()));
            w.i64(created);
            w.u32(0x12345678);  // VolumeSerialNumber
            w.u32(static_cast<std::uint32_t>(label.size()));
            w.u8(0);  // SupportsObjects
            w.u8(0);  // Reserved
            w.bytes(label);
            return;
        }
        case volume_class::kSize:
            // 24 = two 8-byte unit counts plus two 4-byte fields; 8 × 512 is the 4096-byte unit
            // used for the counts.
            w.u32(24);
            w.u64(total_units);
            w.u64(available_units);
            w.u32(8);    // SectorsPerAllocationUnit
            w.u32(512);  // BytesPerSector
            return;
        case volume_class::kAttribute: {
            const auto name = utf8_to_utf16le("NTFS");
            // 12 = attributes, maximum component length and name length, 4 bytes each, followed by
            // the UTF-16 name.
            w.u32(static_cast<std::uint32_t>(12 + name.size()));
            w.u32(0x00000007);  // case-sensitive search, case-preserved names, Unicode on disk
            w.u32(260);         // MaximumComponentNameLength
            w.u32(static_cast<std::uint32_t>(name.size()));
            w.bytes(name);
            return;
        }
        case volume_class::kFullSize:
            // 32 = three 8-byte unit counts and two 4-byte fields; caller and actual availability
            // are reported alike.
            w.u32(32);
            w.u64(total_units);
            w.u64(available_units);  // CallerAvailableAllocationUnits
            w.u64(available_units);  // ActualAvailableAllocationUnits
            w.u32(8);
            w.u32(512);
            return;
        // Unknown classes fail only after the disk-space lookup has run; fail_buffer replaces the
        // success status set above.
        default: spdlog::warn("unsupported volume class"); return fail_buffer(reply, status::kUnsuccessful);
    }
}

}  // namespace glasshand_daemon::rdpdr
