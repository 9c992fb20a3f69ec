// Set information: end of file, rename (with and without replace) and accepted classes.
#include "test_util.hpp"

namespace rdpdr_test {
namespace {

using SetOps = DriveTest;

// Packs a size as the 8-byte little-endian field that both the end-of-file and the allocation
// buffers carry. A negative value keeps its two's-complement bits, so -1 goes out as eight 0xFF
// bytes.
Bytes end_of_file(std::int64_t v) {
    Bytes b;
    put64(b, static_cast<std::uint64_t>(v));
    return b;
}

TEST_F(SetOps, EndOfFileCutsAndExtends) {
    write_file(root / "f", "0123456789");
    const std::uint32_t id = open_ok("\\f");
    // The request buffer is the 8 bytes from end_of_file, so the reply's Length field below reads
    // 8.
    IrpReply r = set_info(id, file_class::kEndOfFile, end_of_file(4));
    EXPECT_EQ(r.io_status, status::kSuccess);
    EXPECT_EQ(r.output, (Bytes{8, 0, 0, 0, 0}));  // Length echoes the request's buffer, then padding
    EXPECT_EQ(read_file(root / "f"), "0123");
    // Growing from 4 to 6 bytes fills the new bytes with NUL, which is why the expected string is
    // built with an explicit length of 6.
    EXPECT_EQ(set_info(id, file_class::kEndOfFile, end_of_file(6)).io_status, status::kSuccess);
    EXPECT_EQ(read_file(root / "f"), std::string("0123\0\0", 6));
    EXPECT_EQ(set_info(id, file_class::kEndOfFile, end_of_file(0)).io_status, status::kSuccess);
    EXPECT_EQ(read_file(root / "f"), "");
    // -1 reaches the backend as the largest unsigned size and is refused with kUnsuccessful.
    EXPECT_EQ(set_info(id, file_class::kEndOfFile, end_of_file(-1)).io_status, status::kUnsuccessful);

    // An empty path with the directory option opens the drive root itself. The root is a
    // directory, so it has no end of file to set.
    const std::uint32_t dir = open_ok("", disposition::kOpen, kFileDirectoryFile);
    EXPECT_EQ(set_info(dir, file_class::kEndOfFile, end_of_file(0)).io_status, status::kNoSuchFile);
    // Id 555 was never handed out by a create, so any class on it answers kNoSuchFile.
    EXPECT_EQ(set_info(555, file_class::kBasic, Bytes(36, 0)).io_status, status::kNoSuchFile);
}

TEST_F(SetOps, RenameWithAndWithoutReplace) {
    struct Case {
        const char* name;
        const char* target;  // as the server sends it
        bool target_exists;
        bool replace;
        std::uint32_t want_status;
        const char* moved_to;  // where "src" content is afterwards
    };
    // Each row starts from a fresh root holding src.txt and an empty sub folder. moved_to names
    // the single place where SOURCE must be afterwards, and it is "src.txt" whenever the rename
    // must fail.
    const Case cases[] = {
        {"fresh name", "\\renamed.txt", false, false, status::kSuccess, "renamed.txt"},
        {"fresh name, replace set", "\\renamed.txt", false, true, status::kSuccess, "renamed.txt"},
        {"existing target kept", "\\target.txt", true, false, status::kObjectNameCollision, "src.txt"},
        {"existing target replaced", "\\target.txt", true, true, status::kSuccess, "target.txt"},
        {"into a subfolder from the root", "\\sub\\moved.txt", false, false, status::kSuccess, "sub/moved.txt"},
        {"into a missing folder", "\\nowhere\\x.txt", false, false, status::kUnsuccessful, "src.txt"},
        {"onto the drive root", "", false, true, status::kUnsuccessful, "src.txt"},
        {"onto the drive root by backslashes", "\\\\", false, true, status::kUnsuccessful, "src.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root / "sub");
        write_file(root / "src.txt", "SOURCE");
        // Adding 1 to the wire path skips its leading backslash, so "\\target.txt" becomes
        // root/"target.txt".
        if (c.target_exists) write_file(root / (c.target + 1), "TARGET");
        const std::uint32_t id = open_ok("\\src.txt");
        const Bytes buffer = rename_buffer(c.target, c.replace);
        IrpReply r = set_info(id, file_class::kRename, buffer);
        EXPECT_EQ(r.io_status, c.want_status);
        // The reply's first four bytes echo the size of the rename buffer whether the rename
        // succeeded or failed.
        EXPECT_EQ(get32(r.output, 0), buffer.size());
        EXPECT_EQ(read_file(root / c.moved_to), "SOURCE");
        if (c.target_exists && c.want_status != status::kSuccess) {
            // A refused or failed rename must leave an existing target's content untouched.
            EXPECT_EQ(read_file(root / (c.target + 1)), "TARGET");
        }
        if (std::string(c.moved_to) != "src.txt") {
            EXPECT_FALSE(fs::exists(root / "src.txt"));
        }
        // The open file keeps working whatever happened.
        EXPECT_EQ(read(id, 6, 0).output.size(), 10u);
        close(id);
    }
}

TEST_F(SetOps, RenamedHandlesUseTheirNewPath) {
    write_file(root / "a.txt", "abc");
    const std::uint32_t id = open_ok("\\a.txt");
    ASSERT_EQ(set_info(id, file_class::kRename, rename_buffer("\\b.txt", false)).io_status, status::kSuccess);
    write_file(root / "b2.txt", "x");
    ASSERT_EQ(set_info(id, file_class::kRename, rename_buffer("\\c.txt", false)).io_status, status::kSuccess);
    EXPECT_TRUE(fs::exists(root / "c.txt"));
    EXPECT_FALSE(fs::exists(root / "b.txt"));
    // Disposition byte 1 asks for deletion on close. c.txt vanishing after the close shows the
    // handle deletes its latest path, not a.txt or b.txt.
    set_info(id, file_class::kDisposition, {1});
    close(id);
    EXPECT_FALSE(fs::exists(root / "c.txt"));

    // A directory handle: its path-based queries follow the rename; a handle inside keeps its old path.
    fs::create_directories(root / "d1");
    write_file(root / "d1" / "in.txt", "in");
    const std::uint32_t dir = open_ok("\\d1", disposition::kOpen, kFileDirectoryFile);
    const std::uint32_t inner = open_ok("\\d1\\in.txt");
    ASSERT_EQ(set_info(dir, file_class::kRename, rename_buffer("\\d2", false)).io_status, status::kSuccess);
    EXPECT_EQ(query_info(dir, file_class::kStandard).io_status, status::kSuccess);
    // The read goes through the still-open file, so it works although \d1\in.txt no longer exists
    // under that name.
    EXPECT_EQ(read(inner, 2, 0).io_status, status::kSuccess);
    // The inner handle still refers to \d1\in.txt, which the directory rename moved away, so
    // renaming it fails.
    EXPECT_EQ(set_info(inner, file_class::kRename, rename_buffer("\\x.txt", false)).io_status, status::kUnsuccessful);
}

TEST_F(SetOps, TheDriveRootIsNeverRenamed) {
    const std::uint32_t id = open_ok("", disposition::kOpen, kFileDirectoryFile);
    // The root refuses renames with kAccessDenied, unlike the kUnsuccessful a bad target gets in
    // the rename table.
    EXPECT_EQ(set_info(id, file_class::kRename, rename_buffer("\\elsewhere", false)).io_status, status::kAccessDenied);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_FALSE(fs::exists(root / "elsewhere"));
}

TEST_F(SetOps, BasicAndAllocationInformationChangeNothing) {
    write_file(root / "f", "abc");
    const auto before = fs::last_write_time(root / "f");
    const std::uint32_t id = open_ok("\\f");
    Bytes basic(36, 0);
    // The 36 bytes follow the FileBasicInformation layout, in which offset 16 begins
    // LastWriteTime.
    basic[16] = 1;  // a LastWriteTime the backend does not apply
    EXPECT_EQ(set_info(id, file_class::kBasic, basic).io_status, status::kSuccess);
    // end_of_file(0) is reused only as an 8-byte allocation size of zero. The file keeps its
    // content "abc".
    EXPECT_EQ(set_info(id, file_class::kAllocation, end_of_file(0)).io_status, status::kSuccess);
    EXPECT_EQ(fs::last_write_time(root / "f"), before);
    EXPECT_EQ(read_file(root / "f"), "abc");
}

}  // namespace
}  // namespace rdpdr_test
