// The daemon's own session files: the lock it takes is on the lock file that is at the path, also
// when a client's clean-up removes the directory while the daemon is taking it; the marker of its end.
#include "session_files.hpp"

#include "glasshand_daemon/paths.hpp"
#include "glasshand_util/lock_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using glasshand_daemon::SessionFiles;

// True when some other open file description holds the lock of the file at `path`.
bool lock_is_taken(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
}

TEST(SessionFiles, LockFileRemovedBeforeTheLockIsTakenAgain) {
    struct Case {
        const char* name;
        bool successor;  // a new daemon takes the session after the clean-up
    };
    const Case cases[] = {
        {"removed-by-a-clean-up", false},
        {"taken-by-another-daemon", true},
    };
    const auto run_case = [](const Case& c) {
        const std::string s = std::string("gh-test-files-") + c.name + "-" + std::to_string(::getpid());
        const fs::path dir = glasshand_daemon::get_session_dir(s);
        const fs::path lock = glasshand_daemon::get_lock_path(s);
        int successor_lock = -1;
        bool swapped = false;
        glasshand_util::before_lock_file_lock = [&](const fs::path& path) {
            if (swapped || path != lock) return;
            swapped = true;
            fs::remove_all(dir);
            if (!c.successor) return;
            fs::create_directory(dir);
            ::chmod(dir.c_str(), 0700);
            successor_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(::flock(successor_lock, LOCK_EX | LOCK_NB), 0);
        };
        {
            auto files = SessionFiles::create(s);
            glasshand_util::before_lock_file_lock = nullptr;
            EXPECT_TRUE(swapped);
            if (c.successor) {
                ASSERT_FALSE(files.ok());
                EXPECT_EQ(files.error(), "Another daemon is already running for session '" + s + "'");
            } else {
                ASSERT_TRUE(files.ok()) << files.error();
                // The lock at the path is the daemon's, and its files go to the directory at the path.
                EXPECT_TRUE(lock_is_taken(lock));
                ASSERT_TRUE(files.value().write_pid_file().ok());
                EXPECT_TRUE(fs::exists(dir / "pid"));
            }
        }
        EXPECT_TRUE(fs::exists(lock));
        if (successor_lock >= 0) ::close(successor_lock);
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The marker of a daemon's end names that daemon only: one left by an earlier daemon (a file, or a
// link planted there) goes when the next daemon takes the session, the new one is written without
// following a link at its path, and the daemon's end takes it away with the directory.
TEST(SessionFiles, EndMarkerNamesOnlyTheDaemonThatIsEnding) {
    char tmpl[] = "/tmp/gh-test-marker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path work = tmpl;
    const fs::path decoy = work / "decoy";
    const std::string own = std::to_string(::getpid()) + "\n";
    for (const bool planted_link : {false, true}) {
        SCOPED_TRACE(planted_link ? "link" : "file");
        std::ofstream(decoy) << "decoy\n";
        const std::string s = "gh-test-marker-" + std::to_string(planted_link) + "-" + std::to_string(::getpid());
        const fs::path dir = glasshand_daemon::get_session_dir(s);
        const fs::path marker = glasshand_daemon::get_ending_path(s);
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        auto plant = [&] {
            fs::remove(marker);
            if (planted_link)
                fs::create_symlink(decoy, marker);
            else
                std::ofstream(marker) << "1\n";
        };
        plant();
        {
            auto files = SessionFiles::create(s);
            ASSERT_TRUE(files.ok()) << files.error();
            EXPECT_FALSE(fs::exists(fs::symlink_status(marker))) << "a marker of an earlier daemon stayed";
            plant();
            ASSERT_TRUE(files.value().write_ending_marker().ok());
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
            EXPECT_EQ(content_of(marker), own);
            EXPECT_EQ(content_of(decoy), "decoy\n");
            files.value().remove_own_directory();
            EXPECT_FALSE(fs::exists(dir));
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::remove_all(work);
}

}  // namespace
