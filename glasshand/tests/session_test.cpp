/*
 * Tests the client side of sessions: deciding whether a session's daemon is alive, starting and
 * reusing daemons, respecting the session lock, the ready pipe, and reading replies over the local
 * socket. SessionTest hands out unique session names and, in TearDown, removes each session and
 * its report file, then stops any pid the case recorded. Daemons are started from FAKE_DAEMON_PATH
 * with FAKE_DAEMON_REPORT pointing at a per-session file, and the cases check the lines that
 * daemon writes there. The socket-client cases use ReplyServer instead, which runs one scripted
 * server coroutine and the client coroutine on a single io_context.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ipc_client.hpp"
#include "glasshand_util/text.hpp"
#include "lock_holder.hpp"
#include "session_manager.hpp"
#include "test_support.hpp"

namespace {

namespace gp = glasshand_protocol;
namespace asio = boost::asio;
using namespace glasshand;
using namespace glasshand::testing;

// Sets or unsets an environment variable for the lifetime of the object, and on destruction
// restores the earlier value or its absence.
class TempEnv {
public:
    TempEnv(const char* name, const char* value) : name_(name) {
        // The earlier value is captured before any change. An unset variable leaves old_ empty, so
        // the destructor unsets the variable rather than setting it to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value unsets the variable. An empty string still sets it, which is how
        // LD_BIND_NOW and an empty FAKE_DAEMON_READY are given here.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~TempEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is stored, so the caller's string must outlive the object; every caller
    // here passes a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Every session has its own report path, for example session "spawn-1" gives
// "/tmp/spawn-1.report", so concurrent cases never read each other's lines.
std::string report_file(const std::string& session) { return "/tmp/" + session + ".report"; }

// A manager that spawns FAKE_DAEMON_PATH in place of its usual executable.
SessionManager fake_manager(const std::string& session) {
    SessionManager m(session);
    m.executable_override = FAKE_DAEMON_PATH;
    return m;
}

// Starts the stand-in daemon for `session` through the session manager.
IpcClient start_fake(const std::string& session) {
    // The variable is set in this process only while ensure_daemon runs, so a daemon spawned in
    // that window inherits it and later cases do not.
    TempEnv report("FAKE_DAEMON_REPORT", report_file(session).c_str());
    auto client = run_sync(fake_manager(session).ensure_daemon());
    // error() is read only when the result failed; on success an empty string is streamed instead.
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error());
    return std::move(client).value();
}

// rfind with start position 0 matches only at the beginning of a line, so {"connection=1",
// "connection=2", "request=x"} with "connection=" gives 2.
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

class SessionTest : public ::testing::Test {
protected:
    // Sessions are removed before recorded pids are stopped; the recorded pids belong to daemons
    // that replacement left running, which remove_session would not end.
    void TearDown() override {
        for (const auto& s : sessions_) {
            remove_session(s);
            std::error_code ec;
            std::filesystem::remove(report_file(s), ec);
        }
        for (pid_t p : pids_) stop_daemon(p);
    }
    // Each tag gets a unique name that is also queued for TearDown, so a failed assertion still
    // cleans up.
    std::string session(const std::string& tag) {
        sessions_.push_back(unique_session(tag));
        return sessions_.back();
    }
    std::vector<std::string> sessions_;
    std::vector<pid_t> pids_;
};

// ---- liveness ---------------------------------------------------------------

TEST_F(SessionTest, LivenessTable) {
    // The dead pid comes from a child that exits at once and is reaped, so it names no running
    // process unless the system reuses it.
    ensure_base_dir();
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // The test's own pid serves as a live process that a pid file can name.
    const std::string me = std::to_string(::getpid());
    struct Case {
        const char* name;
        std::optional<std::string> pid_content;  // nullopt: no pid file
        bool alive;
        bool dir_kept;
    };
    // Every malformed, out-of-range or dead pid gives "not alive" and removes the directory; a
    // missing pid file also gives "not alive" but keeps the directory; a live pid keeps it, even
    // padded with spaces, a plus sign and CRLF.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false, true},
        {"letters", "abc\n", false, false},
        {"empty", "", false, false},
        {"zero", "0\n", false, false},
        {"minus-one", "-1\n", false, false},
        {"minus-zero", "-0\n", false, false},
        {"too-big-u32", "4294967296\n", false, false},
        {"above-int32", "2147483648\n", false, false},
        {"u32-max", "4294967295\n", false, false},
        {"lone-plus", "+\n", false, false},
        {"dead", std::to_string(dead) + "\n", false, false},
        {"not-utf8", "\xff\xfe", false, false},
        {"live", me + "\n", true, true},
        {"live-trimmed-plus", "  +" + me + " \r\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string s = session(c.name);
        std::filesystem::create_directories(session_dir(s));
        if (c.pid_content) {
            // Binary mode writes "\xff\xfe" and "\r\n" byte for byte.
            std::ofstream(session_dir(s) + "/pid", std::ios::binary) << *c.pid_content;
        }
        // Liveness is asked first, so the existence check that follows sees whatever clean-up that
        // call performed.
        EXPECT_EQ(SessionManager(s).is_daemon_alive(), c.alive);
        EXPECT_EQ(std::filesystem::exists(session_dir(s)), c.dir_kept);
    }
}

// Accepted values run from 1 to 2147483647 with at most one leading plus and an optional newline;
// 2147483648, one above the int32 maximum, already fails, as do signs, inner spaces, hex and
// fractions.
TEST(PidText, Parse) {
    EXPECT_EQ(parse_pid_text("123\n"), 123);
    EXPECT_EQ(parse_pid_text("+7"), 7);
    EXPECT_EQ(parse_pid_text("2147483647"), 2147483647);
    for (const char* bad : {"", "0", "-1", "++1", "1 2", "0x10", "2147483648", "4294967295", "4294967296", "1.0"})
        EXPECT_FALSE(parse_pid_text(bad)) << bad;
}

// Names that are empty or contain path parts report "not alive" without acting on disk; the /tmp
// check shows that "/" and ".." did not lead to removing anything above the sessions.
TEST_F(SessionTest, InvalidNamesNeverTouchTheFileSystem) {
    for (const char* name : {"", ".", "..", "../x", "a/b", "/"}) {
        SessionManager m(name);
        EXPECT_FALSE(m.is_daemon_alive()) << name;
    }
    EXPECT_TRUE(std::filesystem::exists("/tmp"));
}

// ---- spawning and reuse -----------------------------------------------------

TEST_F(SessionTest, SpawnsDetachedDaemonWithExactArgumentsAndCleanState) {
    std::string s = session("spawn");
    // Set in this process, yet the daemon must report password_env=absent.
    TempEnv password("GLASSHAND_PASSWORD", "s3cret");
    // Set here to an empty string, yet the daemon must see exactly one bind_env line, and its
    // value must be 1.
    TempEnv lazy("LD_BIND_NOW", "");  // replaced: the daemon binds every symbol at start
    // State the daemon must not inherit: an open descriptor, an ignored and a blocked signal.
    int leaked = ::open("/dev/null", O_RDONLY);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    IpcClient client = start_fake(s);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGPIPE, old_pipe);
    ::close(leaked);

    // The daemon writes its report on its own schedule, so the test waits for the first connection
    // line before reading the file.
    wait_until([&] { return count_prefix(read_lines(report_file(s)), "connection=") >= 1; });
    auto lines = read_lines(report_file(s));
    std::vector<std::string> args;
    std::vector<std::string> fds;
    for (const auto& l : lines) {
        if (l.rfind("arg=", 0) == 0) args.push_back(l.substr(4));
        if (l.rfind("fd=", 0) == 0) fds.push_back(l.substr(3));
    }
    EXPECT_EQ(args, (std::vector<std::string>{"--session", s, "session", "daemon"}));
    // The standard streams and the ready pipe, nothing else.
    ASSERT_EQ(fds.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + 3),
              (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    EXPECT_EQ(fds[3].rfind("3 pipe:[", 0), 0u) << fds[3];
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ready_env=3"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_leader=yes"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "password_env=absent"), lines.end());
    EXPECT_EQ(count_prefix(lines, "bind_env="), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "bind_env=1"), lines.end());
    // Signals 1-31 are at their defaults and nothing is blocked (glibc keeps its two
    // internal real-time signals ignored across posix_spawn).
    for (const auto& l : lines) {
        if (l.rfind("SigIgn:\t", 0) == 0) {
            // The SigIgn value is hexadecimal with bit n-1 for signal n; the 0x7fffffff mask keeps
            // signals 1 to 31, so an ignored SIGPIPE (13) would show as 0x1000.
            EXPECT_EQ(std::stoull(l.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << l;
        }
        if (l.rfind("SigBlk:\t", 0) == 0) {
            // The blocked set must be empty in full, real-time signals included.
            EXPECT_EQ(std::stoull(l.substr(8), nullptr, 16), 0u) << l;
        }
    }
    // Exactly one SigIgn line, so the loop above checked a line that was really present.
    EXPECT_EQ(count_prefix(lines, "SigIgn:"), 1);
    // A fresh daemon gets one connection and no ping.
    EXPECT_EQ(count_prefix(lines, "connection="), 1);
    // A daemon that ensure_daemon has just started is not pinged.
    EXPECT_EQ(count_prefix(lines, "request="), 0);
}

// The second ensure_daemon finds the running daemon: the pid file is unchanged, there is one
// "listening" line and one ping, and the connection count reaches 3 across both clients.
TEST_F(SessionTest, ReusesHealthyDaemonOverTwoConnections) {
    std::string s = session("reuse");
    IpcClient first = start_fake(s);
    auto pid = pid_in_file(s);
    ASSERT_TRUE(pid);
    auto second = run_sync(fake_manager(s).ensure_daemon());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(pid_in_file(s), pid);
    wait_until([&] { return count_prefix(read_lines(report_file(s)), "connection=") >= 3; });
    auto lines = read_lines(report_file(s));
    EXPECT_EQ(count_prefix(lines, "listening"), 1);
    EXPECT_EQ(count_prefix(lines, "connection="), 3);
    EXPECT_EQ(count_prefix(lines, "request={\"type\":\"ping\"}"), 1);
    // The kept connection carries the command's request.
    auto response = run_sync(second.value().send(gp::Request(gp::Request::SessionInfo{}), 10000));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_TRUE(response.value().success);
}

TEST_F(SessionTest, UnresponsiveDaemonIsReplacedAndLeftRunning) {
    std::string s = session("stuck");
    {
        // A silent daemon still listens, and a fresh daemon is not pinged, so start_fake succeeds.
        TempEnv mode("FAKE_DAEMON_MODE", "silent");
        start_fake(s);
    }
    auto old_pid = pid_in_file(s);
    ASSERT_TRUE(old_pid);
    // The replaced daemon stays alive, so its pid is recorded for TearDown to stop.
    pids_.push_back(*old_pid);
    SessionManager m = fake_manager(s);
    // A short health limit makes the unanswered ping fail quickly.
    m.health_timeout_ms = 300;
    TempEnv report("FAKE_DAEMON_REPORT", report_file(s).c_str());
    auto client = run_sync(m.ensure_daemon());
    ASSERT_TRUE(client.ok()) << client.error();
    auto new_pid = pid_in_file(s);
    ASSERT_TRUE(new_pid);
    EXPECT_NE(*new_pid, *old_pid);
    // Signal 0 only checks that the process exists; it sends nothing.
    EXPECT_EQ(::kill(*old_pid, 0), 0);  // the old process is not signalled
    auto response = run_sync(client.value().send(gp::Request(gp::Request::Ping{}), 10000));
    ASSERT_TRUE(response.ok());
    EXPECT_TRUE(response.value().success);
}

// An unparsable pid file gets the session directory cleaned, stale file included, before the new
// daemon starts.
TEST_F(SessionTest, DeadPidStartsFreshDaemon) {
    std::string s = session("dead");
    ensure_base_dir();
    std::filesystem::create_directories(session_dir(s));
    std::ofstream(session_dir(s) + "/pid") << "abc\n";
    std::ofstream(session_dir(s) + "/stale") << "x";
    IpcClient client = start_fake(s);
    EXPECT_FALSE(std::filesystem::exists(session_dir(s) + "/stale"));
    EXPECT_TRUE(pid_in_file(s));
}

TEST_F(SessionTest, DaemonThatNeverListensTimesOut) {
    std::string s = session("never");
    SessionManager m(s);
    // /bin/true exits at once without listening; 5 attempts of 10 ms bound the wait to about 50 ms
    // before the timeout error.
    m.executable_override = "/bin/true";
    m.wait_attempts = 5;
    m.wait_interval_ms = 10;
    auto client = run_sync(m.ensure_daemon());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), "Daemon failed to start within timeout");
}

// While a live process holds the session's lock, the session is never cleaned up and no daemon is
// started beside it, whatever the pid file and the socket say: the error names the session and the
// holder's pid. A lock file whose holder has gone changes nothing.
TEST_F(SessionTest, LockedSessionIsNeverReplaced) {
    ensure_base_dir();
    struct Case {
        const char* name;
        const char* pid_file;  // "holder": the holder's pid; nullptr: none
        bool listen;           // the holder listens on the socket (and never answers)
        // True whenever a holder has the lock and a pid file exists, whatever that file says;
        // without a pid file the answer is false even though the lock is held.
        bool alive;            // is_daemon_alive
    };
    const std::vector<Case> cases = {
        {"holder-no-socket", "holder", false, true}, {"holder-silent-socket", "holder", true, true},
        {"garbage-pid-file", "abc\n", false, true},  {"dead-pid-in-file", "dead", false, true},
        {"no-pid-file", nullptr, true, false},
    };
    // A reaped child's pid, used as a pid file naming no process.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = session(std::string("locked-") + c.name);
        std::filesystem::create_directories(session_dir(s));
        ::chmod(session_dir(s).c_str(), 0700);
        LockHolderProcess holder(s, c.listen);
        ASSERT_TRUE(holder.held());
        if (c.pid_file) {
            const std::string text = std::string(c.pid_file) == "holder" ? std::to_string(holder.pid()) + "\n"
                                     : std::string(c.pid_file) == "dead" ? std::to_string(dead) + "\n"
                                                                         : std::string(c.pid_file);
            std::ofstream(session_dir(s) + "/pid") << text;
        }
        SessionManager m = fake_manager(s);
        m.health_timeout_ms = 300;
        // Few wait attempts keep each case short, since every case ends in the "not responding"
        // error.
        m.holder_wait_attempts = 5;
        EXPECT_EQ(m.is_daemon_alive(), c.alive);
        ASSERT_TRUE(std::filesystem::exists(session_dir(s) + "/lock"));
        // Any daemon started would create this report, so its absence at the end proves no daemon
        // was started.
        TempEnv report("FAKE_DAEMON_REPORT", report_file(s).c_str());
        auto client = run_sync(m.ensure_daemon());
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error(), "The daemon of session '" + s + "' (pid " + std::to_string(holder.pid()) +
                                      ") is running but not responding; end it (kill " + std::to_string(holder.pid()) +
                                      ") or use another session name");
        EXPECT_TRUE(std::filesystem::exists(session_dir(s) + "/lock"));
        EXPECT_FALSE(std::filesystem::exists(report_file(s)));  // no daemon was started
    }
    // Once the holder has gone, the Part's clean-up applies again.
    const std::string s = session("lock-free");
    std::filesystem::create_directories(session_dir(s));
    ::chmod(session_dir(s).c_str(), 0700);
    { LockHolderProcess gone(s, false); }
    std::ofstream(session_dir(s) + "/pid") << dead << "\n";
    std::ofstream(session_dir(s) + "/stale") << "x";
    IpcClient client = start_fake(s);
    EXPECT_FALSE(std::filesystem::exists(session_dir(s) + "/stale"));
    EXPECT_TRUE(pid_in_file(s));
}

// The ready byte ends the wait at once; a daemon that closes the pipe without it, or never touches
// it, is still found by testing the socket.
TEST_F(SessionTest, ReadyPipeEndsTheWaitAndTheSocketTestStaysAsFallback) {
    struct Case {
        const char* mode;  // FAKE_DAEMON_READY
        std::uint32_t attempts;
        std::uint64_t interval_ms;
    };
    // The empty mode lets the daemon write its ready byte, while close and ignore leave only
    // socket polling: 200 tries of 20 ms, about 4 s.
    const Case cases[] = {
        // With one pass of 20 s, only the ready byte can end the wait in time.
        {"", 1, 20000},
        {"close", 200, 20},
        {"ignore", 200, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string s = session(std::string("ready") + c.mode);
        // The empty mode string sets the variable to an empty value; it does not unset it.
        TempEnv mode("FAKE_DAEMON_READY", c.mode);
        SessionManager m = fake_manager(s);
        m.wait_attempts = c.attempts;
        m.wait_interval_ms = c.interval_ms;
        auto client = run_sync(m.ensure_daemon());
        ASSERT_TRUE(client.ok()) << client.error();
        auto pong = run_sync(client.value().send(gp::Request(gp::Request::Ping{}), 5000));
        ASSERT_TRUE(pong.ok());
        EXPECT_TRUE(pong.value().success);
    }
}

TEST_F(SessionTest, SilentDaemonGivesRequestTimedOut) {
    std::string s = session("silent");
    {
        TempEnv mode("FAKE_DAEMON_MODE", "silent");
        start_fake(s);
    }
    // Connecting straight to the socket bypasses ensure_daemon, so nothing replaces the silent
    // daemon.
    auto conn = run_sync(IpcClient::connect(session_dir(s) + "/socket"));
    ASSERT_TRUE(conn.ok());
    auto response = run_sync(conn.value().send(gp::Request(gp::Request::Ping{}), 200));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "Request timed out");
}

TEST_F(SessionTest, ListSessionsNeedsDirectoryWithPid) {
    ensure_base_dir();
    std::string file = session("lsfile"), nopid = session("lsnopid"), withpid = session("lspid");
    // A plain file with a session's name, a directory without a pid file, and a directory whose
    // pid file says 1: only the last is listed, and its liveness is not checked.
    std::ofstream(session_dir(file)) << "x";
    std::filesystem::create_directories(session_dir(nopid));
    std::filesystem::create_directories(session_dir(withpid));
    std::ofstream(session_dir(withpid) + "/pid") << "1\n";
    auto names = SessionManager::list_sessions();
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_FALSE(has(file));
    EXPECT_FALSE(has(nopid));
    EXPECT_TRUE(has(withpid));
    std::filesystem::remove(session_dir(file));
}

// ---- socket client ----------------------------------------------------------

class ReplyServer {
public:
    // With `before_request`, the reply is written as soon as the client is accepted.
    explicit ReplyServer(std::string reply, int delay_ms = 0, bool before_request = false)
        : reply_(std::move(reply)), delay_ms_(delay_ms), before_request_(before_request) {
        char tmpl[] = "/tmp/gh-cli-ipc-XXXXXX";
        // mkdtemp fills the X's in place and returns the created directory, which holds the socket
        // "s".
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/s";
    }
    ~ReplyServer() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

    // Runs the exchange: accepts one client, reads its line, answers.
    template <typename T>
    T run(std::function<asio::awaitable<T>()> client) {
        asio::io_context ctx;
        // The socket path is bound when run starts, not in the constructor.
        asio::local::stream_protocol::acceptor acceptor(ctx, asio::local::stream_protocol::endpoint(path_));
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                // as_tuple turns errors into values; a failed accept ends the server coroutine
                // without answering.
                auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                std::string line;
                // The reply is written before any request, and the server then reads until the
                // client closes, so the bytes stay readable and the socket is not shut early.
                if (before_request_) {
                    co_await asio::async_write(sock, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
                    // Keep the connection open until the client closes it.
                    while (true) {
                        char b[256];
                        auto [rec, n] =
                            co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
                        if (rec) co_return;
                    }
                }
                // The request line is read and discarded, and only its arrival starts the optional
                // delay.
                co_await asio::async_read_until(sock, asio::dynamic_buffer(line), '\n',
                                                asio::as_tuple(asio::use_awaitable));
                if (delay_ms_) {
                    asio::steady_timer t(ctx, std::chrono::milliseconds(delay_ms_));
                    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                co_await asio::async_write(sock, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
                // Closing after the reply lets the client see end of file, which the replies
                // without a line feed depend on.
                sock.close();
            },
            asio::detached);
        // Both coroutines share one context; run returns once the client coroutine has filled out
        // and the server has finished.
        std::optional<T> out;
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await client()); }, asio::detached);
        ctx.run();
        return std::move(*out);
    }

private:
    std::string reply_;
    int delay_ms_;
    bool before_request_;
    std::string dir_, path_;
};

// Connects and sends one ping within timeout ms; a failed connect becomes an error prefixed with
// "connect: ".
gp::Result<gp::Response> exchange_with(ReplyServer& server, std::uint64_t timeout) {
    std::string path = server.path();
    return server.run<gp::Result<gp::Response>>([path, timeout]() -> asio::awaitable<gp::Result<gp::Response>> {
        auto conn = co_await IpcClient::connect(path);
        if (!conn.ok()) co_return gp::err("connect: " + conn.error().message);
        IpcClient c = std::move(conn).value();
        co_return co_await c.send(gp::Request(gp::Request::Ping{}), timeout);
    });
}

TEST(IpcClientTest, ResponseLines) {
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        bool success;
        std::string error;  // when not ok: the whole message, or empty for the reader's own
    };
    const std::string closed(IpcClient::kClosedEarly);
    // Surrounding white space, U+00A0 and U+2003 included, is trimmed, and only the first line
    // counts; a connection that closes before a complete answer gives kClosedEarly; a bad line
    // gives some other error.
    const std::vector<Case> cases = {
        {"crlf", "{\"success\":true}\r\n", true, true, ""},
        {"leading-spaces", "   {\"success\":false}\n", true, false, ""},
        {"unicode-space", "\xc2\xa0{\"success\":true}\xe2\x80\x83\n", true, true, ""},
        {"no-line-feed-then-close", "{\"success\":true}", true, true, ""},
        {"second-line-ignored", "{\"success\":true}\n{\"success\":false}\n", true, true, ""},
        {"closed-without-answer", "", false, false, closed},
        {"closed-after-white-space", " \r", false, false, closed},
        {"closed-mid-answer", "{\"success\":tr", false, false, closed},
        {"closed-mid-character", "{\"success\":false,\"error\":{\"code\":\"timeout\",\"message\":\"\xc3", false, false,
         closed},
        {"not-json", "garbage\n", false, false, ""},
        {"empty-line", "\n", false, false, ""},
        {"not-utf8", "{\"success\":true,\"x\":\"\xff\"}\n", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyServer server(c.reply);
        auto r = exchange_with(server, 10000);
        EXPECT_EQ(r.ok(), c.ok);
        if (r.ok()) {
            EXPECT_EQ(r.value().success, c.success);
        } else if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_NE(r.error(), "Request timed out");
            EXPECT_NE(r.error(), closed);
        }
    }
}

TEST(IpcClientTest, HugeResponseLineIsReadWhole) {
    // A 20 MiB text with a 60 s limit checks that a long line is read whole.
    std::string text(20 * 1024 * 1024, 'a');
    ReplyServer server("{\"success\":true,\"data\":{\"type\":\"clipboard\",\"text\":\"" + text + "\"}}\n");
    auto r = exchange_with(server, 60000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<gp::ResponseData::Clipboard>(r.value().data->kind).text.size(), text.size());
}

TEST(IpcClientTest, MaximumTimeoutDoesNotExpireAtOnce) {
    ReplyServer server("{\"success\":true}\n", 100);
    // The largest limit must not overflow into an immediate timeout; the reply comes 100 ms after
    // the request.
    auto r = exchange_with(server, UINT64_MAX);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().success);
}

TEST(IpcClientTest, ZeroTimeLimitAnswersOnlyWhatIsAlreadyWaiting) {
    struct Case {
        const char* name;
        std::string reply;
        bool waiting;  // the whole reply is in the socket before the request is sent
        bool ok;
    };
    const std::vector<Case> cases = {
        {"line-waiting", "{\"success\":true}\n", true, true},
        {"nothing-waiting", "{\"success\":true}\n", false, false},
        {"partial-line-waiting", "{\"success\":", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A waiting reply is written as the client is accepted; otherwise it comes 200 ms after
        // the request, too late for a zero limit.
        ReplyServer server(c.reply, c.waiting ? 0 : 200, c.waiting);
        std::string path = server.path();
        // The number of bytes that must sit in the socket before sending: the whole reply, or 0
        // for none.
        std::size_t want = c.waiting ? c.reply.size() : 0;
        auto r = server.run<gp::Result<gp::Response>>([path, want]() -> asio::awaitable<gp::Result<gp::Response>> {
            auto conn = co_await IpcClient::connect(path);
            if (!conn.ok()) co_return gp::err("connect: " + conn.error().message);
            IpcClient client = std::move(conn).value();
            // Wait until the stand-in's bytes have arrived.
            asio::steady_timer tick(co_await asio::this_coro::executor);
            // Polls every 10 ms, up to 3000 times (about 30 s), until the bytes have arrived.
            for (int i = 0; i < 3000 && client.socket().available() < want; ++i) {
                tick.expires_after(std::chrono::milliseconds(10));
                co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            co_return co_await client.send(gp::Request(gp::Request::Ping{}), 0);
        });
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
        if (r.ok()) {
            EXPECT_TRUE(r.value().success);
        } else if (!c.ok) {
            EXPECT_EQ(r.error(), "Request timed out");
        }
    }
}

TEST(IpcClientTest, TryConnect) {
    // Zero attempts yields the "No connection attempts made" message rather than a socket error.
    auto none = run_sync(ipc_client::try_connect("/tmp/gh-cli-no-such-socket", 0, 100000));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "No connection attempts made");
    // A single attempt on a missing path reports ENOENT.
    auto missing = run_sync(ipc_client::try_connect("/tmp/gh-cli-no-such-socket", 1, 10));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
}

TEST(IpcClientTest, RefusesDaemonOfAnotherUser) {
    // Only root can run the child as uid and gid 65534, another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    char tmpl[] = "/tmp/gh-cli-peer-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0777);
    std::string path = dir + "/s";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, since after setuid the child no longer has the privilege to
        // call setgid.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(2);
        ::chmod(path.c_str(), 0777);
        (void)!::write(ready[1], "x", 1);
        int c = ::accept(fd, nullptr, nullptr);
        char b;
        (void)!::read(c, &b, 1);
        ::_exit(0);
    }
    char b;
    // Waiting for the byte ensures the socket is listening before the connect.
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    auto conn = run_sync(IpcClient::connect(path));
    ASSERT_FALSE(conn.ok());
    // The connect must be refused because the peer's user differs, with an error that mentions
    // another user.
    EXPECT_NE(conn.error().message.find("another user"), std::string::npos);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
}

TEST(Trim, UnicodeWhitespace) {
    // Trims ASCII white space and U+2028 and U+00A0 at both ends; trim_unicode_end trims only the
    // end, and the two bytes of é are not taken as white space.
    EXPECT_EQ(glasshand_util::trim_unicode(" \t\r\n x y \xe2\x80\xa8\xc2\xa0"), "x y");
    EXPECT_EQ(glasshand_util::trim_unicode_end("  pw \r\n"), "  pw");
    EXPECT_EQ(glasshand_util::trim_unicode_end("\xc3\xa9"), "\xc3\xa9");  // é is not white space
}

}  // namespace
