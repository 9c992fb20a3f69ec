// The session's lock as the client meets it: a holder that is starting or ending is waited for (one
// marked as ending as long as its end can take), and a lock file that is replaced while the client
// takes it is never mistaken for the current one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "glasshand_util/lock_file.hpp"
#include "lock_holder.hpp"
#include "session_manager.hpp"
#include "test_support.hpp"

namespace {

namespace gp = glasshand_protocol;
using namespace glasshand;
using namespace glasshand::testing;

void make_session_dir(const std::string& s) {
    ensure_base_dir();
    std::filesystem::create_directories(session_dir(s));
    ::chmod(session_dir(s).c_str(), 0700);
}

// Removes the session (ending the daemon its pid file names) however the case ends.
struct SessionGuard {
    std::string session;
    ~SessionGuard() { remove_session(session); }
};

std::string not_responding(const std::string& s, pid_t pid) {
    return "The daemon of session '" + s + "' (pid " + std::to_string(pid) +
           ") is running but not responding; end it (kill " + std::to_string(pid) + ") or use another session name";
}

// A lock holder whose socket is missing is a daemon that is starting (its socket comes) or ending
// (its lock comes free): the client waits for either instead of calling it unresponsive. A daemon's
// end can outlast the wait for a silent holder (its recognitions, then its session's threads): one
// that has marked itself as ending is waited for until it lets go, with no longer wait set here.
TEST(SessionLock, HolderThatStartsOrEndsIsWaitedFor) {
    struct Case {
        const char* name;
        LaterHolder later;
        int delay_ms;          // until the holder ends or serves
        const char* names_it;  // the file of the session that names the holder: "pid" or "ending"
        bool same_daemon;      // the client reaches the holder itself, not a daemon of its own
    };
    const Case cases[] = {
        {"ending", LaterHolder::ends, 300, "pid", false},
        {"starting", LaterHolder::serves, 300, "pid", true},
        {"marked-ending", LaterHolder::ends, 8000, "ending", false},
    };
    const auto run_case = [](const Case& c) {
        const std::string s = unique_session(std::string("holder-") + c.name);
        make_session_dir(s);
        LockHolderProcess holder(s, false, c.later, c.delay_ms);
        const SessionGuard guard{s};
        ASSERT_TRUE(holder.held());
        std::ofstream(session_dir(s) + "/" + c.names_it) << holder.pid() << "\n";
        SessionManager m(s);
        m.executable_override = FAKE_DAEMON_PATH;
        if (std::string(c.names_it) == "pid") m.holder_wait_attempts = 200;  // generous on a busy machine
        auto client = run_sync(m.ensure_daemon());
        ASSERT_TRUE(client.ok()) << client.error();
        auto pong = run_sync(client.value().send(gp::Request(gp::Request::Ping{}), 10000));
        ASSERT_TRUE(pong.ok()) << pong.error();
        EXPECT_TRUE(pong.value().success);
        const auto pid = pid_in_file(s);
        ASSERT_TRUE(pid);
        EXPECT_EQ(*pid == holder.pid(), c.same_daemon);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

// Only a marker that names the lock's holder makes it an ending daemon: one left by an earlier
// daemon, unreadable or reached through a link does not, and such a holder keeps the short wait.
TEST(SessionLock, OnlyTheHoldersOwnMarkerMarksItEnding) {
    struct Case {
        const char* name;
        const char* marker;  // "holder": the holder's pid; "other": another pid; "link": a link to a
                             // file naming the holder; nullptr: none; anything else: that text
        bool ending;
    };
    const Case cases[] = {
        {"own", "holder", true},         {"earlier-daemon", "other", false}, {"none", nullptr, false},
        {"through-link", "link", false}, {"not-a-pid", "ending\n", false},
    };
    char tmpl[] = "/tmp/gh-cli-marker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string work = tmpl;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = unique_session(std::string("marker-") + c.name);
        make_session_dir(s);
        LockHolderProcess holder(s, false);
        const SessionGuard guard{s};
        ASSERT_TRUE(holder.held());
        const std::string marker = session_dir(s) + "/ending";
        const std::string own = std::to_string(holder.pid()) + "\n";
        const std::string kind = c.marker ? c.marker : "";
        if (kind == "holder") {
            std::ofstream(marker) << own;
        } else if (kind == "other") {
            std::ofstream(marker) << ::getpid() << "\n";
        } else if (kind == "link") {
            std::ofstream(work + "/elsewhere") << own;
            std::filesystem::create_symlink(work + "/elsewhere", marker);
        } else if (!kind.empty()) {
            std::ofstream(marker) << kind;
        }
        SessionManager m(s);
        m.executable_override = FAKE_DAEMON_PATH;
        const auto found = m.lock_holder();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pid, holder.pid());
        ASSERT_EQ(found->ending, c.ending);
        if (c.ending) continue;
        m.holder_wait_attempts = 3;
        m.wait_interval_ms = 10;
        auto client = run_sync(m.ensure_daemon());
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error(), not_responding(s, holder.pid()));
    }
    std::filesystem::remove_all(work);
}

// Another client can remove a stale session (lock file included) and a new daemon can take it
// between this client's open of the lock file and its lock. The lock then taken is on a file that
// is gone: the client opens the path again and finds the new daemon, whichever way it asks.
TEST(SessionLock, LockFileReplacedBeforeTheLockIsOpenedAgain) {
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const char* ways[] = {"lock_holder", "remove_unless_locked", "is_daemon_alive", "ensure_daemon"};
    const auto run_case = [dead](const std::string& way) {
        const std::string s = unique_session("replaced-" + way);
        make_session_dir(s);
        std::ofstream(session_dir(s) + "/pid") << dead << "\n";
        std::ofstream(session_dir(s) + "/lock") << "";
        // The other client's clean-up and the new daemon, at the worst moment.
        std::unique_ptr<LockHolderProcess> successor;
        const SessionGuard guard{s};
        glasshand_util::before_lock_file_lock = [&](const std::filesystem::path& path) {
            if (successor || path != session_dir(s) + "/lock") return;
            std::filesystem::remove_all(session_dir(s));
            make_session_dir(s);
            successor = std::make_unique<LockHolderProcess>(s, false);
            std::ofstream(session_dir(s) + "/pid") << successor->pid() << "\n";
        };
        SessionManager m(s);
        m.executable_override = FAKE_DAEMON_PATH;
        m.holder_wait_attempts = 3;
        m.wait_interval_ms = 10;
        if (way == "lock_holder" || way == "remove_unless_locked") {
            const auto holder = way == "lock_holder" ? m.lock_holder() : m.remove_unless_locked();
            ASSERT_TRUE(successor && successor->held());
            ASSERT_TRUE(holder);
            EXPECT_EQ(holder->pid, successor->pid());
        } else if (way == "is_daemon_alive") {
            EXPECT_TRUE(m.is_daemon_alive());
        } else {
            auto client = run_sync(m.ensure_daemon());
            ASSERT_TRUE(successor && successor->held());
            ASSERT_FALSE(client.ok());
            EXPECT_EQ(client.error(), not_responding(s, successor->pid()));
        }
        glasshand_util::before_lock_file_lock = nullptr;
        // The new daemon's files are untouched.
        EXPECT_TRUE(std::filesystem::exists(session_dir(s) + "/lock"));
        EXPECT_EQ(pid_in_file(s), successor ? std::optional<pid_t>(successor->pid()) : std::nullopt);
    };
    for (const std::string way : ways) {
        SCOPED_TRACE(way);
        run_case(way);
        glasshand_util::before_lock_file_lock = nullptr;
    }
}

}  // namespace
