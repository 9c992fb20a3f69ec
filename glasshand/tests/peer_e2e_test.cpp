// The real `glasshand` executable and its daemon against a real X desktop over RDP: the daemon's
// own exit status on every way out, and what it leaves behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "own_daemon.hpp"
#include "peer_support.hpp"
#include "run_exe.hpp"
#include "test_support.hpp"

namespace {

using namespace glasshand::testing;
using namespace std::chrono_literals;
using peer_support::ShadowDesktop;

// The FreeRDP configuration directories sessions make while they connect.
std::set<std::string> rdp_temp_dirs() {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("glasshand-rdp-", 0) == 0) found.insert(name);
    }
    return found;
}

class RealDaemonOnShadowDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (ShadowDesktop::script_path().empty()) GTEST_SKIP() << "the test peers are not configured";
        std::string missing;
        if (!peer_support::have_programs(
                {"bash", "Xvfb", "xterm", "xmessage", "xwininfo", "ss", "freerdp-shadow-cli", "winpr-hash", "xdotool"},
                missing)) {
            GTEST_SKIP() << "tool not installed: " << missing;
        }
        // Pinned certificates go to a private folder (the daemon inherits it).
        ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
        desktop = std::make_unique<ShadowDesktop>(work.path);
    }

    RunResult connect(const std::string& session) {
        return run({"--session", session, "--timeout", "60000", "connect", "--host", "127.0.0.1", "--port",
                    std::to_string(desktop->port), "-u", ShadowDesktop::user, "--password-stdin"},
                   {{{"XDG_CONFIG_HOME", config.path.string()}}, std::string(ShadowDesktop::password) + "\n"});
    }

    std::string daemon_log() const {
        std::ifstream in(work.path / "daemon.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    peer_support::TempDir work;
    peer_support::TempDir config;
    std::unique_ptr<ShadowDesktop> desktop;
};

TEST_F(RealDaemonOnShadowDesktop, DisconnectEndsTheDaemonWithStatusZero) {
    const std::string s = unique_session("peer-disc");
    const auto temp_before = rdp_temp_dirs();
    OwnDaemon daemon(s, work.path / "daemon.log");
    ASSERT_TRUE(daemon.ready());
    auto c = connect(s);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const std::string shot = (work.path / "shot.png").string();
    auto sc = run({"--session", s, "screenshot", "--output", shot});
    EXPECT_EQ(sc.code, 0) << sc.err;
    EXPECT_TRUE(std::filesystem::exists(shot));
    auto bye = run({"--session", s, "disconnect"});
    EXPECT_EQ(bye.code, 0) << bye.err;
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon_log();
    EXPECT_NE(daemon_log().find("Frame processor stopped (graceful=true)"), std::string::npos) << daemon_log();
    EXPECT_FALSE(std::filesystem::exists(session_dir(s)));
    for (const auto& d : rdp_temp_dirs()) EXPECT_TRUE(temp_before.count(d)) << "left behind: /tmp/" << d;
}

TEST_F(RealDaemonOnShadowDesktop, SignalsEndAConnectedDaemonTheSameOrderlyWay) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signo));
        const std::string s = unique_session("peer-sig");
        OwnDaemon daemon(s, work.path / "daemon.log");
        ASSERT_TRUE(daemon.ready());
        auto c = connect(s);
        ASSERT_EQ(c.code, 0) << c.out << c.err;
        ASSERT_EQ(::kill(daemon.pid(), signo), 0);
        EXPECT_EQ(daemon.wait_exit(), 0) << daemon_log();
        EXPECT_NE(daemon_log().find("Daemon shutdown complete"), std::string::npos) << daemon_log();
        // pid file, socket and directory are gone.
        EXPECT_FALSE(std::filesystem::exists(session_dir(s)));
    }
}

// An agent switching hosts disconnects and connects again at once. `disconnect` answers before its
// daemon has let go of the session, so the next connect meets a daemon that is ending: it waits for
// it and starts a new one, round after round.
TEST_F(RealDaemonOnShadowDesktop, ConnectRightAfterDisconnectStartsANewDaemon) {
    const std::string s = unique_session("peer-again");
    auto first = connect(s);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto ended = pid_in_file(s);
        ASSERT_TRUE(ended);
        auto bye = run({"--session", s, "disconnect"});
        ASSERT_EQ(bye.code, 0) << bye.out << bye.err;
        auto again = connect(s);
        ASSERT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_NE(pid_in_file(s), ended);
    }
    EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
    remove_session(s);
}

// Locate over RDP finds the desktop's known text where its window is, with the project's models.
TEST_F(RealDaemonOnShadowDesktop, LocateFindsTheKnownTextWhereItIs) {
    const std::string s = unique_session("peer-locate");
    OwnDaemon daemon(s, work.path / "daemon.log");
    ASSERT_TRUE(daemon.ready());
    auto c = connect(s);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    // The shadow server sends its first frame a moment after activation.
    RunResult found;
    ASSERT_TRUE(wait_until(
        [&] {
            found = run({"--session", s, "--json", "locate", "known text"});
            return found.code == 0 && found.out.find("\"matches\":[{") != std::string::npos;
        },
        20s))
        << found.out << found.err;
    const auto& box = desktop->text_window;
    auto number = [&](const std::string& key) {
        const auto at = found.out.find("\"" + key + "\":");
        return at == std::string::npos ? -1 : std::stoi(found.out.substr(at + key.size() + 3));
    };
    const int cx = number("center_x"), cy = number("center_y");
    EXPECT_GE(cx, box.x);
    EXPECT_LE(cx, box.x + box.w);
    EXPECT_GE(cy, box.y);
    EXPECT_LE(cy, box.y + box.h);
    EXPECT_NE(found.out.find("known text 0123456789"), std::string::npos) << found.out;
    EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon_log();
}

// The daemon's address space now, in bytes (0 when it cannot be read).
rlim_t address_space_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}

// Limits the address space of a running process from outside, as `prlimit --pid P --as=N:unlimited`.
bool limit_address_space(pid_t pid, rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

// A locate under an address-space limit is answered, found or `internal_error`, and the daemon and
// its session stay, whatever the limit leaves no room for: memory, or a thread that OpenCV's loops
// would start. Once the limit is lifted the next locate finds the text. The limits are the daemon's
// size once connected plus 300 to 750 MB, set from outside on a connected daemon in steps small
// enough to meet the point where only some threads can start, then inherited from the command that
// starts a daemon.
TEST_F(RealDaemonOnShadowDesktop, LocateUnderAnAddressSpaceLimitIsAnsweredAndTheDaemonStays) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends a process whose own allocations meet an address-space limit";
#endif
    constexpr rlim_t MiB = rlim_t{1} << 20;
    rlim_t connected_size = 0;
    auto check = [&](const std::string& s, OwnDaemon& daemon, const std::vector<rlim_t>& extras, bool from_outside) {
        auto c = connect(s);
        ASSERT_EQ(c.code, 0) << c.out << c.err;
        // The shadow server's first frame comes a moment after activation.
        const std::string shot = (work.path / "shot.png").string();
        ASSERT_TRUE(wait_until([&] { return run({"--session", s, "screenshot", "--output", shot}).code == 0; }, 20s));
        if (connected_size == 0) connected_size = address_space_of(daemon.pid());
        ASSERT_GT(connected_size, 0u);
        for (rlim_t extra : extras) {
            SCOPED_TRACE("limit: connected size + " + std::to_string(extra) + " MB");
            if (from_outside) {
                ASSERT_TRUE(limit_address_space(daemon.pid(), connected_size + extra * MiB));
            }
            auto all = run({"--session", s, "--json", "locate", "--all"});
            const bool found = all.code == 0 && all.out.find("\"matches\":[{") != std::string::npos;
            const bool failed = all.code == 1 && all.out.find("\"code\":\"internal_error\"") != std::string::npos &&
                                all.out.find("closed the connection") == std::string::npos;
            EXPECT_TRUE(found || failed) << all.code << all.out << all.err;
            ASSERT_EQ(daemon.wait_exit(0ms), -1) << "the daemon ended\n" << daemon_log();
        }
        ASSERT_TRUE(limit_address_space(daemon.pid(), RLIM_INFINITY));
        auto info = run({"--session", s, "session", "info"});
        EXPECT_EQ(info.code, 0) << info.out << info.err;
        auto known = run({"--session", s, "--json", "locate", "known text"});
        EXPECT_NE(known.out.find("known text 0123456789"), std::string::npos) << known.out << known.err << daemon_log();
        EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
        EXPECT_EQ(daemon.wait_exit(), 0) << daemon_log();
    };
    {
        const std::string s = unique_session("peer-limit");
        OwnDaemon daemon(s, work.path / "daemon.log");
        ASSERT_TRUE(daemon.ready());
        std::vector<rlim_t> extras;
        for (rlim_t extra = 300; extra <= 750; extra += 15) extras.push_back(extra);
        check(s, daemon, extras, true);
    }
    for (rlim_t extra : {300, 350, 400, 450, 600, 750}) {
        SCOPED_TRACE("limit set before the start");
        const std::string s = unique_session("peer-limit-start");
        OwnDaemon daemon(s, work.path / "daemon.log", "info", nullptr, connected_size + extra * MiB);
        ASSERT_TRUE(daemon.ready()) << daemon_log();
        check(s, daemon, {extra}, false);
    }
}

const std::string kNoUnicodeInput =
    "The server does not accept Unicode keyboard input; press keys by name with `keyboard press`";

// FreeRDP's shadow server drops Unicode key events: `keyboard type` says so instead of answering OK
// for text that never arrives, and named keys still reach the xterm.
TEST_F(RealDaemonOnShadowDesktop, TypingIsRefusedAndNamedKeysArePressed) {
    const std::string s = unique_session("peer-type");
    OwnDaemon daemon(s, work.path / "daemon.log");
    ASSERT_TRUE(daemon.ready());
    auto c = connect(s);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    auto text = run({"--session", s, "keyboard", "type", "hello"});
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "Error [invalid request]: " + kNoUnicodeInput + "\n");
    auto as_json = run({"--session", s, "--json", "keyboard", "type", "hello"});
    EXPECT_EQ(as_json.code, 1);
    EXPECT_EQ(as_json.out,
              R"({"success":false,"error":{"code":"invalid_request","message":")" + kNoUnicodeInput + "\"}}\n");

    // Focus follows the pointer on a bare X server: put it over the xterm.
    ASSERT_EQ(run({"--session", s, "mouse", "move", "40", "40"}).code, 0);
    ASSERT_TRUE(
        wait_until([&] { return desktop->x_command("xdotool getmouselocation").rfind("x:40 y:40 ", 0) == 0; }, 20s));
    for (const char* key : {"o", "k", "return"}) {
        auto pressed = run({"--session", s, "keyboard", "press", key});
        EXPECT_EQ(pressed.code, 0) << key << ": " << pressed.err;
    }
    EXPECT_TRUE(wait_until([&] { return desktop->typed() == "ok\n"; }, 20s)) << "typed: " << desktop->typed();
    EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon_log();
}

// The project's test server, announcing Unicode input or not: `keyboard type` sends the text where
// it is taken, and nothing but an error where it would be dropped.
TEST(RealDaemon, KeyboardTypeFollowsTheServersUnicodeInput) {
#ifndef GLASSHAND_TEST_RDP_SERVER_PATH
    GTEST_SKIP() << "the test peers are not configured";
#else
    std::string missing;
    if (!peer_support::have_programs({"openssl", "winpr-hash"}, missing)) GTEST_SKIP() << missing << " is missing";
    peer_support::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    struct Case {
        const char* option;
        int code;
        std::string err;
        std::size_t unicode_events;  // what the server received
    };
    const Case cases[] = {
        {"on", 0, "", 4},
        {"off", 1, "Error [invalid request]: " + kNoUnicodeInput + "\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        peer_support::TempDir work;
        peer_support::TestServer server(GLASSHAND_TEST_RDP_SERVER_PATH, work.path, {"--unicode-input", c.option});
        const std::string s = unique_session(std::string("peer-type-") + c.option);
        OwnDaemon daemon(s, work.path / "daemon.log");
        ASSERT_TRUE(daemon.ready());
        auto connected =
            run({"--session", s, "connect", "--host", "127.0.0.1", "--port", std::to_string(server.port), "-u",
                 peer_support::TestServer::user, "--password-stdin"},
                {{{"XDG_CONFIG_HOME", config.path.string()}}, std::string(peer_support::TestServer::password) + "\n"});
        ASSERT_EQ(connected.code, 0) << connected.out << connected.err;
        auto typed = run({"--session", s, "keyboard", "type", "h\xC3\xA9"});
        EXPECT_EQ(typed.code, c.code) << typed.out << typed.err;
        EXPECT_EQ(typed.err, c.err);
        EXPECT_EQ(run({"--session", s, "keyboard", "press", "return"}).code, 0);
        // Input arrives in order: once the Return is back up, any typed text has arrived before it.
        auto count = [&](const std::string& needle) {
            std::size_t n = 0;
            for (const auto& line : server.lines()) n += line.find(needle) != std::string::npos;
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return count("\"kind\":\"key\"") >= 2; }, 20s));
        EXPECT_EQ(count("\"kind\":\"unicode\""), c.unicode_events);
        EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
        EXPECT_EQ(daemon.wait_exit(), 0);
    }
#endif
}

// SIGTERM while a `locate --all` is being recognised on the whole desktop: the recognition stops,
// the daemon ends in order (status 0, its files gone) and the locate's client does not hang.
TEST_F(RealDaemonOnShadowDesktop, SigtermDuringALocateEndsInOrder) {
    const std::string s = unique_session("peer-locate-end");
    OwnDaemon daemon(s, work.path / "daemon.log", "debug");
    ASSERT_TRUE(daemon.ready());
    auto c = connect(s);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    // Once the known text is found, the desktop has been painted and the models are loaded.
    ASSERT_TRUE(wait_until(
        [&] {
            auto found = run({"--session", s, "--json", "locate", "known text"});
            return found.code == 0 && found.out.find("\"matches\":[{") != std::string::npos;
        },
        20s))
        << daemon_log();
    RunResult all;
    std::thread locating([&] { all = run({"--session", s, "--json", "locate", "--all"}); });
    // The recognition starts as soon as the request is logged.
    EXPECT_TRUE(wait_until([&] { return daemon_log().find(", all=true") != std::string::npos; }, 20s)) << daemon_log();
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon_log();
    locating.join();
    const std::string log = daemon_log();
    EXPECT_NE(log.find("Daemon shutdown complete"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(session_dir(s)));
    // Its client has its lines, a clear error, or the end of the connection: never a hang.
    EXPECT_TRUE(all.code == 0 || all.code == 1) << all.code << all.out << all.err;
    if (log.find("Locate cancelled: the daemon is shutting down") == std::string::npos)
        std::cerr << "note: the recognition had ended before the signal arrived\n";
}

// A daemon told to end while its connect waits on a silent server ends at once, and removes the
// configuration folder of that connect.
TEST(RealDaemon, EndsDuringAConnectWithoutLeavingFilesBehind) {
    peer_support::SilentPeer peer;
    peer_support::TempDir work;
    const std::string s = unique_session("peer-abort");
    const auto temp_before = rdp_temp_dirs();
    OwnDaemon daemon(s, work.path / "daemon.log");
    ASSERT_TRUE(daemon.ready());
    RunResult client;
    std::thread connecting([&] {
        client = run({"--session", s, "--timeout", "60000", "connect", "--host", "127.0.0.1", "--port",
                      std::to_string(peer.port), "-u", "u", "--password-stdin"},
                     {{}, "pw\n"});
    });
    // The connect is under way once its configuration folder exists.
    EXPECT_TRUE(wait_until([&] { return rdp_temp_dirs().size() > temp_before.size(); }, 20s));
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(20s), 0);
    connecting.join();
    EXPECT_EQ(client.code, 1) << client.out << client.err;  // the daemon may end before its answer is written
    EXPECT_FALSE(std::filesystem::exists(session_dir(s)));
    for (const auto& d : rdp_temp_dirs()) EXPECT_TRUE(temp_before.count(d)) << "left behind: /tmp/" << d;
}

// A loopback TCP relay to `upstream_port` that holds every connection for `delay` before passing
// anything on: a server that answers late.
class DelayedRelay {
public:
    DelayedRelay(std::uint16_t upstream_port, std::chrono::milliseconds delay)
        : upstream_port_(upstream_port), delay_(delay) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("relay: cannot listen");
        port = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DelayedRelay() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
    }
    std::uint16_t port = 0;
    std::atomic<int> accepted{0};

private:
    void accept_loop() {
        std::vector<std::thread> relays;
        for (;;) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            ++accepted;
            relays.emplace_back([this, client] { relay(client); });
        }
        for (auto& t : relays) t.join();
    }
    void relay(int client) {
        const auto until = std::chrono::steady_clock::now() + delay_;
        while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(upstream_port_);
        if (!stopping_ && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buf[16384];
            while (!stopping_) {
                if (::poll(fds, 2, 100) < 0) break;
                bool done = false;
                for (int i = 0; i < 2 && !done; ++i) {
                    if (!fds[i].revents) continue;
                    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                    done = n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
                }
                if (done) break;
            }
        }
        ::close(server);
        ::close(client);
    }

    std::uint16_t upstream_port_;
    std::chrono::milliseconds delay_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

// A client that stops waiting for a connect, at its time limit or on Ctrl+C, says that the daemon
// may still complete it and how to check or undo that; the daemon completes it and says so in its
// log.
TEST(RealDaemon, ConnectGivenUpOnByItsClientIsAnnounced) {
#ifndef GLASSHAND_TEST_RDP_SERVER_PATH
    GTEST_SKIP() << "the test peers are not configured";
#else
    std::string missing;
    if (!peer_support::have_programs({"openssl", "winpr-hash"}, missing)) GTEST_SKIP() << missing << " is missing";
    peer_support::TempDir work;
    peer_support::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    peer_support::TestServer server(GLASSHAND_TEST_RDP_SERVER_PATH, work.path, {});
    DelayedRelay late(server.port, 4s);
    struct Case {
        const char* name;
        const char* timeout;
        bool interrupt;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"time-limit", "1000", false, "[error] Request timed out. "},
        {"interrupt", "60000", true, "[error] Interrupted. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = unique_session(std::string("peer-late-") + c.name);
        const auto log = work.path / (std::string(c.name) + ".log");
        OwnDaemon daemon(s, log);
        ASSERT_TRUE(daemon.ready());
        const int accepted_before = late.accepted;
        std::atomic<pid_t> client_pid{0};
        RunOptions options{{{"XDG_CONFIG_HOME", config.path.string()}},
                           std::string(peer_support::TestServer::password) + "\n"};
        options.on_start = [&](pid_t pid) { client_pid = pid; };
        RunResult client;
        std::thread connecting([&] {
            client = run({"--session", s, "--timeout", c.timeout, "connect", "--host", "127.0.0.1", "--port",
                          std::to_string(late.port), "-u", peer_support::TestServer::user, "--password-stdin"},
                         options);
        });
        if (c.interrupt) {
            // The daemon is connecting, so the client has sent its request and waits for the answer.
            EXPECT_TRUE(wait_until([&] { return late.accepted > accepted_before; }, 20s));
            ::kill(client_pid, SIGINT);
        }
        connecting.join();
        EXPECT_EQ(client.code, 1) << client.out << client.err;
        const std::string note = "The daemon may still complete the connection; check with: glasshand --session " + s +
                                 " session info; undo with: glasshand --session " + s + " disconnect\n";
        EXPECT_NE(client.out.find(c.said + note), std::string::npos) << client.out << client.err;

        RunResult info;
        EXPECT_TRUE(wait_until(
            [&] {
                info = run({"--session", s, "session", "info"});
                return info.out.find("State: Connected\n") != std::string::npos;
            },
            30s))
            << info.out << info.err;
        const auto said_in_log = [&] {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            return text.find(
                       "[info] Connect to 127.0.0.1 completed after its client left; the session stays "
                       "connected") != std::string::npos;
        };
        EXPECT_TRUE(wait_until(said_in_log, 10s));
        EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
        EXPECT_EQ(daemon.wait_exit(), 0);
    }
#endif
}

}  // namespace
