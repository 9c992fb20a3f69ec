// Helpers for the drive backend tests: a temporary folder with a drive root inside it, request
// builders in the wire layout and reply readers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "glasshand_daemon/rdpdr/backend.hpp"
#include "glasshand_daemon/rdpdr/utf16.hpp"

namespace rdpdr_test {

namespace fs = std::filesystem;
using namespace glasshand_daemon::rdpdr;
using Bytes = std::vector<std::uint8_t>;

// Little-endian: 0x01020304 is appended as 04 03 02 01.
inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Appends n zero bytes, used for the reserved padding of request bodies.
inline void zeros(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0); }

// UTF-16LE of an ASCII/UTF-8 path with the terminating NUL, as the server sends it.
inline Bytes wire_text(const std::string& s, bool terminate = true) {
    // With terminate, two zero bytes are appended, so "\\f" becomes 4 bytes plus 2, and "" becomes
    // only the 2-byte NUL.
    Bytes b = utf8_to_utf16le(s);
    if (terminate) b.insert(b.end(), {0, 0});
    return b;
}

inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    // b.at() throws std::out_of_range if fewer than four bytes follow `at`, so a short reply fails
    // the test instead of reading past the buffer.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(b.at(at + i)) << (8 * i);
    return v;
}
inline std::uint64_t get64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(b.at(at + i)) << (8 * i);
    return v;
}

// ---- Request bodies (the bytes after the device I/O header) ---------------------------------

inline constexpr std::uint32_t kReadWriteAccess = 0x0012019F;
inline constexpr std::uint32_t kReadOnlyAccess = 0x00120089;

// The fields follow the create request order: DesiredAccess, AllocationSize, FileAttributes,
// SharedAccess, CreateDisposition, CreateOptions, PathLength, then the path. PathLength counts
// bytes including the NUL.
inline Bytes create_body(const std::string& path, std::uint32_t disp, std::uint32_t options = 0,
                         std::uint32_t access = kReadWriteAccess) {
    Bytes b;
    const Bytes p = wire_text(path);
    put32(b, access);
    put64(b, 0);  // AllocationSize
    put32(b, 0);  // FileAttributes
    put32(b, 7);  // SharedAccess
    put32(b, disp);
    put32(b, options);
    put32(b, static_cast<std::uint32_t>(p.size()));
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Length and Offset, then the 20 reserved bytes the request body carries before any data.
inline Bytes read_body(std::uint32_t length, std::uint64_t offset) {
    Bytes b;
    put32(b, length);
    put64(b, offset);
    zeros(b, 20);
    return b;
}

// Same header as a read, but Length is the data size and the data follows the padding.
inline Bytes write_body(std::uint64_t offset, const std::string& data) {
    Bytes b;
    put32(b, static_cast<std::uint32_t>(data.size()));
    put64(b, offset);
    zeros(b, 20);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// FsInformationClass, then a zero Length and 24 reserved bytes: query requests carry no input
// buffer.
inline Bytes class_body(std::uint32_t info_class) {
    Bytes b;
    put32(b, info_class);
    put32(b, 0);
    zeros(b, 24);
    return b;
}

// The path and its length are sent only on the initial query. Follow-up queries have PathLength 0
// and continue the listing started by the initial one.
inline Bytes dir_body(std::uint32_t info_class, bool initial, const std::string& path) {
    Bytes b;
    const Bytes p = initial ? wire_text(path) : Bytes{};
    put32(b, info_class);
    b.push_back(initial ? 1 : 0);
    put32(b, static_cast<std::uint32_t>(p.size()));
    zeros(b, 23);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Length is the size of `buffer`, which follows 24 reserved bytes, and it is the value echoed in
// the first four bytes of a set reply.
inline Bytes set_body(std::uint32_t info_class, const Bytes& buffer) {
    Bytes b;
    put32(b, info_class);
    put32(b, static_cast<std::uint32_t>(buffer.size()));
    zeros(b, 24);
    b.insert(b.end(), buffer.begin(), buffer.end());
    return b;
}

// ReplaceIfExists byte, RootDirectory byte, then FileNameLength and the NUL-terminated UTF-16LE
// name. An empty target still carries the 2-byte NUL, so its length is 2.
inline Bytes rename_buffer(const std::string& target, bool replace) {
    Bytes b;
    const Bytes name = wire_text(target);
    b.push_back(replace ? 1 : 0);
    b.push_back(0);  // RootDirectory
    put32(b, static_cast<std::uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// ---- Files ----------------------------------------------------------------------------------

inline void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A temporary folder per test holding the drive root "root" (device 1).
class DriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "rdpdr-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, hence the writable data(). On failure ASSERT_NE
        // ends SetUp and the test body does not run.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        root = base / "root";
        fs::create_directory(root);
        // The drive root is the "root" child, not base, so that base can hold it and be removed as
        // a whole.
        backend.add_drive(1, root.string(), "share");
    }
    void TearDown() override {
        std::error_code ec;
        // Owner permissions are added to base before removal. The error_code overloads keep
        // TearDown from throwing.
        fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(base, ec);
    }

    IrpReply call(std::uint32_t major_fn, std::uint32_t file_id, const Bytes& body, std::uint32_t minor_fn = 0,
                  std::uint32_t device_id = 1) {
        IrpRequest req;
        req.device_id = device_id;
        req.file_id = file_id;
        // Pre-increment gives every request a distinct completion id starting at 1.
        req.completion_id = ++completion;
        req.major_function = major_fn;
        req.minor_function = minor_fn;
        req.input = body;
        return backend.handle_drive_io_request(req);
    }

    struct Created {
        std::uint32_t status;
        std::uint32_t file_id;
        std::uint8_t information;
    };
    Created create(const std::string& path, std::uint32_t disp, std::uint32_t options = 0,
                   std::uint32_t access = kReadWriteAccess, std::uint32_t device_id = 1) {
        // A create has no handle yet, so it goes with file id 0. Its reply is the 4-byte FileId
        // followed by one Information byte.
        IrpReply r = call(major::kCreate, 0, create_body(path, disp, options, access), 0, device_id);
        EXPECT_EQ(r.output.size(), 5u);
        return {r.io_status, get32(r.output, 0), r.output.at(4)};
    }
    // Opens a file or directory that must open; returns its file id.
    std::uint32_t open_ok(const std::string& path, std::uint32_t disp = disposition::kOpen, std::uint32_t options = 0) {
        Created c = create(path, disp, options);
        // EXPECT, not ASSERT: a failed open is reported, and the id from the reply is still
        // returned.
        EXPECT_EQ(c.status, status::kSuccess) << path;
        return c.file_id;
    }
    IrpReply read(std::uint32_t id, std::uint32_t length, std::uint64_t offset) {
        return call(major::kRead, id, read_body(length, offset));
    }
    IrpReply write(std::uint32_t id, std::uint64_t offset, const std::string& data) {
        return call(major::kWrite, id, write_body(offset, data));
    }
    // A close carries 32 zero bytes of padding as its body.
    IrpReply close(std::uint32_t id) { return call(major::kClose, id, Bytes(32, 0)); }
    IrpReply query_info(std::uint32_t id, std::uint32_t info_class) {
        return call(major::kQueryInformation, id, class_body(info_class));
    }
    IrpReply query_volume(std::uint32_t id, std::uint32_t info_class) {
        return call(major::kQueryVolumeInformation, id, class_body(info_class));
    }
    IrpReply query_dir(std::uint32_t id, bool initial, const std::string& path = "",
                       std::uint32_t info_class = file_class::kBothDirectory, std::uint32_t device_id = 1) {
        return call(major::kDirectoryControl, id, dir_body(info_class, initial, path), minor::kQueryDirectory,
                    device_id);
    }
    IrpReply set_info(std::uint32_t id, std::uint32_t info_class, const Bytes& buffer) {
        return call(major::kSetInformation, id, set_body(info_class, buffer));
    }

    // The file name of a FileBothDirectoryInformation reply.
    static std::string entry_name(const IrpReply& r) {
        // The 4 skips the reply's Length field. 60 and 94 are the offsets of FileNameLength and
        // FileName inside the FileBothDirectoryInformation record.
        const std::uint32_t name_length = get32(r.output, 4 + 60);
        std::span<const std::uint8_t> name(r.output.data() + 4 + 94, name_length);
        // Invalid UTF-16 shows up as "<bad>" instead of throwing.
        return utf16le_to_utf8(name).value_or("<bad>");
    }
    // Every name of a full listing of `pattern_path` on an open directory handle.
    std::vector<std::string> list(std::uint32_t dir_id, const std::string& pattern_path, std::uint32_t device_id = 1) {
        std::vector<std::string> names;
        IrpReply r = query_dir(dir_id, true, pattern_path, file_class::kBothDirectory, device_id);
        // An initial query that matches nothing must answer kNoSuchFile, which gives an empty
        // list.
        if (r.io_status != status::kSuccess) {
            EXPECT_EQ(r.io_status, status::kNoSuchFile);
            return names;
        }
        names.push_back(entry_name(r));
        // The guard bounds the loop at 10000 follow-up queries, so a backend that never answers
        // kNoMoreFiles cannot hang the test.
        for (int guard = 0; guard < 10000; ++guard) {
            r = query_dir(dir_id, false, "", file_class::kBothDirectory, device_id);
            if (r.io_status != status::kSuccess) {
                EXPECT_EQ(r.io_status, status::kNoMoreFiles);
                break;
            }
            names.push_back(entry_name(r));
        }
        // Sorted so that tests compare against a fixed order whatever order the backend lists in.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path base;
    fs::path root;
    MultiDriveBackend backend;
    // Source of completion ids; only call increments it.
    std::uint32_t completion = 0;
};

}  // namespace rdpdr_test
