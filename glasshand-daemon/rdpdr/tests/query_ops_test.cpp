// Information, directory and volume queries, with their byte layouts.
#include <fcntl.h>
#include <sys/statvfs.h>

#include "test_util.hpp"

namespace rdpdr_test {
namespace {

using Queries = DriveTest;

constexpr std::uint64_t kEpoch = 116444736000000000ull;  // 1970-01-01 as a FILETIME

// Sets access and modification times to the nanosecond on the link itself, never its target, and
// fails the test if the call fails.
void set_times(const fs::path& p, time_t atime, long atime_ns, time_t mtime, long mtime_ns) {
    struct timespec ts[2] = {{atime, atime_ns}, {mtime, mtime_ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// The initial query returns the first entry and each follow-up returns one more. Here the 4
// entries take 4 successful requests, and a fifth reports kNoMoreFiles.
TEST_F(Queries, ListingNEntriesTakesNPlusOneRequests) {
    fs::create_directory(root / "d");
    for (const char* name : {"one", "two", "three"}) write_file(root / "d" / name, name);
    fs::create_directory(root / "d" / "sub");
    const std::uint32_t id = open_ok("\\d", disposition::kOpen, kFileDirectoryFile);

    std::vector<std::string> names;
    IrpReply r = query_dir(id, true, "\\d\\*");
    ASSERT_EQ(r.io_status, status::kSuccess);
    names.push_back(entry_name(r));
    for (int i = 0; i < 3; ++i) {
        r = query_dir(id, false);
        ASSERT_EQ(r.io_status, status::kSuccess);
        names.push_back(entry_name(r));
    }
    for (int i = 0; i < 2; ++i) {  // the end keeps answering the end
        r = query_dir(id, false);
        EXPECT_EQ(r.io_status, status::kNoMoreFiles);
        // The end reply holds five zero bytes. Asking again repeats it and does not restart the
        // listing.
        EXPECT_EQ(r.output, Bytes(5, 0));
    }
    // Listing order is not fixed, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "sub", "three", "two"}));
}

TEST_F(Queries, EmptyDirectoriesAndMissingListings) {
    fs::create_directory(root / "empty");
    const std::uint32_t id = open_ok("\\empty", disposition::kOpen, kFileDirectoryFile);
    // A follow-up with no listing started answers kNoMoreFiles. An initial query on an empty
    // directory, a missing directory or an unknown handle answers kNoSuchFile.
    EXPECT_EQ(query_dir(id, false).io_status, status::kNoMoreFiles);  // no listing yet
    EXPECT_EQ(query_dir(id, true, "\\empty\\*").io_status, status::kNoSuchFile);
    EXPECT_EQ(query_dir(id, false).io_status, status::kNoMoreFiles);
    EXPECT_EQ(query_dir(id, true, "\\nowhere\\*").io_status, status::kNoSuchFile);
    EXPECT_EQ(query_dir(999, true, "\\*").io_status, status::kNoSuchFile);
    // A request built by hand through call, with these arguments, must also be answered
    // kNoSuchFile.
    EXPECT_EQ(call(major::kDirectoryControl, id, dir_body(3, true, "\\*"), minor::kQueryDirectory, 5).io_status,
              status::kNoSuchFile);
}

TEST_F(Queries, PatternsSelectMatchingEntriesCaseInsensitively) {
    for (const char* name : {"a.txt", "B.TXT", "c.log", "d", "e.tar.gz", "Ärger.txt", "ab"})
        write_file(root / name, "");
    fs::create_directory(root / "sub");
    write_file(root / "sub" / "inner.txt", "");
    const std::uint32_t id = open_ok("", disposition::kOpen, kFileDirectoryFile);
    using V = std::vector<std::string>;
    struct Case {
        const char* path;
        V want;
    };
    // The last path component is the pattern and the part before it picks the directory, so
    // "\\sub\\*" lists inside sub. Matching ignores case even beyond ASCII: "\\ä*" finds
    // "Ärger.txt". A name with no wildcard matches only itself, and a missing name matches
    // nothing.
    const Case cases[] = {
        {"\\*", {"a.txt", "ab", "B.TXT", "c.log", "d", "e.tar.gz", "sub", "Ärger.txt"}},
        {"\\*.txt", {"a.txt", "B.TXT", "Ärger.txt"}},
        {"\\*.TxT", {"a.txt", "B.TXT", "Ärger.txt"}},
        {"\\ä*", {"Ärger.txt"}},
        {"\\?.log", {"c.log"}},
        {"\\?", {"d"}},
        {"\\??", {"ab"}},
        {"\\<.gz", {"e.tar.gz"}},     // DOS star: up to the final dot
        {"\\<", {"ab", "d", "sub"}},  // ... so alone it takes names without a dot
        {"\\<\"", {"ab", "d", "sub"}},
        {"\\>", {"d"}},  // DOS question mark: one character or none before a dot
        {"\\>>", {"ab", "d"}},
        {"\\d\"*", {"d"}},  // DOS dot: a dot or the end of the name
        {"\\a\"txt", {"a.txt"}},
        {"\\sub\\*", {"inner.txt"}},
        {"\\sub\\*.log", {}},
        {"\\a.txt", {"a.txt"}},  // no wildcard: the one path itself
        {"\\zzz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Both sides are sorted, so the order inside each expected list does not matter.
        V want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(list(id, c.path), want);
    }
}

TEST_F(Queries, InitialQueryWithoutPatternReportsThePathItself) {
    const std::uint32_t id = open_ok("", disposition::kOpen, kFileDirectoryFile);
    // An empty path reports one entry for the opened directory itself, named "root". Its
    // attributes sit at offset 4 + 56: the 4-byte length prefix plus FileAttributes at 56 in the
    // entry.
    IrpReply r = query_dir(id, true, "");
    ASSERT_EQ(r.io_status, status::kSuccess);
    EXPECT_EQ(entry_name(r), "root");
    EXPECT_EQ(get32(r.output, 4 + 56), kAttributeDirectory);
    // A listing in progress survives such a query.
    write_file(root / "x", "");
    write_file(root / "y", "");
    // A wildcard listing returns one of x and y. The no-wildcard query for "\\x" is answered on
    // its own, and the follow-ups still continue the first listing: one more entry, then the end.
    ASSERT_EQ(query_dir(id, true, "\\*").io_status, status::kSuccess);
    ASSERT_EQ(query_dir(id, true, "\\x").io_status, status::kSuccess);
    EXPECT_EQ(query_dir(id, false).io_status, status::kSuccess);
    EXPECT_EQ(query_dir(id, false).io_status, status::kNoMoreFiles);
}

TEST_F(Queries, DirectoryEntryLayout) {
    write_file(root / "entry.bin", "12345");
    set_times(root / "entry.bin", 1000, 0, 2000, 500000000);
    const std::uint32_t id = open_ok("", disposition::kOpen, kFileDirectoryFile);
    IrpReply r = query_dir(id, true, "\\entry.*");
    ASSERT_EQ(r.io_status, status::kSuccess);
    const std::string name = "entry.bin";
    // Names are UTF-16LE, two bytes per ASCII character, so "entry.bin" takes 18 bytes. The reply
    // is a 4-byte length, 94 fixed bytes and the name.
    const std::uint32_t name_bytes = static_cast<std::uint32_t>(2 * name.size());
    ASSERT_EQ(r.output.size(), 4 + 94 + name_bytes);
    struct stat st {};
    ASSERT_EQ(::stat((root / name).c_str(), &st), 0);
    struct Field {
        const char* what;
        std::size_t offset;
        int size;
        std::uint64_t want;
    };
    // Times are 100 ns ticks since kEpoch, so an atime of 1000 s becomes kEpoch + 1000 × 10^7. The
    // 0.5 s of mtime is dropped. ChangeTime repeats LastWriteTime, CreationTime comes from ctime
    // seconds, and AllocationSize equals the 5-byte file size.
    const Field fields[] = {
        {"Length", 0, 4, 94 + name_bytes},
        {"NextEntryOffset", 4, 4, 0},
        {"FileIndex", 8, 4, 0},
        {"CreationTime", 12, 8, kEpoch + std::uint64_t(st.st_ctim.tv_sec) * 10000000},
        {"LastAccessTime", 20, 8, kEpoch + 1000ull * 10000000},
        {"LastWriteTime", 28, 8, kEpoch + 2000ull * 10000000},
        {"ChangeTime", 36, 8, kEpoch + 2000ull * 10000000},
        {"EndOfFile", 44, 8, 5},
        {"AllocationSize", 52, 8, 5},
        {"FileAttributes", 60, 4, kAttributeArchive},
        {"FileNameLength", 64, 4, name_bytes},
        {"EaSize", 68, 4, 0},
        {"ShortNameLength", 72, 1, 0},
        {"Reserved", 73, 1, 0},
    };
    for (const Field& f : fields) {
        const std::uint64_t got = f.size == 8   ? get64(r.output, f.offset)
                                  : f.size == 4 ? get32(r.output, f.offset)
                                                : r.output.at(f.offset);
        EXPECT_EQ(got, f.want) << f.what;
    }
    // With ShortNameLength 0, the 24-byte short name area from offset 74 up to 98 stays all zero.
    EXPECT_EQ(Bytes(r.output.begin() + 74, r.output.begin() + 98), Bytes(24, 0));  // ShortName
    EXPECT_EQ(entry_name(r), name);
}

TEST_F(Queries, OtherDirectoryClassesAreNotSupportedButAdvanceTheListing) {
    write_file(root / "p", "");
    write_file(root / "q", "");
    const std::uint32_t id = open_ok("", disposition::kOpen, kFileDirectoryFile);
    // A class other than the supported directory one answers kNotSupported with five zero bytes,
    // but it still consumes the first of "p" and "q". Only one follow-up then succeeds.
    IrpReply r = query_dir(id, true, "\\*", file_class::kNames);
    EXPECT_EQ(r.io_status, status::kNotSupported);
    EXPECT_EQ(r.output, Bytes(5, 0));
    EXPECT_EQ(query_dir(id, false).io_status, status::kSuccess);
    EXPECT_EQ(query_dir(id, false).io_status, status::kNoMoreFiles);
}

// A dangling symlink is still listed, and an entry removed after the listing began is skipped
// without ending the listing.
TEST_F(Queries, VanishedAndDanglingEntriesDoNotEndTheListing) {
    fs::create_directory(root / "d");
    for (const char* name : {"a", "b", "c"}) write_file(root / "d" / name, "");
    fs::create_symlink("nowhere", root / "d" / "dangling");
    const std::uint32_t id = open_ok("\\d", disposition::kOpen, kFileDirectoryFile);
    IrpReply first = query_dir(id, true, "\\d\\*");
    ASSERT_EQ(first.io_status, status::kSuccess);
    const std::string reported = entry_name(first);
    // Remove one of the entries not reported yet; every other one must still come.
    std::vector<std::string> expected;
    bool removed = false;
    for (const char* name : {"a", "b", "c"}) {
        if (name == reported) continue;
        if (!removed) {
            fs::remove(root / "d" / name);
            removed = true;
        } else {
            expected.push_back(name);
        }
    }
    // "dangling" is expected among the remaining entries unless the first query already reported
    // it.
    if (reported != "dangling") expected.push_back("dangling");
    std::vector<std::string> rest;
    for (IrpReply r = query_dir(id, false); r.io_status == status::kSuccess; r = query_dir(id, false))
        rest.push_back(entry_name(r));
    std::sort(rest.begin(), rest.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rest, expected);
}

TEST_F(Queries, InformationClassesAndLayouts) {
    write_file(root / "file.txt", "hello");
    // Basic information keeps whole seconds only, so an mtime 0.5 s past the epoch reports
    // LastWriteTime and ChangeTime as exactly kEpoch.
    set_times(root / "file.txt", 100, 0, 0, 500000000);  // mtime half a second after the epoch
    fs::create_directory(root / "dir");
    const std::uint32_t file = open_ok("\\file.txt");
    const std::uint32_t dir = open_ok("\\dir", disposition::kOpen, kFileDirectoryFile);
    struct stat fst {};
    ASSERT_EQ(::stat((root / "file.txt").c_str(), &fst), 0);
    struct stat dst {};
    ASSERT_EQ(::stat((root / "dir").c_str(), &dst), 0);

    Bytes basic;
    // Each expected reply starts with its payload length: 36 for basic (four 8-byte times plus 4
    // bytes of attributes), 22 for standard and 8 for attribute tag.
    put32(basic, 36);
    put64(basic, kEpoch + std::uint64_t(fst.st_ctim.tv_sec) * 10000000);
    put64(basic, kEpoch + 100ull * 10000000);
    put64(basic, kEpoch);  // the fractional second is dropped
    put64(basic, kEpoch);
    put32(basic, kAttributeArchive);
    Bytes standard_file;
    put32(standard_file, 22);
    put64(standard_file, 5);
    put64(standard_file, 5);
    put32(standard_file, 1);
    // For standard information, allocation and end of file are both the size, links are 1, then
    // come a delete-pending byte and a directory byte: 0 and 0 here, 0 and 1 for the directory
    // below.
    standard_file.insert(standard_file.end(), {0, 0});
    Bytes standard_dir;
    put32(standard_dir, 22);
    put64(standard_dir, std::uint64_t(dst.st_size));
    put64(standard_dir, std::uint64_t(dst.st_size));
    put32(standard_dir, 1);
    standard_dir.insert(standard_dir.end(), {0, 1});
    Bytes tag_dir;
    put32(tag_dir, 8);
    put32(tag_dir, kAttributeDirectory);
    put32(tag_dir, 0);
    struct Case {
        const char* name;
        std::uint32_t id;
        std::uint32_t info_class;
        std::uint32_t want_status;
        Bytes want;
    };
    // An unsupported class answers kUnsuccessful and an unknown handle answers kNoSuchFile, each
    // with four zero bytes of output.
    const Case cases[] = {
        {"basic", file, file_class::kBasic, status::kSuccess, basic},
        {"standard file", file, file_class::kStandard, status::kSuccess, standard_file},
        {"standard directory", dir, file_class::kStandard, status::kSuccess, standard_dir},
        {"attribute tag", dir, file_class::kAttributeTag, status::kSuccess, tag_dir},
        {"unsupported class", file, 18, status::kUnsuccessful, Bytes(4, 0)},
        {"no handle", 4242, file_class::kBasic, status::kNoSuchFile, Bytes(4, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrpReply r = query_info(c.id, c.info_class);
        EXPECT_EQ(r.io_status, c.want_status);
        EXPECT_EQ(r.output, c.want);
    }
    // Delete pending is not reported.
    set_info(file, file_class::kDisposition, {1});
    EXPECT_EQ(query_info(file, file_class::kStandard).output, standard_file);
    set_info(file, file_class::kDisposition, {0});
}

TEST_F(Queries, AttributesFollowNamesAndPermissions) {
    write_file(root / ".env", "");
    fs::create_directory(root / ".git");
    write_file(root / "ro", "");
    fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write_file(root / "..x", "");
    write_file(root / "plain", "");
    struct Case {
        const char* path;
        std::uint32_t options;
        std::uint32_t want;
    };
    // A leading single dot, as in .env and .git, and a read-only permission each move the value
    // away from the plain file's. "..x" reads the same as plain.
    const Case cases[] = {
        // clang-format off
        {"\\.env", 0, 0x22}, {"\\.git", kFileDirectoryFile, 0x12}, {"\\ro", 0, 0x21},
        {"\\..x", 0, 0x20},  {"\\plain", 0, 0x20},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Created h = create(c.path, disposition::kOpen, c.options, kReadOnlyAccess);
        ASSERT_EQ(h.status, status::kSuccess);
        IrpReply r = query_info(h.file_id, file_class::kAttributeTag);
        EXPECT_EQ(get32(r.output, 4), c.want);
    }
}

TEST_F(Queries, VolumeClassesAndLayouts) {
    const std::uint32_t id = open_ok("", disposition::kOpen, kFileDirectoryFile);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(root.c_str(), &vfs), 0);
    // statvfs figures are turned into 4096-byte allocation units, the unit that the 8 sectors of
    // 512 bytes checked below describe.
    const std::uint64_t total = std::uint64_t(vfs.f_frsize) * vfs.f_blocks / 4096;
    const std::uint64_t avail = std::uint64_t(vfs.f_frsize) * vfs.f_bavail / 4096;
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);

    Bytes volume;
    const Bytes label = utf8_to_utf16le("GLASSHAND");
    // The payload is 18 fixed bytes plus the UTF-16LE label. "GLASSHAND" takes 18 bytes, so the
    // length is 36. The creation time is the root's ctime.
    put32(volume, 18 + static_cast<std::uint32_t>(label.size()));
    put64(volume, kEpoch + std::uint64_t(st.st_ctim.tv_sec) * 10000000);
    put32(volume, 0x12345678);
    put32(volume, static_cast<std::uint32_t>(label.size()));
    volume.insert(volume.end(), {0, 0});
    volume.insert(volume.end(), label.begin(), label.end());
    Bytes attribute;
    const Bytes ntfs = utf8_to_utf16le("NTFS");
    // The payload is 12 fixed bytes plus "NTFS" in UTF-16LE (8 bytes), so the length is 20.
    put32(attribute, 12 + static_cast<std::uint32_t>(ntfs.size()));
    put32(attribute, 7);
    put32(attribute, 260);
    put32(attribute, static_cast<std::uint32_t>(ntfs.size()));
    attribute.insert(attribute.end(), ntfs.begin(), ntfs.end());
    struct Case {
        const char* name;
        std::uint32_t info_class;
        std::uint32_t want_status;
        Bytes want;  // empty: check the size figures instead
    };
    const Case cases[] = {
        {"volume", volume_class::kVolume, status::kSuccess, volume},
        {"attribute", volume_class::kAttribute, status::kSuccess, attribute},
        {"device", volume_class::kDevice, status::kUnsuccessful, Bytes(4, 0)},
        {"size", volume_class::kSize, status::kSuccess, {}},
        {"full size", volume_class::kFullSize, status::kSuccess, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrpReply r = query_volume(id, c.info_class);
        EXPECT_EQ(r.io_status, c.want_status);
        if (!c.want.empty()) {
            EXPECT_EQ(r.output, c.want);
        } else if (c.info_class == volume_class::kSize) {
            ASSERT_EQ(r.output.size(), 28u);
            EXPECT_EQ(get32(r.output, 0), 24u);
            EXPECT_NEAR(double(get64(r.output, 4)), double(total), 2.0);
            EXPECT_NEAR(double(get64(r.output, 12)), double(avail), 4096.0);  // others write meanwhile
            EXPECT_EQ(get32(r.output, 20), 8u);
            EXPECT_EQ(get32(r.output, 24), 512u);
        } else {
            ASSERT_EQ(r.output.size(), 36u);
            EXPECT_EQ(get32(r.output, 0), 32u);
            EXPECT_NEAR(double(get64(r.output, 4)), double(total), 2.0);
            // Full size repeats the available units twice, so the caller's share and the volume's
            // free space are always equal here.
            EXPECT_EQ(get64(r.output, 12), get64(r.output, 20));
            EXPECT_EQ(get32(r.output, 28), 8u);
            EXPECT_EQ(get32(r.output, 32), 512u);
        }
    }
    EXPECT_EQ(query_volume(31337, volume_class::kSize).io_status, status::kNoSuchFile);
}

TEST_F(Queries, VolumeFiguresFallBackWhenTheRootCannotBeRead) {
    write_file(root / "f", "");
    const std::uint32_t id = open_ok("\\f");
    // Once the root is renamed away, the volume figures cannot be read. The query still succeeds
    // and reports fixed fallback values instead of an error.
    fs::rename(root, base / "moved");
    IrpReply r = query_volume(id, volume_class::kSize);
    EXPECT_EQ(r.io_status, status::kSuccess);
    EXPECT_EQ(get64(r.output, 4), 0x1900000u);
    EXPECT_EQ(get64(r.output, 12), 0xC80000u);
}

TEST(DiskSpace, ReportsStatvfsFiguresAndRefusesNul) {
    auto space = get_disk_space("/");
    ASSERT_TRUE(space.ok());
    EXPECT_GT(space->total_bytes, 0u);
    // The string_view spans an embedded NUL, so the path is refused with "Invalid path" before any
    // system call. A missing folder also fails.
    auto bad = get_disk_space(std::string_view("/tmp\0x", 6));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid path");
    EXPECT_FALSE(get_disk_space("/no/such/folder/here").ok());
}

}  // namespace
}  // namespace rdpdr_test
