// Create, read, write, close and the dispatcher's fixed answers.
#include "test_util.hpp"

namespace rdpdr_test {
namespace {

using FileOps = DriveTest;

// In a fresh backend the first create gets file id 0.
TEST_F(FileOps, CreateWriteReadCloseRoundTrip) {
    Created c = create("\\notes.txt", disposition::kOverwriteIf);
    ASSERT_EQ(c.status, status::kSuccess);
    EXPECT_EQ(c.file_id, 0u);
    EXPECT_EQ(c.information, create_info::kOverwritten);

    IrpReply w = write(c.file_id, 0, "hello world");
    EXPECT_EQ(w.io_status, status::kSuccess);
    // A write reply is a 4-byte Length followed by one padding byte; here the Length is the 11
    // bytes written.
    ASSERT_EQ(w.output.size(), 5u);  // Length + padding
    EXPECT_EQ(get32(w.output, 0), 11u);

    // Reads 5 bytes at offset 6 of "hello world", giving "world" after the 4-byte length.
    IrpReply r = read(c.file_id, 5, 6);
    EXPECT_EQ(r.io_status, status::kSuccess);
    EXPECT_EQ(get32(r.output, 0), 5u);
    EXPECT_EQ(std::string(r.output.begin() + 4, r.output.end()), "world");

    IrpReply cl = close(c.file_id);
    EXPECT_EQ(cl.io_status, status::kSuccess);
    // A close reply is five zero bytes.
    EXPECT_EQ(cl.output, Bytes(5, 0));
    EXPECT_EQ(read_file(root / "notes.txt"), "hello world");
    EXPECT_EQ(backend.open_handle_count(), 0u);
    // A closed handle is gone for reads.
    EXPECT_EQ(read(c.file_id, 1, 0).io_status, status::kNoSuchFile);
}

// Information follows the disposition, not what the create did: FILE_OVERWRITTEN (3) for
// FILE_OVERWRITE_IF, FILE_OPENED (1) for FILE_OPEN_IF, FILE_SUPERSEDED (0) for every other, and 0
// on failure.
TEST_F(FileOps, DispositionsOpenOrCreateAndInformationFollowsTheDisposition) {
    struct Case {
        const char* name;
        bool exists;
        std::uint32_t disp;
        std::uint32_t want_status;
        std::uint8_t want_info;
        const char* content_after;  // nullptr: the file must not exist
    };
    const Case cases[] = {
        {"open missing", false, disposition::kOpen, status::kUnsuccessful, 0, nullptr},
        {"open existing", true, disposition::kOpen, status::kSuccess, 0, "old"},
        {"create missing", false, disposition::kCreate, status::kSuccess, 0, ""},
        {"create existing", true, disposition::kCreate, status::kUnsuccessful, 0, "old"},
        {"open_if missing", false, disposition::kOpenIf, status::kSuccess, 1, ""},
        {"open_if existing", true, disposition::kOpenIf, status::kSuccess, 1, "old"},
        {"overwrite missing", false, disposition::kOverwrite, status::kUnsuccessful, 0, nullptr},
        {"overwrite existing", true, disposition::kOverwrite, status::kSuccess, 0, ""},
        {"overwrite_if missing", false, disposition::kOverwriteIf, status::kSuccess, 3, ""},
        {"overwrite_if existing", true, disposition::kOverwriteIf, status::kSuccess, 3, ""},
        {"supersede missing", false, disposition::kSupersede, status::kSuccess, 0, ""},
        {"supersede existing", true, disposition::kSupersede, status::kSuccess, 0, ""},
        {"unknown disposition", true, 9, status::kUnsuccessful, 0, "old"},
    };
    // Each case works on its own file, f0, f1 and so on, so no case sees another case's leftovers.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(n++);
        if (c.exists) write_file(root / name, "old");
        Created got = create("\\" + name, c.disp);
        EXPECT_EQ(got.status, c.want_status);
        EXPECT_EQ(got.information, c.want_info);
        // Only successful creates are closed, so handles do not pile up across cases.
        if (got.status == status::kSuccess) close(got.file_id);
        if (c.content_after == nullptr)
            EXPECT_FALSE(fs::exists(root / name));
        else
            EXPECT_EQ(read_file(root / name), c.content_after);
    }
}

TEST_F(FileOps, FileIdsAdvanceOnFailureAndSkipLiveIdsAfterWrap) {
    // A failed create still uses up id 0, so the next create gets 1.
    EXPECT_EQ(create("\\missing", disposition::kOpen).file_id, 0u);
    EXPECT_EQ(create("\\a", disposition::kOpenIf).file_id, 1u);  // stays open
    // After 0xFFFFFFFF is handed out, the counter wraps to 0, which is free again. Id 1 is still
    // held by "\a", so the create after that gets 2.
    backend.set_next_file_id(0xFFFFFFFF);
    EXPECT_EQ(create("\\b", disposition::kOpenIf).file_id, 0xFFFFFFFFu);
    EXPECT_EQ(create("\\c", disposition::kOpenIf).file_id, 0u);  // 0 is free again
    EXPECT_EQ(create("\\d", disposition::kOpenIf).file_id, 2u);  // 1 is still open: skipped
}

TEST_F(FileOps, SupersedeThenWriteHoldsExactlyTheWrittenBytes) {
    write_file(root / "s.txt", "a much longer old content");
    // Supersede truncates, so none of the 25 old bytes remain after the 3-byte write.
    Created c = create("\\s.txt", disposition::kSupersede);
    ASSERT_EQ(c.status, status::kSuccess);
    write(c.file_id, 0, "new");
    close(c.file_id);
    EXPECT_EQ(read_file(root / "s.txt"), "new");
}

TEST_F(FileOps, DirectoryCreatesAndOpens) {
    fs::create_directory(root / "dir");
    write_file(root / "file", "x");
    fs::create_directory_symlink("dir", root / "dirlink");
    struct Case {
        const char* path;
        std::uint32_t disp;
        std::uint32_t options;
        std::uint32_t want_status;
        std::uint8_t want_info;
    };
    // "\a\b\c" shows that the missing parents are created too. "", "\" and "\\\" all open the
    // root. OVERWRITE_IF and OPEN_IF on the existing directory with options 0 succeed with the
    // disposition's information and replace nothing.
    const Case cases[] = {
        {"\\a\\b\\c", disposition::kCreate, kFileDirectoryFile, status::kSuccess, 0},
        {"\\new_if", disposition::kOpenIf, kFileDirectoryFile, status::kSuccess, 1},
        {"\\missing", disposition::kOpen, kFileDirectoryFile, status::kUnsuccessful, 0},
        {"\\missing", disposition::kOverwriteIf, kFileDirectoryFile, status::kUnsuccessful, 0},
        {"\\dir", disposition::kCreate, kFileDirectoryFile, status::kUnsuccessful, 0},
        {"\\dir", disposition::kOpen, kFileNonDirectoryFile, status::kUnsuccessful, 0},
        {"\\dir", disposition::kOverwriteIf, 0, status::kSuccess, 3},
        {"\\dir", disposition::kOpenIf, 0, status::kSuccess, 1},
        {"\\file", disposition::kOpen, kFileDirectoryFile, status::kNotADirectory, 0},
        {"", disposition::kOpen, kFileDirectoryFile, status::kSuccess, 0},
        {"\\", disposition::kOpen, 0, status::kSuccess, 0},
        {"\\\\\\", disposition::kOpen, 0, status::kSuccess, 0},
        {"\\dirlink", disposition::kOpen, kFileDirectoryFile, status::kSuccess, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Created got = create(c.path, c.disp, c.options);
        EXPECT_EQ(got.status, c.want_status);
        EXPECT_EQ(got.information, c.want_info);
        if (got.status == status::kSuccess) {
            // A directory handle has no open file: reads answer no such file.
            EXPECT_EQ(read(got.file_id, 1, 0).io_status, status::kNoSuchFile);
            close(got.file_id);
        }
    }
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(root / "new_if"));
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_TRUE(fs::is_directory(root / "dir"));  // nothing replaced
}

TEST_F(FileOps, WriteAccessDecidesReadOnlyOrReadWriteOpen) {
    write_file(root / "r.txt", "data");
    // A read-only handle reads, but a write through it fails and reports Length 0.
    Created ro = create("\\r.txt", disposition::kOpen, 0, kReadOnlyAccess);
    ASSERT_EQ(ro.status, status::kSuccess);
    EXPECT_EQ(read(ro.file_id, 4, 0).io_status, status::kSuccess);
    IrpReply denied = write(ro.file_id, 0, "x");
    EXPECT_EQ(denied.io_status, status::kUnsuccessful);
    EXPECT_EQ(get32(denied.output, 0), 0u);

    // A second handle on the same file, opened read-write while the first stays open. Writing "D"
    // at offset 0 turns "data" into "Data".
    Created rw = create("\\r.txt", disposition::kOpen, 0, kReadWriteAccess);
    ASSERT_EQ(rw.status, status::kSuccess);
    EXPECT_EQ(write(rw.file_id, 0, "D").io_status, status::kSuccess);
    close(ro.file_id);
    close(rw.file_id);
    EXPECT_EQ(read_file(root / "r.txt"), "Data");
}

TEST_F(FileOps, ReadsAreShortAtTheEndAndCappedAtOneMebibyte) {
    write_file(root / "twelve", "0123456789AB");
    // 3 << 20 is 3145728 bytes, three times the read cap.
    write_file(root / "big", std::string(3 << 20, 'z'));
    const std::uint32_t twelve = open_ok("\\twelve");
    const std::uint32_t big = open_ok("\\big");
    struct Case {
        std::uint32_t id;
        std::uint32_t length;
        std::uint64_t offset;
        std::uint32_t want_length;
    };
    // Offset 5 with length 10 on 12 bytes yields the 7 bytes from 5 to 11. An offset at or past
    // the end yields 0, as does length 0. 0xFFFFFFFF is capped at 1 << 20, which is 1048576.
    const Case cases[] = {
        // clang-format off
        {twelve, 10, 5, 7},  {twelve, 4, 12, 0}, {twelve, 4, 100, 0},
        {twelve, 0, 0, 0},   {big, 0xFFFFFFFF, 0, 1u << 20},
        // clang-format on
    };
    for (const Case& c : cases) {
        IrpReply r = read(c.id, c.length, c.offset);
        EXPECT_EQ(r.io_status, status::kSuccess);
        EXPECT_EQ(get32(r.output, 0), c.want_length);
        EXPECT_EQ(r.output.size(), 4u + c.want_length);
    }
    // Unlike offset 100, which gives an empty success, offset 1 << 63 is answered with an error.
    EXPECT_EQ(read(twelve, 1, 1ull << 63).io_status, status::kUnsuccessful);
}

TEST_F(FileOps, WritePastTheEndLeavesAZeroGap) {
    const std::uint32_t id = create("\\gap", disposition::kCreate).file_id;
    // Writes 2 bytes at offset 4 of an empty file. Bytes 0 to 3 read back as zeros, and the file
    // is 6 bytes long.
    EXPECT_EQ(write(id, 4, "xy").io_status, status::kSuccess);
    close(id);
    EXPECT_EQ(read_file(root / "gap"), std::string("\0\0\0\0xy", 6));
}

TEST_F(FileOps, DeleteOnClose) {
    write_file(root / "gone", "1");
    write_file(root / "kept", "1");
    fs::create_directory(root / "empty");
    fs::create_directories(root / "full" / "child");
    struct Case {
        const char* path;
        std::vector<std::uint8_t> flags;  // DeletePending values set in order
        bool removed;
    };
    // The last DeletePending value wins: {1, 0} cancels the delete. A directory with contents is
    // left in place, yet its close still succeeds.
    const Case cases[] = {
        {"\\gone", {1}, true},
        {"\\kept", {1, 0}, false},
        {"\\empty", {1}, true},
        {"\\full", {1}, false},  // not recursive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::uint32_t id = open_ok(c.path);
        for (std::uint8_t flag : c.flags) EXPECT_EQ(set_info(id, file_class::kDisposition, {flag}).io_status, 0u);
        EXPECT_EQ(close(id).io_status, status::kSuccess);
        // c.path + 1 drops the leading backslash to form the local name.
        EXPECT_EQ(fs::exists(root / (c.path + 1)), !c.removed);
    }
    // An empty buffer asks for deletion as well.
    write_file(root / "empty_buffer", "1");
    const std::uint32_t id = open_ok("\\empty_buffer");
    // An empty buffer is treated as a request to delete.
    EXPECT_EQ(set_info(id, file_class::kDisposition, {}).io_status, status::kSuccess);
    close(id);
    EXPECT_FALSE(fs::exists(root / "empty_buffer"));
}

TEST_F(FileOps, TheDriveRootIsNeverDeleted) {
    // Four spellings of the root. "sub" is recreated on each pass because "\sub\.." needs it to
    // exist.
    for (const char* path : {"", "\\", "\\.", "\\sub\\.."}) {
        SCOPED_TRACE(path);
        fs::create_directories(root / "sub");
        const std::uint32_t id = open_ok(path, disposition::kOpen, kFileDirectoryFile);
        set_info(id, file_class::kDisposition, {1});
        EXPECT_EQ(close(id).io_status, status::kSuccess);
        EXPECT_TRUE(fs::is_directory(root));
    }
}

// A second backend on the same root marks a file delete-pending and is then destroyed without a
// close. Destroying it leaves the file in place.
TEST_F(FileOps, EndingTheBackendWithPendingDeletesRemovesNothing) {
    write_file(root / "pending", "1");
    {
        MultiDriveBackend other;
        other.add_drive(1, root.string(), "share");
        // Device 1 and file id 0. The later request built at 675 shows that the second field
        // carries the file id.
        IrpRequest req{1, 0, 1, major::kCreate, 0, {}};
        Bytes body = create_body("\\pending", disposition::kOpen);
        req.input = body;
        IrpReply created = other.handle_drive_io_request(req);
        ASSERT_EQ(created.io_status, status::kSuccess);
        Bytes mark = set_body(file_class::kDisposition, {1});
        req = IrpRequest{1, get32(created.output, 0), 2, major::kSetInformation, 0, mark};
        EXPECT_EQ(other.handle_drive_io_request(req).io_status, status::kSuccess);
    }
    EXPECT_TRUE(fs::exists(root / "pending"));
}

TEST_F(FileOps, HandlesWithoutAFileAnswerNoSuchFile) {
    const std::uint32_t dir = open_ok("", disposition::kOpen, kFileDirectoryFile);
    // Both a directory handle and an id that was never issued answer no-such-file to reads and
    // writes.
    for (std::uint32_t id : {dir, 777u}) {
        EXPECT_EQ(read(id, 1, 0).io_status, status::kNoSuchFile);
        EXPECT_EQ(write(id, 0, "x").io_status, status::kNoSuchFile);
    }
    // Closing an id that was never issued still succeeds.
    EXPECT_EQ(close(777).io_status, status::kSuccess);
}

TEST_F(FileOps, DrivesAreLookedUpByDeviceId) {
    MultiDriveBackend empty;
    Bytes body = create_body("\\x", disposition::kOpenIf);
    // A backend with no drives fails every create.
    IrpReply r = empty.handle_drive_io_request(IrpRequest{1, 0, 1, major::kCreate, 0, body});
    EXPECT_EQ(r.io_status, status::kUnsuccessful);

    // Two devices on one folder work independently; a second add_drive replaces the path.
    fs::create_directory(base / "other");
    // Device 2 shares the root with device 1. Device 3 is added twice, and the second call moves
    // it to "other".
    backend.add_drive(2, root.string(), "again");
    backend.add_drive(3, root.string(), "x");
    backend.add_drive(3, (base / "other").string(), "x");
    const Created one = create("\\same", disposition::kOpenIf, 0, kReadWriteAccess, 1);
    ASSERT_EQ(one.status, status::kSuccess);
    EXPECT_EQ(write(one.file_id, 0, "one").io_status, status::kSuccess);
    const Created two = create("\\same", disposition::kOpenIf, 0, kReadWriteAccess, 2);
    const Created three = create("\\same", disposition::kOpenIf, 0, kReadWriteAccess, 3);
    // Device 2 sees the bytes written through device 1 because both serve the same folder.
    const IrpReply through_two = read(two.file_id, 10, 0);
    EXPECT_EQ(std::string(through_two.output.begin() + 4, through_two.output.end()), "one");
    // Device 3's open-if created an empty file in "other", not in the root.
    EXPECT_EQ(read_file(base / "other" / "same"), "");
    EXPECT_EQ(three.status, status::kSuccess);
    // Device 9 was never added, so the create fails.
    EXPECT_EQ(create("\\same", disposition::kOpen, 0, kReadWriteAccess, 9).status, status::kUnsuccessful);
    EXPECT_EQ(backend.find_drive("again"), std::optional<std::uint32_t>(2));
    EXPECT_EQ(backend.find_drive("nope"), std::nullopt);
}

TEST_F(FileOps, FixedAnswersOfTheDispatcher) {
    const std::uint32_t id = open_ok("", disposition::kOpen, kFileDirectoryFile);
    struct Case {
        const char* name;
        std::uint32_t major_fn;
        std::uint32_t minor_fn;
        Bytes body;
        bool sent;
        std::uint32_t want_status;
        Bytes want_output;
    };
    // The body is OutputBufferLength 64, InputBufferLength 3, a control code, 20 zero bytes, then
    // the 3 input bytes. The expected answer is success with 4 zero bytes.
    Bytes control;
    put32(control, 64);  // OutputBufferLength
    put32(control, 3);   // InputBufferLength
    put32(control, 0x900EB);
    zeros(control, 20);
    control.insert(control.end(), {1, 2, 3});
    const Case cases[] = {
        {"device control", major::kDeviceControl, 0, control, true, status::kSuccess, Bytes(4, 0)},
        {"lock", major::kLockControl, 0, Bytes(32, 0), true, status::kSuccess, Bytes(5, 0)},
        {"notify change", major::kDirectoryControl, minor::kNotifyChangeDirectory, Bytes(32, 0), false, 0, {}},
        {"set volume information", major::kSetVolumeInformation, 0, Bytes(32, 0), true, status::kNotSupported,
         Bytes(4, 0)},
        {"unknown directory minor", major::kDirectoryControl, 7, {}, true, status::kNotSupported, Bytes(5, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrpReply r = call(c.major_fn, id, c.body, c.minor_fn);
        EXPECT_EQ(r.send, c.sent);
        if (!c.sent) continue;
        EXPECT_EQ(r.io_status, c.want_status);
        EXPECT_EQ(r.output, c.want_output);
    }
    // The handle still answers after a request that got no reply.
    EXPECT_EQ(query_info(id, file_class::kBasic).io_status, status::kSuccess);
}

TEST_F(FileOps, MalformedRequestsGetAnErrorStatus) {
    write_file(root / "f", "abc");
    const std::uint32_t id = open_ok("\\f");
    Bytes bad_utf16 = create_body("", disposition::kOpenIf);
    bad_utf16.resize(bad_utf16.size() - 6);  // the 4-byte PathLength and its 2-byte NUL
    // A lone high surrogate, 0xD800 in little-endian order, followed by 'a'. It is not valid
    // UTF-16.
    const Bytes lone_surrogate_path = {0x00, 0xD8, 'a', 0};
    put32(bad_utf16, static_cast<std::uint32_t>(lone_surrogate_path.size()));
    bad_utf16.insert(bad_utf16.end(), lone_surrogate_path.begin(), lone_surrogate_path.end());
    Bytes embedded_nul = create_body("", disposition::kOpenIf);
    embedded_nul.resize(embedded_nul.size() - 6);
    // 'a', NUL, 'b' as UTF-16LE: a NUL inside the path rather than at its end.
    const Bytes nul_path = {'a', 0, 0, 0, 'b', 0};
    put32(embedded_nul, static_cast<std::uint32_t>(nul_path.size()));
    embedded_nul.insert(embedded_nul.end(), nul_path.begin(), nul_path.end());
    Bytes oversized_path = create_body("\\f", disposition::kOpen);
    oversized_path[28] = 0xFF;  // PathLength far past the end
    Bytes oversized_write = write_body(0, "abc");
    // The write's Length comes first, so 3 becomes 0xFF, which is 255 bytes declared while only 3
    // follow.
    oversized_write[0] = 0xFF;
    Bytes oversized_set = set_body(file_class::kEndOfFile, Bytes(8, 0));
    // Raises the declared buffer length well past the 8 bytes that follow.
    oversized_set[4] = 0xFF;
    struct Case {
        const char* name;
        std::uint32_t major_fn;
        std::uint32_t minor_fn;
        Bytes body;
        std::uint32_t want_status;
    };
    const Case cases[] = {
        {"empty create", major::kCreate, 0, {}, status::kUnsuccessful},
        {"create path past the end", major::kCreate, 0, oversized_path, status::kUnsuccessful},
        {"create lone surrogate", major::kCreate, 0, bad_utf16, status::kUnsuccessful},
        {"create embedded NUL", major::kCreate, 0, embedded_nul, status::kUnsuccessful},
        {"short read", major::kRead, 0, {1, 0, 0}, status::kUnsuccessful},
        {"write length past the end", major::kWrite, 0, oversized_write, status::kUnsuccessful},
        {"short query info", major::kQueryInformation, 0, {4}, status::kUnsuccessful},
        {"short query volume", major::kQueryVolumeInformation, 0, {}, status::kUnsuccessful},
        {"short query dir", major::kDirectoryControl, minor::kQueryDirectory, {3, 0, 0, 0, 1}, status::kUnsuccessful},
        {"set length past the end", major::kSetInformation, 0, oversized_set, status::kUnsuccessful},
        {"short rename", major::kSetInformation, 0, set_body(file_class::kRename, {0, 0, 9}), status::kUnsuccessful},
        {"short end of file", major::kSetInformation, 0, set_body(file_class::kEndOfFile, {1, 2}),
         status::kUnsuccessful},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrpReply r = call(c.major_fn, id, c.body, c.minor_fn);
        EXPECT_TRUE(r.send);
        EXPECT_EQ(r.io_status, c.want_status);
    }
    // None of the malformed writes or sets changed the file's contents or its size of 3.
    EXPECT_EQ(read_file(root / "f"), "abc");
    EXPECT_EQ(fs::directory_entry(root / "f").file_size(), 3u);
}

TEST_F(FileOps, AFifoInTheDriveIsRefusedWithoutBlocking) {
    // Opening a FIFO would wait for its other end. Each disposition must be refused instead, so a
    // hang here means the test has failed.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    for (std::uint32_t disp : {disposition::kOpen, disposition::kOpenIf, disposition::kOverwriteIf}) {
        EXPECT_EQ(create("\\pipe", disp, 0, kReadOnlyAccess).status, status::kUnsuccessful);
    }
}

}  // namespace
}  // namespace rdpdr_test
