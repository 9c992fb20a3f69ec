// The real `glasshand` executable and its daemon against a real X desktop over RDP: the daemon's
// own exit status on every way out, and what it leaves behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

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
        if (!peer_support::have_programs({"bash", "Xvfb", "xterm", "xmessage", "xwininfo", "ss",
                                          "freerdp-shadow-cli", "winpr-hash", "xdotool"},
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

}  // namespace
