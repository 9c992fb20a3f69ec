// The session's lock as the client meets it: a holder that is starting or ending is waited for, and
// a lock file that is replaced while the client takes it is never mistaken for the current one.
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
// (its lock comes free): the client waits for either instead of calling it unresponsive.
TEST(SessionLock, HolderThatStartsOrEndsIsWaitedFor) {
    struct Case {
        const char* name;
        LaterHolder later;
        bool same_daemon;  // the client reaches the holder itself, not a daemon of its own
    };
    const Case cases[] = {
        {"ending", LaterHolder::ends, false},
        {"starting", LaterHolder::serves, true},
    };
    const auto run_case = [](const Case& c) {
        const std::string s = unique_session(std::string("holder-") + c.name);
        make_session_dir(s);
        LockHolderProcess holder(s, false, c.later, 300);
        const SessionGuard guard{s};
        ASSERT_TRUE(holder.held());
        std::ofstream(session_dir(s) + "/pid") << holder.pid() << "\n";
        SessionManager m(s);
        m.executable_override = FAKE_DAEMON_PATH;
        m.holder_wait_attempts = 200;  // generous on a busy machine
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
