// The session against the project's own test RDP server: exact input, Unicode
// typing, a server-chosen desktop size and the clipboard both ways.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "glasshand_daemon/rdp_session.hpp"
#include "engine.hpp"
#include "peer_connect.hpp"
#include "peer_support.hpp"

namespace rs = glasshand_daemon::rdp_session;
namespace gsync = glasshand_daemon::sync;
using json = nlohmann::json;
using namespace std::chrono_literals;
using peer_support::connect_config;
using peer_support::TestServer;
using peer_support::wait_until;

namespace {

// Gives the test server's path as set at build time, or an empty string when the build does not
// define it; SetUp treats an empty string the same as a missing file and skips.
const char* server_binary() {
#ifdef GLASSHAND_TEST_RDP_SERVER_PATH
    return GLASSHAND_TEST_RDP_SERVER_PATH;
#else
    return "";
#endif
}

// Each test gets its own work and configuration directories, a runtime that drives the session's
// coroutines to completion, and a server that start() launches on demand. Members are destroyed in
// reverse order, so the server goes before the directories it works in.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both checks run before any server is started, so a skipped test never leaves a process
        // behind.
        if (std::string(server_binary()).empty() || !std::filesystem::exists(server_binary())) {
            GTEST_SKIP() << "the project's test RDP server is not built (configure with tests/peers)";
        }
        std::string missing;
        // On failure have_programs fills missing with the name of a program it could not find,
        // which the skip message reports.
        if (!peer_support::have_programs({"openssl", "winpr-hash"}, missing)) {
            GTEST_SKIP() << "tool not installed: " << missing;
        }
        ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    }

    // The extra arguments are passed to the server as command-line options, for example {"--size",
    // "800x600"}. Tests that start several servers in a loop reset the old one first.
    void start(std::vector<std::string> extra = {}) {
        server = std::make_unique<TestServer>(server_binary(), work.path, extra);
    }

    // Connects over loopback with the server's fixed credentials. It throws instead of returning
    // an error, so a test that needs a live session stops at the first failure.
    rs::RdpSession connect(std::uint16_t w = 1024, std::uint16_t h = 768,
                           std::optional<gsync::BoundedSender<gsync::Notice>> drop = std::nullopt) {
        auto r = rt.run(rs::RdpSession::connect(
            connect_config("127.0.0.1", server->port, TestServer::user, TestServer::password, w, h, std::move(drop))));
        if (!r) throw std::runtime_error("connect failed: " + r.error().message());
        // Input is only meaningful once the server reports the session active.
        if (server->wait_line([](const std::string& l) { return l.find("\"activated\"") != std::string::npos; })
                .empty()) {
            // An empty line from wait_line means no "activated" line arrived, so the session never
            // became usable for input.
            throw std::runtime_error("session not activated");
        }
        return std::move(r).value();
    }

    // An ASSERT inside a void helper returns only from this helper. The calling test goes on
    // running after a failed send, though the failure is still recorded.
    void send(const rs::RdpSession& s, std::vector<rs::InputEvent> events) {
        auto r = rt.run(s.send_input(std::move(events)));
        ASSERT_TRUE(r) << r.error().message();
    }

    // Parsed events of one kind ("input" with the given input kind, or another event name).
    std::vector<json> events(const std::string& event, const std::string& kind = {}) const {
        std::vector<json> out;
        // Rescans every line the server has printed so far on each call, so repeated calls see a
        // growing, ordered history.
        for (const auto& line : server->lines()) {
            // Parsing with exceptions off turns a non-JSON line into a discarded value, which
            // fails is_object and is skipped.
            json j = json::parse(line, nullptr, false);
            if (!j.is_object() || j.value("event", "") != event) continue;
            // The kind comes from "kind", or from "what" when "kind" is absent. An empty kind
            // matches every event of that name.
            if (!kind.empty() && j.value("kind", j.value("what", "")) != kind) continue;
            out.push_back(std::move(j));
        }
        return out;
    }

    // Polls for up to 20 s and returns whatever it found last, which may be fewer than n. Callers
    // therefore check the size themselves.
    std::vector<json> wait_events(const std::string& event, const std::string& kind, std::size_t n) {
        std::vector<json> got;
        wait_until(
            [&] {
                got = events(event, kind);
                return got.size() >= n;
            },
            20s);
        return got;
    }

    peer_support::TempDir work;
    peer_support::TempDir config;
    peer_support::Runtime rt;
    std::unique_ptr<TestServer> server;
};

// Every batch is sent before anything is checked. The server logs events in arrival order, so
// comparing by index tests the flags and also the order within and across batches.
TEST_F(ServerTest, MouseBatchesArriveWithExactFlagsInOrder) {
    start();
    auto session = connect();
    using M = rs::MouseEvent;
    // click, double click, right click, drag, vertical and horizontal wheel
    send(session, {M{0x9000, 0, 100, 200}});
    // The release is sent in its own batch, apart from the press before it.
    send(session, {M{0x1000, 0, 100, 200}});
    // A double click is two press/release pairs sent in one batch.
    send(session, {M{0x9000, 0, 300, 310}, M{0x1000, 0, 300, 310}, M{0x9000, 0, 300, 310}, M{0x1000, 0, 300, 310}});
    send(session, {M{0xA000, 0, 5, 6}, M{0x2000, 0, 5, 6}});
    // A drag is a move followed by a press, and then a move followed by the release.
    send(session, {M{0x0800, 0, 10, 20}, M{0x9000, 0, 10, 20}});
    send(session, {M{0x0800, 0, 30, 40}, M{0x1000, 0, 30, 40}});
    // Rotations are signed values. The server reports them folded into the flags together with the
    // wheel bit, as the expected values below show.
    send(session, {M{rs::PTRFLAGS_WHEEL, 120, 512, 384}, M{rs::PTRFLAGS_WHEEL, -120, 512, 384},
                   M{rs::PTRFLAGS_HWHEEL, -120, 512, 384}, M{rs::PTRFLAGS_HWHEEL, 255, 1, 2}});
    struct Want {
        int flags, x, y;
        std::optional<int> wheel;
    };
    // Wheel rows carry the rotation both in the low flag bits and in "wheel". 120 gives 0x0278,
    // -120 gives 0x0388 (sign bit plus 0x88), and horizontal 255 gives 0x04FF.
    const std::vector<Want> want = {
        // clang-format off
        {0x9000, 100, 200, {}}, {0x1000, 100, 200, {}}, {0x9000, 300, 310, {}}, {0x1000, 300, 310, {}},
        {0x9000, 300, 310, {}}, {0x1000, 300, 310, {}}, {0xA000, 5, 6, {}},     {0x2000, 5, 6, {}},
        {0x0800, 10, 20, {}},   {0x9000, 10, 20, {}},   {0x0800, 30, 40, {}},   {0x1000, 30, 40, {}},
        {0x0278, 512, 384, 120}, {0x0388, 512, 384, -120}, {0x0588, 512, 384, -120}, {0x04FF, 1, 2, 255},
        // clang-format on
    };
    const auto got = wait_events("input", "mouse", want.size());
    // An ASSERT here keeps the loop below from indexing past the end of got.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i]["flags"].get<int>(), want[i].flags) << i;
        EXPECT_EQ(got[i]["x"].get<int>(), want[i].x) << i;
        EXPECT_EQ(got[i]["y"].get<int>(), want[i].y) << i;
        // Only the wheel rows are checked for the wheel value; the button and move rows carry
        // none.
        if (want[i].wheel) {
            EXPECT_EQ(got[i]["wheel"].get<int>(), *want[i].wheel) << i;
        }
    }
    EXPECT_TRUE(rt.run(session.disconnect()));
}

TEST_F(ServerTest, KeyCombinationAndUnicodeTypingWithSurrogatePair) {
    start();
    auto session = connect();
    // A combination is pressed in the order written and released in reverse: super down, r down, r
    // up, super up.
    ASSERT_TRUE(rt.run(session.send_key_press("super+r")));
    // The text has one character outside the Basic Multilingual Plane, so it has to travel as a
    // UTF-16 surrogate pair.
    ASSERT_TRUE(rt.run(session.send_text("a\U0001F600\n")));
    struct Key {
        int scancode;
        bool extended, release;
    };
    // super is scancode 0x5B with the extended flag; r is 0x13 without it.
    const std::vector<Key> keys = {{0x5B, true, false}, {0x13, false, false}, {0x13, false, true}, {0x5B, true, true}};
    const auto got_keys = wait_events("input", "key", keys.size());
    ASSERT_EQ(got_keys.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(got_keys[i]["scancode"].get<int>(), keys[i].scancode) << i;
        EXPECT_EQ(got_keys[i]["extended"].get<bool>(), keys[i].extended) << i;
        EXPECT_EQ(got_keys[i]["release"].get<bool>(), keys[i].release) << i;
    }
    // Each UTF-16 unit is pressed and then released. U+1F600 becomes D83D followed by DE00, and
    // the newline is sent as unit 0x0A, not as a named key.
    const std::vector<std::pair<int, bool>> units = {{0x61, false},   {0x61, true},   {0xD83D, false}, {0xD83D, true},
                                                     {0xDE00, false}, {0xDE00, true}, {0x0A, false},   {0x0A, true}};
    const auto got_units = wait_events("input", "unicode", units.size());
    ASSERT_EQ(got_units.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(got_units[i]["unit"].get<int>(), units[i].first) << i;
        EXPECT_EQ(got_units[i]["release"].get<bool>(), units[i].second) << i;
    }
    EXPECT_TRUE(rt.run(session.disconnect()));
}

// Whether the server takes Unicode key events is learnt from what it announces; one that does not
// gets no text at all, while named keys still reach it.
TEST_F(ServerTest, UnicodeInputFollowsTheServersAnnouncement) {
    struct Case {
        const char* option;
        bool announced;
    };
    // One server per case. The reset before start() stops the previous server before the next one
    // is launched with the new --unicode-input value.
    for (const Case& c : {Case{"on", true}, Case{"off", false}}) {
        SCOPED_TRACE(c.option);
        server.reset();
        start({"--unicode-input", c.option});
        auto session = connect();
        EXPECT_EQ(session.unicode_input(), c.announced);
        auto typed = rt.run(session.send_text("a"));
        // When the server has not announced Unicode input, the text is refused up front with
        // no_unicode_input and nothing is sent.
        EXPECT_EQ(typed.ok(), c.announced);
        if (!typed.ok()) {
            EXPECT_EQ(typed.error(), rs::RdpError::no_unicode_input());
        }
        ASSERT_TRUE(rt.run(session.send_key_press("return")));
        // Input arrives in order: once the Return is back up, any typed text has arrived before it.
        ASSERT_EQ(wait_events("input", "key", 2).size(), 2u);
        // A single typed "a" is two unicode events, one press and one release; a server that did
        // not announce Unicode input gets none.
        EXPECT_EQ(events("input", "unicode").size(), c.announced ? 2u : 0u);
        EXPECT_TRUE(rt.run(session.disconnect()));
    }
}

TEST_F(ServerTest, ServerChosenSizeIsTheImageSizeWhileTheRequestedSizeIsKept) {
    start({"--size", "800x600"});
    // Asks for 1280x800 while the server forces 800x600. width() and height() keep reporting the
    // request, but the image takes the server's size.
    auto session = connect(1280, 800);
    EXPECT_EQ(session.width(), 1280);
    EXPECT_EQ(session.height(), 800);
    // The server's test pattern per channel, e.g. pixel (300, 520): first channel 300 & 0xFF = 44,
    // second 520 & 0xFF = 8, third 1*64 + 2*16 + 8 = 104.
    auto expected = [](int x, int y, int c) {
        switch (c) {
            case 0: return x & 0xFF;
            case 1: return y & 0xFF;
            default: return ((x >> 8) * 64 + (y >> 8) * 16 + 8) & 0xFF;
        }
    };
    std::string diff;
    EXPECT_TRUE(wait_until(
        [&] {
            const rs::DesktopImage img = session.get_image_data();
            // The size is checked before the pixel loop, so the indexing below stays inside an
            // 800x600 buffer of 4 bytes per pixel.
            if (img.width != 800 || img.height != 600 || img.data.size() != 800u * 600 * 4) {
                diff = "size " + std::to_string(img.width) + "x" + std::to_string(img.height);
                return false;
            }
            for (int y = 0; y < 600; ++y) {
                for (int x = 0; x < 800; ++x) {
                    // Only the first three bytes of each pixel are compared; the fourth is left
                    // unchecked.
                    for (int c = 0; c < 3; ++c) {
                        if (img.data[(static_cast<std::size_t>(y) * 800 + x) * 4 + c] != expected(x, y, c)) {
                            diff = "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
                            return false;
                        }
                    }
                }
            }
            return true;
        },
        20s))
        << diff;
    EXPECT_TRUE(rt.run(session.disconnect()));
}

TEST_F(ServerTest, ClipboardBothWays) {
    start();
    auto session = connect();
    // An unbounded queue, so a clipboard notice is never held back by a full queue.
    auto [notice_tx, notice_rx] = gsync::make_unbounded_queue<gsync::Notice>();
    session.set_clipboard_changed_notify(notice_tx);

    // The channel starts with our capabilities and an empty format list.
    const auto caps = wait_events("cliprdr", "client_capabilities", 1);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0]["sets"][0]["version"].get<int>(), 2);
    EXPECT_EQ(caps[0]["sets"][0]["general_flags"].get<int>(), 2);
    const auto first_list = wait_events("cliprdr", "client_format_list", 1);
    ASSERT_GE(first_list.size(), 1u);
    // The first format list the client sends is empty because nothing has been set yet.
    EXPECT_TRUE(first_list[0]["formats"].empty());

    // Set: announced as CF_UNICODETEXT, served when the server pastes.
    const std::string text = "h\u00e9llo \U0001F600";
    auto set = rt.run(session.clipboard_set(text));
    ASSERT_TRUE(set) << set.error().message();
    // Setting the text makes the client send a second format list that carries exactly one format.
    const auto lists = wait_events("cliprdr", "client_format_list", 2);
    ASSERT_EQ(lists.size(), 2u);
    ASSERT_EQ(lists[1]["formats"].size(), 1u);
    EXPECT_EQ(lists[1]["formats"][0]["id"].get<int>(), 13);
    server->command(R"({"cmd":"clip_request","format":13})");
    auto resp = wait_events("cliprdr", "client_data_response", 1);
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_TRUE(resp[0]["ok"].get<bool>());
    EXPECT_EQ(resp[0]["text"].get<std::string>(), text);
    // Format 1 was not announced, so the client answers the request with a failed response and no
    // text.
    server->command(R"({"cmd":"clip_request","format":1})");
    resp = wait_events("cliprdr", "client_data_response", 2);
    ASSERT_EQ(resp.size(), 2u);
    EXPECT_FALSE(resp[1]["ok"].get<bool>());

    // Get: the server's copy raises one notice and is read once, then cached.
    server->command(R"({"cmd":"clip_copy","text":"from the server \u2713"})");
    // notices counts across both waits below, which is why the final check expects 2: one for each
    // copy made by the server.
    int notices = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            while (notice_rx.try_receive().status == gsync::TryReceive<gsync::Notice>::Status::item) ++notices;
            return notices >= 1;
        },
        20s));
    // Reads twice. The single client_data_request checked afterwards shows that the second read
    // was served from the cache, not from the server.
    for (int i = 0; i < 2; ++i) {
        auto got = rt.run(session.clipboard_get());
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got.value(), std::optional<std::string>("from the server \u2713"));
    }
    EXPECT_EQ(events("cliprdr", "client_data_request").size(), 1u);
    // Every server format list gets its response.
    EXPECT_EQ(events("cliprdr", "client_format_list_response").size(), 1u);

    // A copy the server cannot deliver reads as no text.
    server->command(R"({"cmd":"clip_copy","fail":true})");
    ASSERT_TRUE(wait_until(
        [&] {
            while (notice_rx.try_receive().status == gsync::TryReceive<gsync::Notice>::Status::item) ++notices;
            return notices >= 2;
        },
        20s));
    // A failed delivery from the server comes back as success with nullopt, not as an error.
    auto none = rt.run(session.clipboard_get());
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none.value(), std::nullopt);
    EXPECT_EQ(notices, 2);
    EXPECT_TRUE(rt.run(session.disconnect()));
}

TEST_F(ServerTest, ServerSideDisconnectGivesOneDropNotice) {
    start();
    // Capacity 4 leaves room to see any extra notice; the test expects exactly one.
    auto [drop_tx, drop_rx] = gsync::make_bounded_queue<gsync::Notice>(4);
    auto session = connect(1024, 768, std::move(drop_tx));
    server->command(R"({"cmd":"disconnect"})");
    int notices = 0;
    const bool closed = wait_until(
        [&] {
            // Drains every queued notice, then reports whether the sender side has closed. Closed
            // means the session has given up its sender.
            while (true) {
                auto r = drop_rx.try_receive();
                if (r.status == gsync::TryReceive<gsync::Notice>::Status::item) {
                    ++notices;
                    continue;
                }
                return r.status == gsync::TryReceive<gsync::Notice>::Status::closed;
            }
        },
        60s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(notices, 1);
    // After a drop, calls fail at once with "Session closed" and do not try the network.
    auto r = rt.run(session.clipboard_set("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Session closed");
}

// Connect failures that must say what happened, each against the server as the case sets it up.
TEST_F(ServerTest, ConnectFailuresSayWhatFailed) {
    struct Case {
        const char* name;
        std::vector<std::string> server_args;
        const char* password;
        std::uint16_t width, height;
        bool drop_home;
        const char* expected;  // a part of the message
    };
    const Case cases[] = {
        // Over TLS alone the server checks the password only after FreeRDP's connect has returned.
        {"tls wrong password",
         {"--security", "tls"},
         "wrong",
         1024,
         768,
         false,
         "before the session became active; it may have refused the user name or password"},
        {"size no client can set up",
         {},
         TestServer::password,
         65535,
         65535,
         false,
         "could not be set up for a 65535x65535 desktop"},
        {"no configuration directory",
         {},
         TestServer::password,
         1024,
         768,
         true,
         "neither HOME nor XDG_CONFIG_HOME is set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.server_args);
        // HOME is saved so that it can be restored right after the connect, before any ASSERT can
        // end the test and leave later tests without HOME.
        std::optional<std::string> home;
        if (c.drop_home) {
            if (const char* h = std::getenv("HOME")) home = h;
            ::unsetenv("HOME");
            ::unsetenv("XDG_CONFIG_HOME");
        }
        auto r = rt.run(rs::RdpSession::connect(
            connect_config("127.0.0.1", server->port, TestServer::user, c.password, c.width, c.height)));
        // The environment is restored before checking the result, for the same reason: a failed
        // assertion must not leave the process without a configuration directory.
        if (c.drop_home) {
            if (home) ::setenv("HOME", home->c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), rs::RdpError::Kind::ConnectionFailed);
        EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << r.error().message();
        // Each case stops its server so the next case starts a fresh one with its own arguments.
        server.reset();
    }
}

// A peer that accepts the TCP connection and never answers, or that answers the negotiation and
// then never starts TLS: the whole connect is bounded either way.
TEST_F(ServerTest, StalledPeersTimeOut) {
    using After = peer_support::SilentPeer::After;
    for (const After after : {After::tcp_connect, After::negotiation}) {
        SCOPED_TRACE(after == After::tcp_connect ? "silent after the TCP connect" : "silent after the negotiation");
        peer_support::SilentPeer peer(after);
        // The process-wide limit is saved and restored right after the connect, before any
        // assertion that could end the test and leave 1500 ms in force for other tests.
        const auto saved = rs::engine::default_connect_limit();
        rs::engine::set_default_connect_limit(1500ms);
        const auto started = std::chrono::steady_clock::now();
        // The 60 s passed to run is an outer bound, so a connect that ignored the limit fails the
        // test instead of hanging it.
        auto r = rt.run(rs::RdpSession::connect(connect_config("127.0.0.1", peer.port, "u", "p", 1024, 768)), 60s);
        const auto took = std::chrono::steady_clock::now() - started;
        rs::engine::set_default_connect_limit(saved);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), rs::RdpError::Kind::ConnectionFailed);
        EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
        // Bounded by the limit, not by the peer (which never closes): a generous margin for a busy machine.
        EXPECT_LT(took, 30s);
        // The session thread is detached and may still be running after the failed connect.
        // Waiting for it here keeps it from outliving this iteration's peer.
        EXPECT_TRUE(rs::wait_for_session_threads(10s));
    }
}

}  // namespace
