// A read-only drive: reads, queries and listings work; nothing the server sends changes it.
#include "test_util.hpp"

namespace rdpdr_test {
namespace {

// Id of the read-only drive. It differs from the drive that create reaches without a drive
// argument, which stays writable.
constexpr std::uint32_t kReadOnlyDrive = 2;

class ReadOnlyDrive : public DriveTest {
protected:
    // Builds a small tree with a nested directory under base and registers it read-only next to
    // the writable drive that DriveTest::SetUp provides.
    void SetUp() override {
        DriveTest::SetUp();
        agent = base / "agent";
        fs::create_directories(agent / "lib");
        write_file(agent / "agent.ps1", "script");
        write_file(agent / "lib" / "types.ps1", "types");
        backend.add_drive(kReadOnlyDrive, agent.string(), "agent-automation", DriveAccess::read_only);
    }

    // Same as create, but sent to the read-only drive with read-only access by default.
    Created create_ro(const std::string& path, std::uint32_t disp, std::uint32_t options = 0,
                      std::uint32_t access = kReadOnlyAccess) {
        return create(path, disp, options, access, kReadOnlyDrive);
    }

    // Every file and directory beneath the drive with the content of each file.
    std::vector<std::string> tree() const {
        // Directories get a trailing slash and files their content after "=". The sorted result
        // makes before and after snapshots comparable whatever the iteration order.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(agent)) {
            const std::string rel = fs::relative(e.path(), agent).string();
            out.push_back(e.is_directory() ? rel + "/" : rel + "=" + read_file(e.path()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path agent;
};

TEST_F(ReadOnlyDrive, CreatesThatWouldChangeTheDriveAreDenied) {
    const std::vector<std::string> before = tree();
    struct Case {
        const char* name;
        const char* path;
        std::uint32_t disp;
        std::uint32_t options;
        std::uint32_t access;
        std::uint32_t want_status;
        std::uint8_t want_info;
    };
    // Opening existing entries for reading succeeds, and open_if on an existing entry reports
    // information 1. Any write access, or a disposition that could create or overwrite, is denied
    // even with read access or on a missing file. A plain open of a missing file answers
    // kUnsuccessful.
    const Case cases[] = {
        {"open for reading", "\\agent.ps1", disposition::kOpen, 0, kReadOnlyAccess, status::kSuccess, 0},
        {"open_if an existing file", "\\agent.ps1", disposition::kOpenIf, 0, kReadOnlyAccess, status::kSuccess, 1},
        {"open with maximum allowed", "\\agent.ps1", disposition::kOpen, 0, kMaximumAllowed, status::kSuccess, 0},
        {"open the root", "", disposition::kOpen, kFileDirectoryFile, kReadOnlyAccess, status::kSuccess, 0},
        {"open a directory", "\\lib", disposition::kOpenIf, 0, kReadOnlyAccess, status::kSuccess, 1},
        {"open a missing file", "\\nothing", disposition::kOpen, 0, kReadOnlyAccess, status::kUnsuccessful, 0},
        {"open for writing", "\\agent.ps1", disposition::kOpen, 0, kReadWriteAccess, status::kAccessDenied, 0},
        {"open for generic write", "\\agent.ps1", disposition::kOpen, 0, kGenericWrite, status::kAccessDenied, 0},
        {"open_if a missing file", "\\new.ps1", disposition::kOpenIf, 0, kReadOnlyAccess, status::kAccessDenied, 0},
        {"create", "\\new.ps1", disposition::kCreate, 0, kReadWriteAccess, status::kAccessDenied, 0},
        {"overwrite", "\\agent.ps1", disposition::kOverwrite, 0, kReadWriteAccess, status::kAccessDenied, 0},
        {"overwrite_if", "\\agent.ps1", disposition::kOverwriteIf, 0, kReadWriteAccess, status::kAccessDenied, 0},
        {"supersede", "\\agent.ps1", disposition::kSupersede, 0, kReadWriteAccess, status::kAccessDenied, 0},
        {"supersede a missing file", "\\new.ps1", disposition::kSupersede, 0, kReadOnlyAccess, status::kAccessDenied,
         0},
        {"create a directory", "\\newdir", disposition::kCreate, kFileDirectoryFile, kReadOnlyAccess,
         status::kAccessDenied, 0},
        {"open_if a missing directory", "\\newdir\\sub", disposition::kOpenIf, kFileDirectoryFile, kReadOnlyAccess,
         status::kAccessDenied, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Created got = create_ro(c.path, c.disp, c.options, c.access);
        EXPECT_EQ(got.status, c.want_status);
        EXPECT_EQ(got.information, c.want_info);
        // Each handle that opens is closed at once, so the count must be zero at the end.
        if (got.status == status::kSuccess) close(got.file_id);
    }
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(backend.open_handle_count(), 0u);
}

TEST_F(ReadOnlyDrive, ReadsQueriesAndListingsWork) {
    const std::uint32_t file = create_ro("\\agent.ps1", disposition::kOpen).file_id;
    const IrpReply r = read(file, 100, 0);
    EXPECT_EQ(r.io_status, status::kSuccess);
    // Read output starts with a 4-byte length ahead of the data, so the content begins at offset
    // 4.
    EXPECT_EQ(std::string(r.output.begin() + 4, r.output.end()), "script");
    EXPECT_EQ(query_info(file, file_class::kStandard).io_status, status::kSuccess);
    EXPECT_EQ(query_volume(file, volume_class::kSize).io_status, status::kSuccess);
    const std::uint32_t dir = create_ro("", disposition::kOpen, kFileDirectoryFile).file_id;
    EXPECT_EQ(list(dir, "\\*", kReadOnlyDrive), (std::vector<std::string>{"agent.ps1", "lib"}));
    EXPECT_EQ(close(file).io_status, status::kSuccess);
    EXPECT_EQ(close(dir).io_status, status::kSuccess);
}

TEST_F(ReadOnlyDrive, WritesAndEverySetInformationAreDenied) {
    const std::vector<std::string> before = tree();
    // Maximum allowed access opens successfully, yet the write and set-information calls below are
    // still denied. The drive refuses each change when it is made, not only at open.
    const std::uint32_t file = create_ro("\\agent.ps1", disposition::kOpen, 0, kMaximumAllowed).file_id;
    const std::uint32_t dir = create_ro("\\lib", disposition::kOpen, kFileDirectoryFile).file_id;
    const IrpReply w = write(file, 0, "replaced");
    EXPECT_EQ(w.io_status, status::kAccessDenied);
    // A denied write reports zero bytes written.
    EXPECT_EQ(get32(w.output, 0), 0u);
    struct Case {
        const char* name;
        std::uint32_t id;
        std::uint32_t info_class;
        Bytes buffer;
    };
    // Every class is denied, even with zero-filled buffers and renames in either mode.
    const Case cases[] = {
        {"end of file", file, file_class::kEndOfFile, Bytes(8, 0)},
        {"delete the file", file, file_class::kDisposition, {1}},
        {"delete the directory", dir, file_class::kDisposition, {1}},
        {"rename the file", file, file_class::kRename, rename_buffer("\\moved.ps1", true)},
        {"rename the directory", dir, file_class::kRename, rename_buffer("\\lib2", false)},
        {"basic information", file, file_class::kBasic, Bytes(36, 0)},
        {"allocation", file, file_class::kAllocation, Bytes(8, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IrpReply r = set_info(c.id, c.info_class, c.buffer);
        EXPECT_EQ(r.io_status, status::kAccessDenied);
    }
    EXPECT_EQ(close(file).io_status, status::kSuccess);
    EXPECT_EQ(close(dir).io_status, status::kSuccess);
    EXPECT_EQ(tree(), before);
    // The other drive is not read-only.
    const std::uint32_t writable = create("\\w", disposition::kOverwriteIf).file_id;
    EXPECT_EQ(write(writable, 0, "w").io_status, status::kSuccess);
    EXPECT_EQ(set_info(writable, file_class::kEndOfFile, Bytes(8, 0)).io_status, status::kSuccess);
}

}  // namespace
}  // namespace rdpdr_test
