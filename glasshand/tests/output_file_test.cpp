// The files the client and the viewer write: where they go and how they are made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "glasshand_util/replace_file.hpp"
#include "glasshand_util/unique_fd.hpp"
#include "glasshand_util/viewer_access.hpp"
#include "output_file.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using glasshand::check_output_target;
using glasshand::write_output_file;
using namespace glasshand::testing;

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets a probe on the new files of `replace_file` for one scope.
class Probe {
public:
    explicit Probe(glasshand_util::NewFileProbe probe) { glasshand_util::set_new_file_probe(probe); }
    ~Probe() { glasshand_util::set_new_file_probe(nullptr); }
};

// What the probe saw of the new files, each right after it was made.
struct Seen {
    int files = 0;
    mode_t mode = 0;
    off_t size = -1;
} seen;

void look(int fd) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ++seen.files;
    seen.mode = st.st_mode & 07777;
    seen.size = st.st_size;
}

// Every file written beside its target and renamed over it (a screenshot, the viewer's access file
// and its page) can be opened by its owner only until it holds all its bytes; then it gets its final
// mode: the old file's, or for a new screenshot read and write for everyone less the mask.
TEST(FileWriting, NewFileIsPrivateUntilItIsWhole) {
    TempDir tmp;
    const std::string t = tmp.path;
    write_file(t + "/old.png", "old");
    ASSERT_EQ(::chmod((t + "/old.png").c_str(), 0604), 0);
    fs::create_symlink(t + "/behind.png", t + "/dangling.png");
    const glasshand_util::ViewerAccess access{9300, "Tok-_9"};
    std::string error;
    struct Case {
        std::string name;
        std::function<bool()> write;
        std::string file;  // where the bytes end up
        mode_t mode;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"new screenshot", [&] { return write_output_file(t + "/new.png", "hello").ok(); }, t + "/new.png", 0666,
         "hello"},
        {"over an old file", [&] { return write_output_file(t + "/old.png", "hello").ok(); }, t + "/old.png", 0604,
         "hello"},
        {"through a dangling link", [&] { return write_output_file(t + "/dangling.png", "hello").ok(); },
         t + "/behind.png", 0666, "hello"},
        {"viewer access file", [&] { return glasshand_util::write_viewer_access(t + "/viewer-token", access, error); },
         t + "/viewer-token", 0600, glasshand_util::viewer_access_line(access)},
        {"viewer page", [&] { return glasshand_util::write_viewer_page(t + "/viewer.html", access, error); },
         t + "/viewer.html", 0600, glasshand_util::viewer_redirect_page(access)},
    };
    const mode_t mask = ::umask(0);  // a new screenshot is for everyone to read, once it is whole
    Probe probe(look);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen = {};
        ASSERT_TRUE(c.write()) << error;
        EXPECT_EQ(seen.files, 1);
        EXPECT_EQ(seen.mode, 0600u);
        EXPECT_EQ(seen.size, 0);
        EXPECT_EQ(stat_of(c.file).st_mode & 07777, c.mode);
        EXPECT_EQ(read_file(c.file), c.content);
    }
    ::umask(mask);
}

// The target that another program makes while the write runs (the probe stands in for it), and the
// file it made.
std::string other_target;
ino_t other_inode = 0;

void someone_else_makes_the_target(int) {
    // As a shell's "> FILE" does: made when missing, emptied when there.
    glasshand_util::UniqueFd fd(::open(other_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    other_inode = st.st_ino;
}

// A write that fails (a file-size limit stands in for a full disk) removes only its own new file:
// a file that another program made at the target meanwhile stays, also where the target was missing
// behind a link.
TEST(FileWriting, FailedWriteLeavesWhatOthersMade) {
    TempDir tmp;
    const std::string t = tmp.path;
    write_file(t + "/old.png", "old");
    fs::create_symlink(t + "/behind.png", t + "/dangling.png");
    struct Case {
        std::string path;
        std::string target;
    };
    const std::vector<Case> cases = {
        {t + "/new.png", t + "/new.png"},
        {t + "/dangling.png", t + "/behind.png"},
        {t + "/old.png", t + "/old.png"},
    };
    Probe probe(someone_else_makes_the_target);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        other_target = c.target;
        other_inode = 0;
        auto written = [&] {
            FileSizeLimit limit(3);
            return write_output_file(c.path, "hello");
        }();
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), "Cannot write " + c.path + ": " + std::strerror(EFBIG));
        ASSERT_TRUE(fs::exists(c.target));
        EXPECT_EQ(stat_of(c.target).st_ino, other_inode);
        EXPECT_EQ(read_file(c.target), "");
    }
    EXPECT_TRUE(fs::is_symlink(t + "/dangling.png"));
    // No new file of the writer is left.
    EXPECT_EQ(names_in(t), (std::vector<std::string>{"behind.png", "dangling.png", "new.png", "old.png"}));
}

// The names the new files of the writer get, in turn (the last one again once all were given).
std::vector<std::string> suffixes;
std::size_t suffixes_given = 0;

std::string next_suffix() { return suffixes[std::min(suffixes_given++, suffixes.size() - 1)]; }

// Sets the names of the new files of `replace_file` for one scope.
class Suffixes {
public:
    explicit Suffixes(std::vector<std::string> names) {
        suffixes = std::move(names);
        suffixes_given = 0;
        glasshand_util::set_new_file_suffix(next_suffix);
    }
    ~Suffixes() { glasshand_util::set_new_file_suffix(nullptr); }
};

// The new file is made only where nothing is: a file or a link that already has its name (planted
// by another program, say) is neither written nor renamed into place, and stays as it was; the
// write takes another name, or fails when every name it tries is taken.
TEST(FileWriting, NewFileNeverTakesANameThatIsThere) {
    TempDir tmp;
    const std::string t = tmp.path;
    write_file(t + "/decoy", "decoy");
    ASSERT_EQ(::chmod((t + "/decoy").c_str(), 0640), 0);
    struct Case {
        std::string name;
        bool link;                       // the name is taken by a link to the decoy, else by a file
        std::vector<std::string> tried;  // the names the writer tries, in turn
        bool written;
    };
    const std::vector<Case> cases = {
        {"file", false, {"AAAAAA", "BBBBBB"}, true},
        {"link", true, {"AAAAAA", "BBBBBB"}, true},
        {"every name taken", false, {"AAAAAA"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = t + "/" + c.name;
        fs::create_directory(folder);
        const std::string taken = folder + "/.shot.png.AAAAAA";
        if (c.link) {
            fs::create_symlink(t + "/decoy", taken);
        } else {
            write_file(taken, "planted");
            ASSERT_EQ(::chmod(taken.c_str(), 0604), 0);
        }
        const struct stat before = stat_of(taken);
        auto written = [&] {
            Suffixes names(c.tried);
            return write_output_file(folder + "/shot.png", "hello");
        }();
        if (c.written) {
            ASSERT_TRUE(written.ok()) << written.error();
            EXPECT_EQ(read_file(folder + "/shot.png"), "hello");
            EXPECT_EQ(names_in(folder), (std::vector<std::string>{".shot.png.AAAAAA", "shot.png"}));
        } else {
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error(), "Cannot write " + folder + "/shot.png: " + std::strerror(EEXIST));
            EXPECT_EQ(names_in(folder), (std::vector<std::string>{".shot.png.AAAAAA"}));
        }
        const struct stat after = stat_of(taken);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_file(taken), c.link ? "decoy" : "planted");
    }
    EXPECT_EQ(read_file(t + "/decoy"), "decoy");
    EXPECT_EQ(stat_of(t + "/decoy").st_mode & 07777, 0640u);
}

// In a sticky folder that everyone may write to (such as /tmp) a link is followed only when it
// belongs to this user or to the folder's owner, whatever fs.protected_symlinks says: the link of
// another user there is refused before the screenshot is taken and again when it would be
// written, and what it leads to is neither changed nor made.
TEST(FileWriting, LinksOfOtherUsersInSharedFoldersAreNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    TempDir tmp;
    const std::string t = tmp.path;
    constexpr uid_t kOther = 54321, kFolderOwner = 54322;
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
        fs::create_directory(t + "/" + name);
        ASSERT_EQ(::chown((t + "/" + name).c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod((t + "/" + name).c_str(), mode), 0);
    };
    folder("shared", 01777, 0);             // like /tmp
    folder("theirs", 01777, kFolderOwner);  // a shared folder that another user owns
    folder("open", 0777, 0);                // everyone may write, but it is not sticky
    folder("private", 0700, 0);
    write_file(t + "/private/decoy", "decoy");
    auto link = [&](const std::string& target, const std::string& at, uid_t owner) {
        fs::create_symlink(target, t + "/" + at);
        ASSERT_EQ(::lchown((t + "/" + at).c_str(), owner, owner), 0);
    };
    link(t + "/private/decoy", "shared/to-decoy", kOther);
    link(t + "/private/new", "shared/to-missing", kOther);
    link(t + "/shared/to-decoy", "shared/mine-then-theirs", 0);
    link(t + "/private/mine", "shared/mine", 0);
    link(t + "/private/owners", "theirs/owners", kFolderOwner);
    link(t + "/private/open", "open/other", kOther);
    struct Case {
        std::string path;
        std::string written;  // empty: refused
    };
    const std::vector<Case> cases = {
        {t + "/shared/to-decoy", ""},
        {t + "/shared/to-missing", ""},
        {t + "/shared/mine-then-theirs", ""},
        {t + "/shared/mine", t + "/private/mine"},
        {t + "/theirs/owners", t + "/private/owners"},
        {t + "/open/other", t + "/private/open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto why = check_output_target(c.path);
        auto written = write_output_file(c.path, "hello");
        if (c.written.empty()) {
            const std::string refusal = "Cannot use " + c.path +
                                        " as the output file: it leads through a link that another user owns in a "
                                        "shared folder";
            EXPECT_EQ(why, refusal);
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error(), refusal);
        } else {
            EXPECT_EQ(why, std::nullopt);
            ASSERT_TRUE(written.ok()) << written.error();
            EXPECT_EQ(read_file(c.written), "hello");
        }
    }
    EXPECT_EQ(read_file(t + "/private/decoy"), "decoy");
    EXPECT_EQ(names_in(t + "/private"), (std::vector<std::string>{"decoy", "mine", "open", "owners"}));
}

}  // namespace
