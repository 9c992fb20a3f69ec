// The live viewer of a real daemon on a real X desktop, flooded by its own token holders: sixteen
// viewers each send the largest typed texts a message may hold, and more typed text after them, as
// fast as the daemon reads. The daemon's memory stays near where it was, input from the command line
// is still served at once, and a disconnect still ends the daemon promptly.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "glasshand_util/viewer_access.hpp"
#include "own_daemon.hpp"
#include "peer_support.hpp"
#include "run_exe.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace glasshand::testing;
using namespace std::chrono_literals;
using peer_support::ShadowDesktop;

// The resident set of process `pid` in bytes (0 when it cannot be read).
std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

std::uint16_t free_port() {
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// A browser message that types `text`.
std::string typed(const std::string& text) {
    return R"({"type":"input_keyboard","eventType":"char","text":")" + text + R"("})";
}

// One viewer that writes its messages and never reads what the daemon sends it.
class FloodingViewer {
public:
    explicit FloodingViewer(const glasshand_util::ViewerAccess& access) {
        beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), access.port));
        beast::get_lowest_layer(ws_).expires_after(10s);
        ws_.handshake(glasshand_util::viewer_host(access), "/?token=" + access.token);
        beast::get_lowest_layer(ws_).expires_never();
        ws_.text(true);
    }

    // Sends `first` once each, then `then` again and again until `stop`; a write error ends it.
    void flood(const std::vector<std::string>& first, const std::string& then, const std::atomic<bool>& stop) {
        beast::error_code ec;
        for (const auto& message : first) {
            ws_.write(asio::buffer(message), ec);
            if (ec) return;
        }
        while (!stop && !ec) ws_.write(asio::buffer(then), ec);
    }

    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }

private:
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
};

TEST(ViewerFlood, SixteenFloodingViewersCostLittleAndHoldNothingBack) {
    if (ShadowDesktop::script_path().empty()) GTEST_SKIP() << "the test peers are not configured";
    std::string missing;
    if (!peer_support::have_programs({"bash", "Xvfb", "xterm", "xmessage", "freerdp-shadow-cli", "winpr-hash"},
                                     missing))
        GTEST_SKIP() << "tool not installed: " << missing;
    peer_support::TempDir work, config;
    ShadowDesktop desktop(work.path);
    const std::string session = unique_session("viewer-flood");
    OwnDaemon daemon(session, work.path / "daemon.log");
    ASSERT_TRUE(daemon.ready());
    const auto daemon_log = [&] { return read_file((work.path / "daemon.log").string()); };

    const auto stream_port = free_port();
    auto connected = run(
        {"--session", session, "--stream-port", std::to_string(stream_port), "--timeout", "60000", "connect", "--host",
         "127.0.0.1", "--port", std::to_string(desktop.port), "-u", ShadowDesktop::user, "--password-stdin"},
        {{{"XDG_CONFIG_HOME", config.path.string()}}, std::string(ShadowDesktop::password) + "\n"});
    ASSERT_EQ(connected.code, 0) << connected.out << connected.err;
    std::string error;
    const auto access = glasshand_util::read_viewer_access(glasshand_util::get_viewer_access_path(session), error);
    ASSERT_TRUE(access) << error;

    // The pointer rests over the bare desktop, so that the typing reaches no window.
    auto moved = run({"--session", session, "mouse", "move", "900", "100"});
    ASSERT_EQ(moved.code, 0) << moved.err;

    constexpr int kViewers = 16;
    std::vector<std::unique_ptr<FloodingViewer>> viewers;
    for (int i = 0; i < kViewers; ++i) viewers.push_back(std::make_unique<FloodingViewer>(*access));
    std::this_thread::sleep_for(1s);  // every viewer's status and first frame are out
    const std::size_t rss_before = resident_bytes(daemon.pid());
    ASSERT_GT(rss_before, 0u);

    // Three messages of nearly 1 MiB of typed text each (the largest a message may be), then typed
    // text of a size a paste may have, as fast as the daemon takes it.
    const std::string huge = typed(std::string((1 << 20) - 100, 'a'));
    const std::string paste = typed(std::string(4000, 'a'));
    std::atomic<bool> stop{false};
    std::vector<std::thread> floods;
    for (auto& viewer : viewers)
        floods.emplace_back([&, v = viewer.get()] { v->flood({huge, huge, huge}, paste, stop); });

    std::size_t rss_peak = rss_before;
    std::chrono::milliseconds slowest_move{0};
    const auto flood_end = std::chrono::steady_clock::now() + 12s;
    for (int i = 0; std::chrono::steady_clock::now() < flood_end; ++i) {
        auto move = run({"--session", session, "mouse", "move", std::to_string(880 + i % 20), "100"});
        EXPECT_EQ(move.code, 0) << move.out << move.err;
        slowest_move = std::max(slowest_move, move.elapsed);
        rss_peak = std::max(rss_peak, resident_bytes(daemon.pid()));
        std::this_thread::sleep_for(250ms);
    }
    std::printf("daemon RSS before the flood %zu MB, peak during it %zu MB; slowest mouse move %lld ms\n",
                rss_before >> 20, rss_peak >> 20, static_cast<long long>(slowest_move.count()));
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps freed blocks out of use, up to 256 MB of them: under it the growth is
    // the sanitizer's.)
    EXPECT_LT(rss_peak, rss_before + (std::size_t{100} << 20));
#endif
    EXPECT_LT(slowest_move, 2s);

    // The flood goes on while the session is ended: the daemon still ends promptly.
    const auto bye_start = std::chrono::steady_clock::now();
    auto bye = run({"--session", session, "disconnect"});
    EXPECT_EQ(bye.code, 0) << bye.out << bye.err;
    EXPECT_EQ(daemon.wait_exit(20s), 0) << "the daemon did not end within 20 s of the disconnect";
    const auto bye_took = std::chrono::steady_clock::now() - bye_start;
    std::printf("disconnect to the daemon's end: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(bye_took).count()));
    stop = true;
    for (auto& viewer : viewers) viewer->drop();
    for (auto& flood : floods) flood.join();
    EXPECT_NE(daemon_log().find("dropping"), std::string::npos) << daemon_log();
}

}  // namespace
