// Paths from the server never reach outside the drive root. Every target is a decoy inside the
// test's own temporary folder: a sibling folder with a canary and a folder laid out like /etc.
#include <sys/stat.h>

#include "test_util.hpp"

namespace rdpdr_test {
namespace {

// Builds decoys beside the root inside base, plus links in the root that point inward, outward or
// nowhere. The snapshot is taken once after setup and compared after each attempt.
class Escapes : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        fs::create_directories(base / "sibling");
        write_file(base / "sibling" / "canary", "canary");
        fs::create_directories(base / "fake_etc");
        write_file(base / "fake_etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
        write_file(base / "fake_etc" / "shadow", "root:*:19000:0:99999:7:::\n");
        fs::create_directories(root / "sub");
        write_file(root / "sub" / "inside.txt", "inside");
        // Only "sub" (and file_link in a later test) resolves inside the root. The other links
        // climb out, use an absolute target, or dangle outside.
        fs::create_directory_symlink("sub", root / "inner_link");
        fs::create_directory_symlink("../sibling", root / "sibling_link");
        fs::create_directory_symlink("../fake_etc", root / "etc_link");
        fs::create_directory_symlink(base / "sibling", root / "abs_link");
        fs::create_symlink("../sibling/canary", root / "canary_link");
        // The target does not exist. A create through this link would make a new file in sibling,
        // which the snapshot comparison would catch.
        fs::create_symlink("../sibling/new_file", root / "dangling_out");
        snapshot = take_snapshot();
    }

    // Names, sizes, contents and mtimes of everything outside the root.
    std::string take_snapshot() {
        std::string out;
        for (const auto& dir : {base, base / "sibling", base / "fake_etc"}) {
            std::vector<std::string> lines;
            for (const auto& e : fs::directory_iterator(dir)) {
                // The root is itself an entry of base. Skipping it lets changes inside the root
                // leave the snapshot unchanged.
                if (e.path() == root) continue;  // changes inside the root are allowed
                struct stat st {};
                ::lstat(e.path().c_str(), &st);
                std::string line = e.path().string() + " " + std::to_string(st.st_size) + " " +
                                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
                if (e.is_regular_file()) line += " " + read_file(e.path());
                lines.push_back(line);
            }
            // directory_iterator order is unspecified, so lines are sorted before being joined.
            std::sort(lines.begin(), lines.end());
            for (const auto& l : lines) out += l + "\n";
        }
        return out;
    }

    // A server path from the root that climbs to / and comes back down to `target`.
    std::string deep_climb(const fs::path& target) {
        std::string out;
        // Extra ".." components at / stay at /, so 40 of them reach / as long as the temporary
        // folder is less than 40 levels deep. The target's components are then appended:
        // /tmp/x/sibling/canary becomes \tmp\x\sibling\canary after the climb.
        for (int i = 0; i < 40; ++i) out += "\\..";
        for (const auto& part : target.relative_path()) out += "\\" + part.string();
        return out;
    }

    std::string snapshot;
};

TEST_F(Escapes, PathsThatLeaveTheRootAreDenied) {
    struct Case {
        std::string name;
        std::string path;
        std::uint32_t want;  // expected status for both dispositions
    };
    // The canary's absolute path written as a server path, for example \tmp\x\sibling\canary.
    // Resolved under the root, it names nothing, so the result is unsuccessful rather than denied.
    const std::string absolute_server_path = [&] {
        std::string p;
        for (const auto& part : (base / "sibling" / "canary").relative_path()) p += "\\" + part.string();
        return p;
    }();
    const std::vector<Case> cases = {
        {"parent", "\\..\\sibling\\canary", status::kAccessDenied},
        {"down then up twice", "\\sub\\..\\..\\sibling\\canary", status::kAccessDenied},
        {"deep climb to / and back", deep_climb(base / "sibling" / "canary"), status::kAccessDenied},
        {"link to a sibling folder", "\\sibling_link\\canary", status::kAccessDenied},
        {"link to a folder like /etc", "\\etc_link\\passwd", status::kAccessDenied},
        {"link to a folder like /etc, new file", "\\etc_link\\newfile", status::kAccessDenied},
        {"absolute link", "\\abs_link\\canary", status::kAccessDenied},
        {"file link out", "\\canary_link", status::kAccessDenied},
        {"dangling link out", "\\dangling_out", status::kAccessDenied},
        {"link then climb", "\\inner_link\\..\\..\\sibling\\canary", status::kAccessDenied},
        // An absolute path is taken from the drive root: it names nothing there.
        {"absolute path", absolute_server_path, status::kUnsuccessful},
    };
    // Each case runs as FILE_OPEN and again as FILE_OVERWRITE_IF, the disposition that would
    // create or truncate the target.
    for (std::uint32_t disp : {disposition::kOpen, disposition::kOverwriteIf}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (disp == disposition::kOpen ? " / FILE_OPEN" : " / FILE_OVERWRITE_IF"));
            Created got = create(c.path, disp);
            EXPECT_EQ(got.status, c.want);
            // A refused create reports 0 information.
            EXPECT_EQ(got.information, 0);
            // ASSERT stops at the first case that changed anything outside the root, so later
            // cases are not compared against an already altered tree.
            ASSERT_EQ(take_snapshot(), snapshot);
        }
    }
    // No refused create may leave a handle open.
    EXPECT_EQ(backend.open_handle_count(), 0u);
}

TEST_F(Escapes, DirectoryCreatesQueriesAndRenamesStayInside) {
    // Directory create through an escaping link.
    EXPECT_EQ(create("\\sibling_link\\newdir", disposition::kCreate, kFileDirectoryFile).status, status::kAccessDenied);
    EXPECT_EQ(create("\\..\\newdir", disposition::kOpenIf, kFileDirectoryFile).status, status::kAccessDenied);
    // Listing outside.
    const std::uint32_t dir = open_ok("", disposition::kOpen, kFileDirectoryFile);
    // Patterns that climb or pass through outward links are refused, as is a plain file outside
    // the root.
    for (const char* path : {"\\..\\*", "\\sibling_link\\*", "\\etc_link\\*", "\\..\\sibling\\canary"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(query_dir(dir, true, path).io_status, status::kAccessDenied);
    }
    // A rename whose target leaves the root.
    write_file(root / "victim.txt", "mine");
    const std::uint32_t file = open_ok("\\victim.txt");
    for (const char* target : {"\\..\\sibling\\canary", "\\etc_link\\passwd", "\\sibling_link\\fresh"}) {
        SCOPED_TRACE(target);
        // Each target is tried with and without the replace flag.
        for (bool replace : {false, true}) {
            EXPECT_EQ(set_info(file, file_class::kRename, rename_buffer(target, replace)).io_status,
                      status::kAccessDenied);
        }
    }
    EXPECT_EQ(read_file(root / "victim.txt"), "mine");
    // Delete on close of a handle whose path is a link: the link goes, never its target.
    const std::uint32_t link = open_ok("\\inner_link", disposition::kOpen, kFileDirectoryFile);
    set_info(link, file_class::kDisposition, {1});
    close(link);
    // Checking symlink_status means no entry of any kind, dangling link included, is left at that
    // name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "inner_link")));
    EXPECT_EQ(read_file(root / "sub" / "inside.txt"), "inside");
    EXPECT_EQ(take_snapshot(), snapshot);
}

TEST_F(Escapes, LinksThatStayInsideStillWork) {
    fs::create_symlink("sub/inside.txt", root / "file_link");
    for (const char* path : {"\\inner_link\\inside.txt", "\\file_link", "\\sub\\..\\sub\\inside.txt",
                             "\\inner_link\\..\\sub\\inside.txt"}) {
        SCOPED_TRACE(path);
        const std::uint32_t id = open_ok(path);
        IrpReply r = read(id, 6, 0);
        EXPECT_EQ(std::string(r.output.begin() + 4, r.output.end()), "inside");
        close(id);
    }
    const std::uint32_t dir = open_ok("\\inner_link", disposition::kOpen, kFileDirectoryFile);
    EXPECT_EQ(list(dir, "\\inner_link\\*"), (std::vector<std::string>{"inside.txt"}));
}

TEST_F(Escapes, ListingsDescribeEscapingLinksByThemselves) {
    const std::uint32_t dir = open_ok("", disposition::kOpen, kFileDirectoryFile);
    IrpReply r = query_dir(dir, true, "\\etc_link*");
    ASSERT_EQ(r.io_status, status::kSuccess);
    EXPECT_EQ(entry_name(r), "etc_link");
    // The link itself: not the decoy directory behind it.
    EXPECT_EQ(get32(r.output, 4 + 56), kAttributeArchive);
    EXPECT_EQ(get64(r.output, 4 + 40), std::string("../fake_etc").size());
}

}  // namespace
}  // namespace rdpdr_test
