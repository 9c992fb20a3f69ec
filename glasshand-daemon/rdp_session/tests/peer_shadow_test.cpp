// The session against FreeRDP's shadow server on an Xvfb desktop (NLA).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <spdlog/spdlog.h>

#include "glasshand_daemon/rdp_session.hpp"
#include "known_hosts.hpp"
#include "peer_connect.hpp"
#include "peer_support.hpp"

namespace rs = glasshand_daemon::rdp_session;
namespace gsync = glasshand_daemon::sync;
using namespace std::chrono_literals;
using peer_support::connect_config;
using peer_support::ShadowDesktop;
using peer_support::wait_until;

namespace {

// Each test gets its own Xvfb desktop with the shadow server, plus private work and configuration
// directories. desktop is the last member, so it is destroyed before the directories it uses.
class ShadowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ShadowDesktop::script_path().empty()) {
            GTEST_SKIP() << "the shadow desktop script is not configured (configure with tests/peers)";
        }
        std::string missing;
        if (!peer_support::have_programs({"bash", "Xvfb", "xterm", "xmessage", "xwininfo", "ss", "freerdp-shadow-cli",
                                          "winpr-hash", "xdotool", "import", "python3"},
                                         missing)) {
            GTEST_SKIP() << "tool not installed: " << missing;
        }
        // Setting GLASSHAND_TEST_DEBUG to any value turns on debug logging for diagnosing a
        // failing run.
        if (std::getenv("GLASSHAND_TEST_DEBUG") != nullptr) spdlog::set_level(spdlog::level::debug);
        // Pins go to a private file per test.
        ::setenv("XDG_CONFIG_HOME", (config.path).c_str(), 1);
        // The desktop starts only after XDG_CONFIG_HOME is set, so everything the session writes
        // goes into this test's directory.
        desktop = std::make_unique<ShadowDesktop>(work.path);
    }

    // Returns the result unchanged so that tests can inspect failures; connect_ok is the throwing
    // variant for tests that need a live session.
    rs::RdpResult<rs::RdpSession> connect(const std::string& password,
                                          std::optional<gsync::BoundedSender<gsync::Notice>> drop = std::nullopt,
                                          std::uint16_t width = 1024, std::uint16_t height = 768) {
        return rt.run(rs::RdpSession::connect(
            connect_config("127.0.0.1", desktop->port, ShadowDesktop::user, password, width, height, std::move(drop))));
    }

    rs::RdpSession connect_ok(std::optional<gsync::BoundedSender<gsync::Notice>> drop = std::nullopt) {
        auto r = connect(ShadowDesktop::password, std::move(drop));
        if (!r) throw std::runtime_error("connect failed: " + r.error().message());
        return std::move(r).value();
    }

    // An ASSERT here ends only this helper, not the calling test.
    void send(const rs::RdpSession& s, std::vector<rs::InputEvent> events) {
        auto r = rt.run(s.send_input(std::move(events)));
        ASSERT_TRUE(r) << r.error().message();
    }

    int count_in_log(const std::string& needle) const {
        const std::string log = desktop->shadow_log();
        int n = 0;
        // The search resumes one past each match, so overlapping matches count: "aa" is found
        // twice in "aaa". The whole log is read again on each call.
        for (std::size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
        return n;
    }

    // Notices until the sender side is gone (the session's thread has ended).
    static int count_until_closed(gsync::Receiver<gsync::Notice>& rx, std::chrono::milliseconds limit) {
        int notices = 0;
        bool closed = wait_until(
            [&] {
                while (true) {
                    auto r = rx.try_receive();
                    if (r.status == gsync::TryReceive<gsync::Notice>::Status::item) {
                        ++notices;
                        continue;
                    }
                    return r.status == gsync::TryReceive<gsync::Notice>::Status::closed;
                }
            },
            limit);
        // Gives -1 when the channel does not close within the limit, so that case cannot be
        // mistaken for zero notices.
        return closed ? notices : -1;
    }

    peer_support::TempDir work;
    peer_support::TempDir config;
    peer_support::Runtime rt;
    std::unique_ptr<ShadowDesktop> desktop;
};

TEST_F(ShadowTest, ScreenshotEqualsTheXDisplay) {
    auto session = connect_ok();
    EXPECT_EQ(session.width(), 1024);
    EXPECT_EQ(session.height(), 768);
    EXPECT_EQ(session.host(), "127.0.0.1");
    std::string last_diff;
    // Retried for up to 30 s because the session's image can lag behind the X display.
    const bool same = wait_until(
        [&] {
            // import writes raw 8-bit RGB at 3 bytes per pixel, while the session image uses 4
            // bytes per pixel. Only the first three bytes of each session pixel are compared.
            const std::string x = desktop->x_command("import -window root -depth 8 rgb:- 2>/dev/null");
            const rs::DesktopImage img = session.get_image_data();
            if (img.width != 1024 || img.height != 768 || img.data.size() != 1024u * 768 * 4) {
                last_diff = "size " + std::to_string(img.width) + "x" + std::to_string(img.height);
                return false;
            }
            if (x.size() != 1024u * 768 * 3) {
                last_diff = "import gave " + std::to_string(x.size()) + " bytes";
                return false;
            }
            std::size_t differing = 0, first = 0;
            for (std::size_t p = 0; p < 1024u * 768; ++p) {
                for (int c = 0; c < 3; ++c) {
                    if (img.data[p * 4 + c] != static_cast<std::uint8_t>(x[p * 3 + c])) {
                        if (differing++ == 0) first = p;
                        // break moves on after the first channel that differs, so each pixel is
                        // counted at most once.
                        break;
                    }
                }
            }
            // first is a linear pixel index into the 1024-wide image: first % 1024 is x and first
            // / 1024 is y.
            last_diff = std::to_string(differing) + " pixels differ, first at (" + std::to_string(first % 1024) + "," +
                        std::to_string(first / 1024) + ")";
            return differing == 0;
        },
        30s);
    EXPECT_TRUE(same) << last_diff;
    EXPECT_TRUE(rt.run(session.disconnect()));
}

TEST_F(ShadowTest, MouseMovesAndClicksMoveTheXPointer) {
    auto session = connect_ok();
    auto location = [&] { return desktop->x_command("xdotool getmouselocation 2>/dev/null"); };
    send(session, {rs::MouseEvent{rs::PTRFLAGS_MOVE, 0, 123, 45}});
    // rfind(..., 0) == 0 is a prefix test. The trailing space keeps "x:123 y:450" from matching
    // "x:123 y:45".
    EXPECT_TRUE(wait_until([&] { return location().rfind("x:123 y:45 ", 0) == 0; }, 20s)) << location();
    // The shadow server positions the X pointer on move events only (a Windows
    // server also on button events): move, then click there.
    send(session, {rs::MouseEvent{rs::PTRFLAGS_MOVE, 0, 400, 300}});
    // A button press and then its release, both at the point the pointer was just moved to.
    send(session, {rs::MouseEvent{rs::PTRFLAGS_BUTTON1 | rs::PTRFLAGS_DOWN, 0, 400, 300}});
    send(session, {rs::MouseEvent{rs::PTRFLAGS_BUTTON1, 0, 400, 300}});
    EXPECT_TRUE(wait_until([&] { return location().rfind("x:400 y:300 ", 0) == 0; }, 20s)) << location();
    EXPECT_TRUE(rt.run(session.disconnect()));
}

TEST_F(ShadowTest, KeyPressesAndCombinationsReachTheXterm) {
    auto session = connect_ok();
    // Focus follows the pointer on a bare X server: put it over the xterm.
    send(session, {rs::MouseEvent{rs::PTRFLAGS_MOVE, 0, 40, 40}});
    ASSERT_TRUE(
        wait_until([&] { return desktop->x_command("xdotool getmouselocation").rfind("x:40 y:40 ", 0) == 0; }, 20s));
    // The shadow server announces no Unicode input and would drop the text: none is sent.
    EXPECT_FALSE(session.unicode_input());
    auto typed = rt.run(session.send_text("zz"));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), rs::RdpError::no_unicode_input());
    // "Shift + X" checks that spaces around + and capital letters are accepted. The five presses
    // should type H, i, a space, X and a newline.
    for (const char* keys : {"shift+h", "i", "space", "Shift + X", "return"}) {
        auto r = rt.run(session.send_key_press(keys));
        ASSERT_TRUE(r) << keys << ": " << r.error().message();
    }
    EXPECT_TRUE(wait_until([&] { return desktop->typed() == "Hi X\n"; }, 20s)) << "typed: " << desktop->typed();

    // The error names the key that could not be parsed, and no input is sent.
    auto bad = rt.run(session.send_key_press("ctrl+f1"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid input: Unknown key: f1");
    EXPECT_TRUE(rt.run(session.disconnect()));
}

TEST_F(ShadowTest, WrongPasswordFailsAfterOneLogonAttempt) {
    // One credential check on the server is one NTLM authenticate message checked.
    const std::string marker = "Message Integrity Check (MIC) verification failed";
    // Counts the markers already in the log first, because the server's log is shared across the
    // connects made by this test.
    const int before = count_in_log(marker);
    auto r = connect("not-the-password");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), rs::RdpError::Kind::ConnectionFailed);
    // The message keeps FreeRDP's bracketed prefix at the very start.
    EXPECT_EQ(r.error().message().rfind("Connection failed: [", 0), 0u) << r.error().message();
    // FreeRDP's words stay, with the likely cause added.
    EXPECT_NE(r.error().message().find("may have refused the user name or password"), std::string::npos)
        << r.error().message();
    ASSERT_TRUE(wait_until([&] { return count_in_log(marker) > before; }, 20s));
    EXPECT_EQ(count_in_log(marker), before + 1) << "FreeRDP made a second logon attempt";
    // The right password still works afterwards (the pinned certificate is unchanged).
    auto again = connect(ShadowDesktop::password);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(rt.run(again.value().disconnect()));
}

// The shadow server has no clipboard channel: nothing may be written on it (the server would drop
// the whole session), and both directions answer at once that there is no clipboard.
TEST_F(ShadowTest, ClipboardWithoutServerChannelFailsAndKeepsTheSession) {
    auto [drop_tx, drop_rx] = gsync::make_bounded_queue<gsync::Notice>(4);
    auto session = connect_ok(std::move(drop_tx));
    auto set = rt.run(session.clipboard_set("hello"));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "Protocol error: Clipboard not available");
    // The 15 s bound makes a get that waits on the missing channel fail the test instead of
    // hanging it.
    auto get = rt.run(session.clipboard_get(), 15s);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message(), "Protocol error: Clipboard not available");
    // The session is still up: the pointer still moves.
    send(session, {rs::MouseEvent{rs::PTRFLAGS_MOVE, 0, 77, 66}});
    EXPECT_TRUE(
        wait_until([&] { return desktop->x_command("xdotool getmouselocation").rfind("x:77 y:66 ", 0) == 0; }, 10s));
    // An empty queue means the refused clipboard calls did not end the session.
    EXPECT_EQ(drop_rx.try_receive().status, gsync::TryReceive<gsync::Notice>::Status::empty);
    EXPECT_TRUE(rt.run(session.disconnect()));
}

TEST_F(ShadowTest, ChangedCertificateIsRefusedWithTheEntryToRemove) {
    {
        // The first connect pins the server's certificate in the known-hosts file under the
        // configuration directory.
        auto first = connect_ok();
        EXPECT_TRUE(rt.run(first.disconnect()));
    }
    const auto file = rs::default_known_hosts_path();
    const std::string key = rs::known_host_key("127.0.0.1", desktop->port);
    std::ifstream in(file);
    std::string k, fp;
    // The file's first entry is the host key followed by the fingerprint. A 32-byte fingerprint is
    // 64 hex digits plus 31 colons, 95 characters.
    ASSERT_TRUE(in >> k >> fp);
    EXPECT_EQ(k, key);
    EXPECT_EQ(fp.size(), 95u);  // 32 bytes as hex pairs joined by ':'
    in.close();
    // Truncates the file and pins a fingerprint that cannot match, so the next connect meets a
    // changed certificate.
    std::ofstream(file, std::ios::trunc) << key << " 00:11:22\n";

    auto r = connect(ShadowDesktop::password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), rs::RdpError::Kind::TlsError);
    EXPECT_NE(r.error().message().find("remove the entry \"" + key + "\" from " + file.string()), std::string::npos)
        << r.error().message();
}

TEST_F(ShadowTest, ServerKilledGivesExactlyOneDropNotice) {
    auto [drop_tx, drop_rx] = gsync::make_bounded_queue<gsync::Notice>(4);
    auto session = connect_ok(std::move(drop_tx));
    desktop->kill_server();
    // Exactly one notice, then the channel closes when the session thread ends.
    EXPECT_EQ(count_until_closed(drop_rx, 60s), 1);
    auto r = rt.run(session.send_input({rs::MouseEvent{rs::PTRFLAGS_MOVE, 0, 1, 1}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Session closed");
    auto c = rt.run(session.clipboard_get());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Session closed");
    // The last image stays readable.
    EXPECT_EQ(session.get_image_data().data.size(), 1024u * 768 * 4);
    // disconnect still succeeds on a session that has already been lost.
    EXPECT_TRUE(rt.run(session.disconnect()));
}

TEST_F(ShadowTest, DisconnectIsGracefulWithoutDropNotice) {
    auto [drop_tx, drop_rx] = gsync::make_bounded_queue<gsync::Notice>(4);
    auto session = connect_ok(std::move(drop_tx));
    EXPECT_TRUE(rt.run(session.disconnect()));
    // A requested disconnect closes the channel without raising any notice.
    EXPECT_EQ(count_until_closed(drop_rx, 60s), 0);
}

TEST_F(ShadowTest, DroppedHandleEndsTheSessionAsLost) {
    auto [drop_tx, drop_rx] = gsync::make_bounded_queue<gsync::Notice>(4);
    { auto session = connect_ok(std::move(drop_tx)); }
    // Dropping the handle without disconnect counts as a lost session and raises one notice.
    EXPECT_EQ(count_until_closed(drop_rx, 60s), 1);
}

TEST_F(ShadowTest, UnreachablePortIsAnIoError) {
    desktop->kill_server();
    // Waits until the port actively refuses connections, so the connect below meets a refusal and
    // not a server that is still shutting down.
    ASSERT_TRUE(wait_until(
        [&] {
            return peer_support::run_command("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                                             std::to_string(desktop->port) + "), timeout=2)' 2>&1")
                       .find("Refused") != std::string::npos;
        },
        20s));
    auto r = connect(ShadowDesktop::password);
    ASSERT_FALSE(r);
    // A refused TCP connect is reported as Io, not ConnectionFailed.
    EXPECT_EQ(r.error().kind(), rs::RdpError::Kind::Io);
    EXPECT_NE(r.error().message().find("Connection refused"), std::string::npos) << r.error().message();
}

}  // namespace
