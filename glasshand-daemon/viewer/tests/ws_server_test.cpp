// The viewer server against a fake session, driven by a Beast WebSocket client and raw TCP.
#include "viewer_fixture.hpp"

#include <glasshand_util/viewer_access.hpp>

#include <glasshand_protocol/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>
#include <malloc.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <turbojpeg.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace gp = glasshand_protocol;
namespace rs = glasshand_daemon::rdp_session;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using glasshand_daemon::ViewerConfig;
using glasshand_daemon::ViewerLimits;
using glasshand_daemon::WsServerHandle;
using glasshand_daemon::testing::FakeSessionOptions;
using glasshand_daemon::viewer_testing::free_port;
using glasshand_daemon::viewer_testing::TempDir;

namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::uint8_t> base64_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

Decoded decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
    Decoded d;
    tjhandle h = tjInitDecompress();
    int sub = 0, cs = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &cs) == 0) {
        d.rgb.resize(std::size_t(d.width) * d.height * 3);
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0)
            d.rgb.clear();
    }
    tjDestroy(h);
    return d;
}

// Mean absolute difference between an RGB image and the RGB part of an RGBA one.
double mean_difference(const std::vector<std::uint8_t>& rgb, const std::vector<std::uint8_t>& rgba) {
    if (rgb.size() / 3 != rgba.size() / 4 || rgb.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4)
        for (int c = 0; c < 3; ++c) sum += std::abs(int(rgb[i + c]) - int(rgba[j + c]));
    return sum / double(rgb.size());
}

std::vector<std::uint8_t> noise_rgba(std::uint16_t w, std::uint16_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    return px;
}

// Keeps changing one byte of a session's desktop, as a live desktop does, so that frames in a row
// differ.
class ChangingDesktop {
public:
    explicit ChangingDesktop(rs::SharedStateHandle shared)
        : thread_([shared](std::stop_token stop) {
              std::uint8_t value = 0;
              while (!stop.stop_requested()) {
                  {
                      std::unique_lock lk(shared->mutex);
                      shared->value.image.bytes[0] = ++value;
                  }
                  std::this_thread::sleep_for(2ms);
              }
          }) {}

private:
    std::jthread thread_;
};

bool is_frame(const std::optional<std::string>& message) {
    return message && message->rfind(R"({"type":"frame",)", 0) == 0;
}

// A WebSocket client with its own runtime; every wait is bounded. Its first message (the server's
// proof) is read on connecting and kept apart: read() gives what follows it.
class WsClient {
public:
    struct Upgrade {
        std::optional<std::string> origin;  // none: no Origin header
        std::string host;                   // empty: LABEL.localhost:PORT
        std::string target;                 // empty: /?token=TOKEN
    };

    beast::error_code connect(std::uint16_t port, const std::string& label, const std::string& token,
                              const Upgrade& upgrade = {}, websocket::response_type* response = nullptr) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return ec;
        if (upgrade.origin)
            ws_.set_option(websocket::stream_base::decorator(
                [o = *upgrade.origin](websocket::request_type& req) { req.set(http::field::origin, o); }));
        websocket::response_type got;
        beast::get_lowest_layer(ws_).expires_after(5s);
        ws_.handshake(got, upgrade.host.empty() ? glasshand_util::viewer_host(label, port) : upgrade.host,
                      upgrade.target.empty() ? "/?token=" + token : upgrade.target, ec);
        beast::get_lowest_layer(ws_).expires_never();
        if (response) *response = std::move(got);
        if (!ec) hello = read();
        return ec;
    }

    std::optional<std::string> hello;  // the first message

    // The next text message; nullopt after `limit` or on an error (the client is then unusable).
    std::optional<std::string> read(std::chrono::milliseconds limit = 10s) {
        beast::flat_buffer buffer;
        bool done = false;
        beast::error_code ec;
        ws_.async_read(buffer, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        ioc_.restart();
        ioc_.run_for(limit);
        if (!done) {
            beast::get_lowest_layer(ws_).close();
            ioc_.restart();
            ioc_.run();
            last_error = asio::error::timed_out;
            return std::nullopt;
        }
        last_error = ec;
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }

    void write(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }

    void close() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

    beast::error_code last_error;

private:
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
};

// Sends raw bytes and reads until the server closes (or 5 s pass).
struct RawReply {
    std::string bytes;
    beast::error_code error;  // how the read ended (eof when the server closed cleanly)
};

// `slow_reader`: a tiny receive window and a pause before reading, so the reply is still in the
// server's send queue when it closes.
RawReply raw_exchange(std::uint16_t port, const std::string& request, bool slow_reader = false) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    if (slow_reader) {
        s.open(tcp::v4());
        s.set_option(asio::socket_base::receive_buffer_size(1024));
    }
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(request));
    if (slow_reader) std::this_thread::sleep_for(300ms);
    RawReply reply;
    std::array<char, 4096> chunk;
    std::function<void()> next = [&] {
        s.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            reply.bytes.append(chunk.data(), n);
            if (ec) {
                reply.error = ec;
                return;
            }
            next();
        });
    };
    next();
    ioc.run_for(5s);
    return reply;
}

// The proof that a page reply holds; empty when it holds none.
std::string page_proof(const std::string& reply) {
    const std::string before = R"(<meta name="glasshand-viewer-proof" content=")";
    const auto at = reply.find(before);
    if (at == std::string::npos) return "";
    const auto from = at + before.size();
    const auto end = reply.find('"', from);
    return end == std::string::npos ? "" : reply.substr(from, end - from);
}

std::string field(const gp::json::Value& object, const std::string& key) {
    for (const auto& m : object.members)
        if (m.key == key) return m.value.kind == gp::json::Value::Kind::object ? "{...}" : m.value.text;
    return "<absent>";
}

class ViewerServer : public glasshand_daemon::viewer_testing::ViewerFixture {
protected:
    void put_session(FakeSessionOptions opt = {}) {
        slot->exchange(std::make_shared<rs::RdpSession>(
            glasshand_daemon::testing::make_fake_session(ioc.get_executor(), opt, record)));
    }

    // The shared state (desktop image, clipboard) of the session in the slot.
    rs::SharedStateHandle session_state() {
        auto session = slot->get();
        return session ? session->shared() : nullptr;
    }

    // Most tests push frames by hand; the server's own tick would add frames of its own.
    static ViewerLimits hand_fed() {
        ViewerLimits limits;
        limits.frame_tick = false;
        return limits;
    }

    gp::Result<std::shared_ptr<WsServerHandle>> try_start(std::uint16_t port, bool serve_viewer = true,
                                                          ViewerLimits limits = hand_fed(), std::uint8_t quality = 80,
                                                          std::uint32_t fps = 10) {
        ViewerConfig config{port, fps, quality, serve_viewer, ioc.get_executor()};
        return glasshand_daemon::start_ws_server(config, slot, limits);
    }

    void start(bool serve_viewer = true, ViewerLimits limits = hand_fed(), std::uint8_t quality = 80,
               std::uint32_t fps = 10) {
        port = free_port();
        auto started = try_start(port, serve_viewer, limits, quality, fps);
        ASSERT_TRUE(started) << started.error();
        handle = started.value();
    }

    void broadcast_frame(std::uint16_t w, std::uint16_t h, std::vector<std::uint8_t> rgba) {
        asio::co_spawn(ioc, handle->broadcast_frame(w, h, std::move(rgba)), asio::use_future).get();
    }

    std::string token() { return glasshand_daemon::viewer_token(*handle); }
    std::string label() { return glasshand_daemon::viewer_label(*handle); }
    std::string host() { return glasshand_util::viewer_host(label(), port); }

    // A page request as a browser sends it, with the viewer's token.
    std::string page_request(const std::string& target = "") {
        return "GET " + (target.empty() ? "/?token=" + token() : target) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    }

    // Connects a client and reads its status and (with a session) first frame.
    void join(WsClient& client, bool with_frame) {
        ASSERT_FALSE(client.connect(port, label(), token()));
        ASSERT_TRUE(client.read()) << "status";
        if (with_frame) {
            ASSERT_TRUE(client.read()) << "first frame";
        }
    }

    std::uint16_t port = 0;
};

TEST_F(ViewerServer, WithoutSessionOnlyAStatusArrives) {
    start();
    WsClient client;
    ASSERT_FALSE(client.connect(port, label(), token()));
    EXPECT_EQ(client.read(),
              R"({"type":"status","connected":false,"streaming":true,"viewportWidth":0,"viewportHeight":0})");
    EXPECT_TRUE(handle->has_clients());
    EXPECT_EQ(client.read(300ms), std::nullopt);
    EXPECT_EQ(client.last_error, asio::error::timed_out);
}

TEST_F(ViewerServer, StatusThenFirstFrameOfTheDesktopImage) {
    FakeSessionOptions opt;
    opt.requested_width = 1280;
    opt.requested_height = 800;
    opt.image_width = 64;
    opt.image_height = 48;
    put_session(opt);
    start(true, {}, 100);
    WsClient client;
    ASSERT_FALSE(client.connect(port, label(), token()));
    EXPECT_EQ(client.read(),
              R"({"type":"status","connected":true,"streaming":true,"viewportWidth":1280,"viewportHeight":800})");
    auto frame_text = client.read();
    ASSERT_TRUE(frame_text);
    EXPECT_EQ(frame_text->rfind(R"({"type":"frame","data":")", 0), 0u);
    EXPECT_NE(frame_text->find(R"(","metadata":{"deviceWidth":64,"deviceHeight":48}})"), std::string::npos);
    auto frame = gp::json::parse(*frame_text);
    ASSERT_TRUE(frame);
    auto decoded = decode_jpeg(base64_decode(field(frame.value(), "data")));
    EXPECT_EQ(decoded.width, 64);
    EXPECT_EQ(decoded.height, 48);
    EXPECT_LT(mean_difference(decoded.rgb, glasshand_daemon::testing::painted_rgba(64, 48)), 4.0);
    EXPECT_EQ(count_logs("Client 1 connected (total: 1)"), 1);
}

TEST_F(ViewerServer, OneFramePerPushReachesEveryViewer) {
    put_session();
    start();
    WsClient a, b;
    join(a, true);
    join(b, true);
    EXPECT_EQ(count_logs("Client 2 connected (total: 2)"), 1);

    auto first = noise_rgba(32, 16, 1);
    broadcast_frame(32, 16, first);
    auto from_a = a.read();
    auto from_b = b.read();
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(*from_a, *from_b);
    EXPECT_NE(from_a->find(R"("deviceWidth":32,"deviceHeight":16)"), std::string::npos);

    // The same desktop again is sent again (a viewer may have no picture yet), then the notice.
    broadcast_frame(32, 16, first);
    handle->broadcast_clipboard_changed();
    EXPECT_EQ(a.read(), *from_a);
    EXPECT_EQ(b.read(), *from_b);
    EXPECT_EQ(a.read(), R"({"type":"clipboard_changed"})");
    EXPECT_EQ(b.read(), R"({"type":"clipboard_changed"})");
    broadcast_frame(32, 16, noise_rgba(32, 16, 2));
    auto changed = a.read();
    ASSERT_TRUE(changed);
    EXPECT_NE(*changed, *from_a);

    // Too few bytes: logged, nothing sent.
    broadcast_frame(2, 1, std::vector<std::uint8_t>(7));
    EXPECT_EQ(count_logs("Failed to encode JPEG: Failed to create image buffer"), 1);
    a.close();
    EXPECT_TRUE(wait_until([&] { return count_logs("disconnected (total: 1)") == 1; }));
}

TEST_F(ViewerServer, NoViewerNoEncoding) {
    start();
    broadcast_frame(2, 1, std::vector<std::uint8_t>(7));  // would fail if it were encoded
    handle->broadcast_clipboard_changed();
    EXPECT_FALSE(handle->has_clients());
    EXPECT_EQ(count_logs("Failed to encode JPEG"), 0);
    EXPECT_EQ(count_logs("Broadcasting clipboard_changed"), 0);
}

TEST_F(ViewerServer, BrowserMessagesBecomeInputAndBadOnesAreDroppedUnquoted) {
    put_session();
    start();
    WsClient client;
    join(client, true);
    const std::vector<std::string> bad = {
        "hunter2 not json",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":70000,"y":1,"note":"hunter2"})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":1,"note":"hunter2"})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":1,"x":1,"y":1,"note":"hunter2"})",
        R"({"type":"hunter2"})",
    };
    for (const auto& m : bad) client.write(m);
    client.write(R"({"type":"input_mouse","eventType":"mousemoved","x":1,"y":2})");  // unknown event: no input
    client.write(R"({"type":"input_mouse","eventType":"mousePressed","x":10,"y":20,"button":"right","extra":1})");
    client.write(R"({"type":"input_keyboard","eventType":"keyDown","code":"ControlRight"})");
    ASSERT_TRUE(wait_until([&] { return record->snapshot().size() >= 2; }));
    auto batches = record->snapshot();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].events, (std::vector<rs::InputEvent>{rs::MouseEvent{0xA000, 0, 10, 20}}));
    EXPECT_EQ(batches[1].events, (std::vector<rs::InputEvent>{rs::KeyboardEvent{0x02, 0x1D}}));
    EXPECT_EQ(count_logs("Failed to parse WebSocket message: "), int(bad.size()));
    for (const auto& line : logs()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(count_logs("(16 bytes)"), 1);  // the length of the first message
}

TEST_F(ViewerServer, ClipboardRequestsAreAnsweredToTheAskingClient) {
    FakeSessionOptions opt;
    opt.clipboard_text = "remote \"text\"";
    put_session(opt);
    start();
    WsClient asking, other;
    join(asking, true);
    join(other, true);
    asking.write(R"({"type":"clipboard_get","formats":["text"]})");
    EXPECT_EQ(asking.read(), R"({"type":"clipboard_data","content":{"contentType":"text","text":"remote \"text\""}})");
    asking.write(R"({"type":"clipboard_set","text":"é!"})");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(record->mutex);
        return !record->clipboard_sets.empty();
    }));
    EXPECT_EQ(record->clipboard_sets, std::vector<std::string>{"é!"});
    EXPECT_EQ(count_logs("Received clipboard_set from client: 3 chars"), 1);
    // The other client got nothing of this.
    handle->broadcast_clipboard_changed();
    EXPECT_EQ(other.read(), R"({"type":"clipboard_changed"})");
}

TEST_F(ViewerServer, EmptyRemoteClipboardIsNullAndNoSessionGetsNoAnswer) {
    put_session();  // no clipboard text
    start();
    WsClient client;
    join(client, true);
    client.write(R"({"type":"clipboard_get"})");
    EXPECT_EQ(client.read(), R"({"type":"clipboard_data","content":{"contentType":"text","text":null}})");
    slot->exchange(nullptr);
    client.write(R"({"type":"clipboard_get"})");
    handle->broadcast_clipboard_changed();  // the next message: no clipboard answer came first
    EXPECT_EQ(client.read(), R"({"type":"clipboard_changed"})");
}

TEST_F(ViewerServer, ASilentRemoteClipboardHoldsNeitherTheSessionNorForever) {
    FakeSessionOptions opt;
    opt.silent_clipboard = true;
    put_session(opt);
    auto limits = hand_fed();
    limits.clipboard_timeout = 4000ms;
    start(true, limits);
    WsClient waiting, typing;
    join(waiting, true);
    join(typing, true);
    waiting.write(R"({"type":"clipboard_get"})");
    ASSERT_TRUE(wait_until([&] { return count_logs("Received clipboard_get request") == 1; }));
    // While the first client waits for the answer, others' input goes through.
    typing.write(R"({"type":"input_keyboard","eventType":"keyDown","key":"a"})");
    ASSERT_TRUE(wait_until([&] { return record->snapshot().size() == 1; }, 2500ms));
    EXPECT_TRUE(wait_until([&] { return count_logs("no answer from the remote clipboard within 4 s") == 1; }));
    // The waiting client is served again afterwards.
    waiting.write(R"({"type":"input_keyboard","eventType":"keyUp","key":"a"})");
    EXPECT_TRUE(wait_until([&] { return record->snapshot().size() == 2; }));
}

TEST_F(ViewerServer, ASlowViewerLosesTheOldestFramesAndIsToldHowMany) {
    put_session();
    start();
    WsClient slow;
    join(slow, true);
    // Large, distinct frames that fill the socket buffers while the client does not read; the
    // width tells them apart.
    constexpr int kFrames = 48;
    for (int i = 0; i < kFrames; ++i)
        broadcast_frame(static_cast<std::uint16_t>(700 + i), 600,
                        noise_rgba(static_cast<std::uint16_t>(700 + i), 600, i));
    handle->broadcast_clipboard_changed();

    int received = 0;
    std::string last_frame;
    while (true) {
        auto m = slow.read();
        ASSERT_TRUE(m) << "after " << received << " messages";
        ++received;
        if (*m == R"({"type":"clipboard_changed"})") break;
        last_frame = *m;
    }
    EXPECT_NE(last_frame.find(R"("deviceWidth":)" + std::to_string(700 + kFrames - 1)), std::string::npos);
    long lost = 0;
    for (const auto& line : logs()) {
        const std::string prefix = "Client 1 lagged ";
        if (line.rfind(prefix, 0) == 0) lost += std::stol(line.substr(prefix.size()));
    }
    EXPECT_GT(lost, 0);
    EXPECT_EQ(lost + received, kFrames + 1);
}

TEST_F(ViewerServer, PageRequestsGetThePageOrTheFixed404) {
    start(true);
    auto page = raw_exchange(port, page_request("/anything?x=1&token=" + token()));
    const std::string proof = page_proof(page.bytes);
    ASSERT_EQ(proof.size(), 43u) << page.bytes;
    const std::string body = glasshand_daemon::patched_viewer_page(port, label(), proof);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nContent-Security-Policy: frame-ancestors 'none'; connect-src ws://" + host() +
        "\r\nX-Frame-Options: DENY\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(page.bytes, head + body);
    EXPECT_EQ(page.error, asio::error::eof);
    EXPECT_NE(body.find(R"(value="ws://)" + host() + "\""), std::string::npos);
    EXPECT_NE(body.find(R"(placeholder="ws://localhost:9224")"), std::string::npos);
    // A large request (a browser's many headers): the reply still arrives whole.
    auto big = raw_exchange(port,
                            "GET /?token=" + token() + " HTTP/1.1\r\nHost: " + host() +
                                "\r\nX-Pad: " + std::string(60000, 'p') + "\r\n\r\n",
                            true);
    EXPECT_EQ(big.bytes.size(), head.size() + body.size()) << big.error.message();
    EXPECT_TRUE(big.bytes == head + body);
    // A page request takes an id too: the viewer after it is client 3.
    WsClient client;
    ASSERT_FALSE(client.connect(port, label(), token()));
    EXPECT_TRUE(wait_until([&] { return count_logs("Client 3 connected (total: 1)") == 1; }));
}

TEST_F(ViewerServer, WithoutThePageEveryRequestGetsThe404) {
    start(false);
    const std::string expected =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
        "Viewer is not enabled.\r\n";
    ASSERT_EQ(expected.size(), 115u);
    const std::string host = "Host: " + this->host() + "\r\n";
    for (const std::string& request :
         {"GET /?token=" + token() + " HTTP/1.1\r\n" + host + "\r\n",
          "POST /x?token=" + token() + " HTTP/1.0\r\n" + host + "Content-Length: 3\r\n\r\nabc",
          "GET /?token=" + token() + " HTTP/1.1\r\n" + host + "Connection: Upgrade\r\nUpgrade:websocket\r\n\r\n"}) {
        auto reply = raw_exchange(port, request);
        EXPECT_EQ(reply.bytes, expected) << request;
    }
    // What is not HTTP is answered as such.
    EXPECT_EQ(raw_exchange(port, "junk\r\n\r\n").bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    // A WebSocket is served whatever the page setting.
    WsClient client;
    EXPECT_FALSE(client.connect(port, label(), token()));
    EXPECT_TRUE(client.read());
}

TEST_F(ViewerServer, PagePortPatchKeepsTheLengthArithmetic) {
    const auto base = glasshand_daemon::viewer_page().size();
    const std::string label(32, 'k');
    const std::string proof(43, 'P');
    // The host name adds the label and its dot; the proof fills an empty attribute.
    const auto patched = [&](std::uint16_t port) {
        return glasshand_daemon::patched_viewer_page(port, label, proof).size();
    };
    EXPECT_EQ(patched(8080), base + 33 + 43);
    EXPECT_EQ(patched(10000), base + 33 + 43 + 1);
    EXPECT_EQ(patched(80), base + 33 + 43 - 2);
    EXPECT_NE(glasshand_daemon::viewer_page().find("<title>glasshand Viewer</title>"), std::string::npos);
    EXPECT_NE(glasshand_daemon::patched_viewer_page(8080, label, proof)
                  .find(R"(<meta name="glasshand-viewer-proof" content=")" + proof + "\">"),
              std::string::npos);
    // The page names its own icon: the browser asks the viewer for no /favicon.ico (which, without
    // the token, would only be refused and logged).
    EXPECT_NE(glasshand_daemon::viewer_page().find(R"(<link rel="icon" href="data:,">)"), std::string::npos);
}

// The page holds a proof, fresh at every start, that the viewer sends first on every connection
// (a reconnect too): the page can tell its own viewer from whoever takes the port after it. The
// proof is neither the token nor the label, and no log line holds it.
TEST_F(ViewerServer, EveryConnectionStartsWithTheProofThatThePageHolds) {
    put_session();
    start();
    const std::string proof = page_proof(raw_exchange(port, page_request()).bytes);
    ASSERT_EQ(proof.size(), 43u);
    EXPECT_NE(proof, token());
    const std::string hello = R"({"type":"hello","proof":")" + proof + R"("})";
    EXPECT_EQ(glasshand_daemon::hello_message(proof), hello);
    for (int i = 0; i < 2; ++i) {
        WsClient client;
        ASSERT_FALSE(client.connect(port, label(), token()));
        EXPECT_EQ(client.hello, hello) << i;
        auto status = client.read();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->rfind(R"({"type":"status",)", 0), 0u) << *status;
        EXPECT_TRUE(is_frame(client.read()));
        client.close();
    }
    for (const auto& line : logs()) EXPECT_EQ(line.find(proof), std::string::npos) << line;

    // A new start: a new host name and a new proof; the old name is no longer the viewer's.
    const std::string old_label = label();
    handle->stop();
    handle.reset();
    start();
    EXPECT_NE(label(), old_label);
    const std::string new_proof = page_proof(raw_exchange(port, page_request()).bytes);
    ASSERT_EQ(new_proof.size(), 43u);
    EXPECT_NE(new_proof, proof);
    WsClient client;
    ASSERT_FALSE(client.connect(port, label(), token()));
    EXPECT_EQ(client.hello, R"({"type":"hello","proof":")" + new_proof + R"("})");
    WsClient old_name;
    websocket::response_type response;
    EXPECT_TRUE(old_name.connect(port, old_label, token(), {}, &response));
    EXPECT_EQ(response.result(), http::status::forbidden);
}

// Without the token, with a wrong one, for another host name or from another origin: a 403 with a
// short text, and nothing else happens (no client, no input, no frame).
TEST_F(ViewerServer, OnlyTheTokenHolderOnTheViewersOwnNamesGetsIn) {
    put_session();
    start();
    const std::string p = std::to_string(port);
    const std::string wrong = std::string(token().size(), 'A');
    const std::string no_token = "The viewer needs its token: open it with `glasshand view`\r\n";
    const std::string other_host = "The viewer answers on its own address only: open it with `glasshand view`\r\n";
    const std::string other_origin = "Viewer connections are accepted from the viewer's own page only\r\n";
    const std::string own = host();
    std::string shouted = own;
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string other_label = label();
    other_label[0] = other_label[0] == 'a' ? 'b' : 'a';
    struct Case {
        WsClient::Upgrade upgrade;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {{}, ""},  // a program: no Origin, the token
        {{"http://" + own, "", ""}, ""},
        {{"HTTP://" + shouted, shouted, ""}, ""},
        {{std::nullopt, "", "/"}, no_token},
        {{std::nullopt, "", "/?token="}, no_token},
        {{std::nullopt, "", "/?token=" + wrong}, no_token},
        {{std::nullopt, "", "/?token=" + token() + "x"}, no_token},
        {{"http://" + own, "", "/?x=" + token()}, no_token},
        // Pages of other origins: plain localhost and the loopback addresses among them.
        {{"http://localhost:" + p, "", ""}, other_origin},
        {{"http://127.0.0.1:" + p, "", ""}, other_origin},
        {{"http://[::1]:" + p, "", ""}, other_origin},
        {{"http://" + other_label + ".localhost:" + p, "", ""}, other_origin},
        {{"http://localhost:1", "", ""}, other_origin},  // a page of another local server
        {{"http://" + label() + ".localhost:1", "", ""}, other_origin},
        {{"http://" + label() + ".localhost", "", ""}, other_origin},
        {{"https://" + own, "", ""}, other_origin},
        {{"http://evil.example", "", ""}, other_origin},
        {{"http://" + own + ".evil.example", "", ""}, other_origin},
        {{"null", "", ""}, other_origin},
        // Other host names: the viewer's name is its label under localhost, and no other.
        {{std::nullopt, "localhost:" + p, ""}, other_host},
        {{std::nullopt, "127.0.0.1:" + p, ""}, other_host},
        {{std::nullopt, "[::1]:" + p, ""}, other_host},
        {{"http://localhost:" + p, "localhost:" + p, ""}, other_host},  // a page planted on localhost
        {{std::nullopt, other_label + ".localhost:" + p, ""}, other_host},
        {{std::nullopt, "x." + own, ""}, other_host},
        {{std::nullopt, label() + ".localhost", ""}, other_host},
        {{"http://rebound.example:" + p, "rebound.example:" + p, ""}, other_host},  // DNS rebinding
        {{std::nullopt, "10.0.0.1:" + p, ""}, other_host},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.upgrade.origin.value_or("<no origin>") + " " + c.upgrade.host + " " + c.upgrade.target);
        WsClient client;
        websocket::response_type response;
        auto ec = client.connect(port, label(), token(), c.upgrade, &response);
        if (c.refusal.empty()) {
            ++accepted;
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_TRUE(client.read());  // the status
        } else {
            EXPECT_TRUE(ec);
            EXPECT_EQ(response.result(), http::status::forbidden);
            EXPECT_EQ(response.body(), c.refusal);
        }
    }
    // Page requests: the same rules.
    EXPECT_EQ(raw_exchange(port, page_request("/")).bytes.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_EQ(raw_exchange(port, page_request("/?token=" + wrong)).bytes.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    for (const std::string& other : {"evil.example:" + p, "localhost:" + p, "127.0.0.1:" + p, "[::1]:" + p})
        EXPECT_EQ(raw_exchange(port, "GET /?token=" + token() + " HTTP/1.1\r\nHost: " + other + "\r\n\r\n")
                      .bytes.rfind("HTTP/1.1 403 Forbidden\r\n", 0),
                  0u)
            << other;
    EXPECT_EQ(raw_exchange(port, page_request()).bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // Only the accepted ones became clients; the token itself is never logged.
    EXPECT_EQ(count_logs(" connected (total: "), accepted);
    for (const auto& line : logs()) EXPECT_EQ(line.find(token()), std::string::npos) << line;
    EXPECT_TRUE(record->snapshot().empty());
}

TEST(ViewerChecks, HostOriginAndTokenTables) {
    namespace gd = glasshand_daemon;
    const std::string label = "k3x9q";
    struct NameCase {
        std::string text;
        bool host;    // as a Host header for port 9224
        bool origin;  // as an Origin for port 9224
    } names[] = {
        {"k3x9q.localhost:9224", true, false},
        {"K3X9Q.LocalHost:9224", true, false},
        {"localhost:9224", false, false},
        {"127.0.0.1:9224", false, false},
        {"[::1]:9224", false, false},
        {"k3x9.localhost:9224", false, false},
        {"k3x9qq.localhost:9224", false, false},
        {"3x9q.localhost:9224", false, false},
        {"x.k3x9q.localhost:9224", false, false},
        {"k3x9q.localhost.:9224", false, false},
        {"k3x9q.localhost", false, false},
        {"k3x9q.localhost:9225", false, false},
        {"k3x9q.localhost:09224", false, false},
        {"k3x9q.localhost:9224.evil", false, false},
        {"k3x9q.evil.example:9224", false, false},
        {"", false, false},
        {"http://k3x9q.localhost:9224", false, true},
        {"HTTP://K3x9Q.LOCALHOST:9224", false, true},
        {"http://localhost:9224", false, false},
        {"http://127.0.0.1:9224", false, false},
        {"http://[::1]:9224", false, false},
        {"http://other.localhost:9224", false, false},
        {"http://k3x9q.localhost:9224/", false, false},
        {"https://k3x9q.localhost:9224", false, false},
        {"http://k3x9q.localhost:8080", false, false},
        {"http://k3x9q.localhost", false, false},
        {"http://k3x9q.localhost:9224@evil", false, false},
        {"null", false, false},
        {"ws://k3x9q.localhost:9224", false, false},
    };
    for (const auto& c : names) {
        EXPECT_EQ(gd::is_own_host(c.text, label, 9224), c.host) << c.text;
        EXPECT_EQ(gd::is_own_origin(c.text, label, 9224), c.origin) << c.text;
    }
    // Port 80 is written without its number by browsers.
    EXPECT_TRUE(gd::is_own_host("k3x9q.localhost", label, 80));
    EXPECT_TRUE(gd::is_own_origin("http://k3x9q.localhost", label, 80));
    EXPECT_TRUE(gd::is_own_origin("http://k3x9q.localhost:80", label, 80));
    EXPECT_FALSE(gd::is_own_host("localhost", label, 80));
    // Without a label there is no name at all.
    EXPECT_FALSE(gd::is_own_host(".localhost:9224", "", 9224));
    EXPECT_FALSE(gd::is_own_origin("http://.localhost:9224", "", 9224));

    struct QueryCase {
        const char* target;
        std::optional<std::string_view> token;
    } queries[] = {
        {"/?token=abc", "abc"},
        {"/page?x=1&token=abc&y=2", "abc"},
        {"/?token=abc&token=def", "abc"},
        {"/?token=", ""},
        {"/", std::nullopt},
        {"/?tokens=abc", std::nullopt},
        {"/?x=token=abc", std::nullopt},
        {"/token=abc", std::nullopt},
    };
    for (const auto& c : queries) EXPECT_EQ(gd::query_token(c.target), c.token) << c.target;

    EXPECT_TRUE(gd::token_matches("Ab-_9", "Ab-_9"));
    for (const char* given : {"Ab-_8", "ab-_9", "Ab-_", "Ab-_99", ""})
        EXPECT_FALSE(gd::token_matches(given, "Ab-_9")) << given;
    EXPECT_FALSE(gd::token_matches("", ""));  // no token matches nothing

    // Fresh tokens: 256 bits in 43 URL-safe characters, never the same twice.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto t = gd::make_viewer_token();
        ASSERT_TRUE(t);
        EXPECT_EQ(t.value().size(), 43u);
        EXPECT_EQ(t.value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(t.value());
    }
    EXPECT_EQ(seen.size(), 100u);

    // Fresh host labels: 160 bits in 32 lowercase letters and digits (a DNS label), never the same
    // twice; fresh proofs are made like tokens.
    std::set<std::string> labels, proofs;
    for (int i = 0; i < 100; ++i) {
        auto l = gd::make_viewer_label();
        ASSERT_TRUE(l);
        EXPECT_EQ(l.value().size(), 32u);
        EXPECT_EQ(l.value().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
        labels.insert(l.value());
        auto p = gd::make_viewer_proof();
        ASSERT_TRUE(p);
        EXPECT_EQ(p.value().size(), 43u);
        proofs.insert(p.value());
    }
    EXPECT_EQ(labels.size(), 100u);
    EXPECT_EQ(proofs.size(), 100u);

    // The order of the checks: the host, then the token, then (for a browser's upgrade) the origin.
    using R = gd::Refusal;
    EXPECT_EQ(gd::check_request("localhost:1", "/?token=t", std::nullopt, true, 1, "l", "t"), R::host);
    EXPECT_EQ(gd::check_request("l.localhost:1", "/", "http://evil", true, 1, "l", "t"), R::token);
    EXPECT_EQ(gd::check_request("l.localhost:1", "/?token=t", "http://evil", true, 1, "l", "t"), R::origin);
    EXPECT_EQ(gd::check_request("l.localhost:1", "/?token=t", "http://evil", false, 1, "l", "t"), std::nullopt);
    EXPECT_EQ(gd::check_request("l.localhost:1", "/?token=t", std::nullopt, true, 1, "l", "t"), std::nullopt);
}

TEST(ViewerUpgrade, OnlyTheSpacedHeaderInAnyCaseCounts) {
    EXPECT_TRUE(glasshand_daemon::looks_like_websocket_upgrade("GET / HTTP/1.1\r\nUpgrade: WebSocket\r\n"));
    EXPECT_TRUE(glasshand_daemon::looks_like_websocket_upgrade("GET /\r\nUPGRADE: WEBSOCKET\r\n\xff"));
    EXPECT_FALSE(glasshand_daemon::looks_like_websocket_upgrade("GET / HTTP/1.1\r\nUpgrade:websocket\r\n"));
    EXPECT_FALSE(glasshand_daemon::looks_like_websocket_upgrade(""));
}

TEST(ViewerJpeg, SizeCheckAndQualityClamp) {
    auto two = glasshand_daemon::encode_frame_jpeg(2, 1, std::vector<std::uint8_t>(8, 200), 80);
    ASSERT_TRUE(two);
    EXPECT_EQ(decode_jpeg(two.value()).width, 2);
    auto short_buffer = glasshand_daemon::encode_frame_jpeg(2, 1, std::vector<std::uint8_t>(7), 80);
    ASSERT_FALSE(short_buffer);
    EXPECT_EQ(short_buffer.error(), "Failed to create image buffer");
    auto img = noise_rgba(40, 30, 9);
    EXPECT_EQ(glasshand_daemon::encode_frame_jpeg(40, 30, img, 0).value(),
              glasshand_daemon::encode_frame_jpeg(40, 30, img, 1).value());
    EXPECT_EQ(glasshand_daemon::encode_frame_jpeg(40, 30, img, 255).value(),
              glasshand_daemon::encode_frame_jpeg(40, 30, img, 100).value());
}

TEST_F(ViewerServer, StoppingFreesThePortAndEndsTheViewers) {
    start();
    WsClient old;
    join(old, false);
    handle->stop();
    handle.reset();
    EXPECT_EQ(old.read(), std::nullopt);
    EXPECT_EQ(old.last_error, websocket::error::closed);
    EXPECT_TRUE(wait_until([&] { return count_logs("Client 1 disconnected (total: 0)") == 1; }));

    auto again = try_start(port);
    ASSERT_TRUE(again) << again.error();
    handle = again.value();
    WsClient fresh;
    join(fresh, false);
}

TEST_F(ViewerServer, APortInUseFailsWithTheSystemsReason) {
    asio::io_context other;
    tcp::acceptor holder(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto taken = holder.local_endpoint().port();
    auto r = try_start(taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot listen on 127.0.0.1:" + std::to_string(taken) + ": Address already in use");
}

// Connections that send nothing are closed once their time for the request is up; when every
// pending slot is taken, the oldest of them makes room for the new one.
TEST_F(ViewerServer, SilentConnectionsAreDroppedOldestFirstAndAfterTheirTime) {
    auto limits = hand_fed();
    limits.request_timeout = 400ms;
    limits.max_pending = 2;
    start(true, limits);
    asio::io_context c;
    tcp::socket s1(c), s2(c), s3(c);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    s1.connect(ep);
    s2.connect(ep);
    ASSERT_TRUE(wait_until([&] { return count_logs("Connection from") == 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    s3.connect(ep);
    auto closed = [](tcp::socket& s) {
        std::array<char, 16> b;
        beast::error_code ec;
        s.read_some(asio::buffer(b), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    };
    EXPECT_TRUE(closed(s1));  // the oldest, at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_TRUE(closed(s2));  // the others once their time is up
    EXPECT_TRUE(closed(s3));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
    WsClient client;
    EXPECT_FALSE(client.connect(port, label(), token()));
}

// 40 silent sockets (more than the pending slots) opened before the owner's page and WebSocket do
// not keep the owner out, not even for a moment.
TEST_F(ViewerServer, SilentSocketsDoNotKeepTheTokenHolderOut) {
    start();  // the daemon's limits
    asio::io_context c;
    std::vector<tcp::socket> silent;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) silent.emplace_back(c).connect(ep);
        ASSERT_TRUE(wait_until([&] { return count_logs("Connection from") >= 40 * (round + 1) + 2 * round; }));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(raw_exchange(port, page_request()).bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        WsClient client;
        EXPECT_FALSE(client.connect(port, label(), token()));
        EXPECT_TRUE(client.read(2s));  // the status
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
}

// At most max_viewers clients at once; one more is refused with a clear answer, and gets in once a
// place is free.
TEST_F(ViewerServer, ViewersAreCappedWithAClearRefusal) {
    auto limits = hand_fed();
    limits.max_viewers = 2;
    start(true, limits);
    WsClient a, b;
    join(a, false);
    join(b, false);
    WsClient refused;
    websocket::response_type response;
    EXPECT_TRUE(refused.connect(port, label(), token(), {}, &response));
    EXPECT_EQ(response.result(), http::status::service_unavailable);
    EXPECT_EQ(response.body(), "Too many viewers: at most 2 can watch at once\r\n");
    a.close();
    ASSERT_TRUE(wait_until([&] { return count_logs("disconnected (total: 1)") == 1; }));
    WsClient later;
    join(later, false);
}

// In-use heap bytes of the whole process (every arena, and the large blocks malloc maps).
std::size_t heap_in_use() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Quiet viewers (connected, reading, sending nothing) keep no copy of the desktop: each client's
// first frame is encoded for it alone and let go, and a frame pushed to all is encoded once and
// shared.
TEST_F(ViewerServer, QuietViewersHoldNoFrame) {
    constexpr std::uint16_t w = 1024, h = 768;
    constexpr std::size_t frame_bytes = std::size_t{w} * h * 4;
    FakeSessionOptions opt;
    opt.image_width = w;
    opt.image_height = h;
    put_session(opt);
    {
        auto state = session_state();
        std::unique_lock lk(state->mutex);
        state->value.image.bytes = noise_rgba(w, h, 5);
    }
    start();
    constexpr int kViewers = 12;
    std::vector<std::unique_ptr<WsClient>> viewers;
    // The first client and the first pushed frame are not the viewers' cost.
    WsClient warm_up;
    join(warm_up, true);
    broadcast_frame(w, h, noise_rgba(w, h, 6));
    ASSERT_TRUE(is_frame(warm_up.read()));
    const std::size_t before = heap_in_use();
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(std::make_unique<WsClient>());
        join(*viewers.back(), true);
    }
    broadcast_frame(w, h, noise_rgba(w, h, 7));
    ASSERT_TRUE(is_frame(warm_up.read()));
    for (auto& v : viewers) ASSERT_TRUE(is_frame(v->read()));
    std::this_thread::sleep_for(100ms);
    const std::size_t after = heap_in_use();
    const double per_viewer = (double(after) - double(before)) / kViewers;
    EXPECT_LT(per_viewer, frame_bytes / 8.0) << "each quiet viewer holds " << per_viewer << " bytes";
}

// A viewer that asks for the clipboard again and again but reads nothing gets its further
// messages left unread: its answers do not pile up in the daemon.
TEST_F(ViewerServer, UnreadAnswersDoNotPileUp) {
    FakeSessionOptions opt;
    opt.clipboard_text = std::string(1 << 20, 'c');  // 1 MiB an answer
    put_session(opt);
    start();
    asio::io_context c;
    websocket::stream<tcp::socket> greedy(c);
    greedy.next_layer().open(tcp::v4());
    greedy.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    greedy.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    greedy.handshake(host(), "/?token=" + token());
    const std::size_t before = heap_in_use();
    constexpr int kRequests = 64;
    // The requests go out without waiting: the socket's buffer holds them all.
    std::thread asker([&] {
        beast::error_code ec;
        greedy.text(true);
        for (int i = 0; i < kRequests && !ec; ++i)
            greedy.write(asio::buffer(std::string(R"({"type":"clipboard_get"})")), ec);
    });
    ASSERT_TRUE(wait_until([&] { return count_logs("Received clipboard_get request") >= 4; }));
    std::this_thread::sleep_for(500ms);
    const std::size_t held = heap_in_use() - std::min(before, heap_in_use());
    EXPECT_LT(count_logs("Received clipboard_get request"), 16);
    EXPECT_LT(held, std::size_t{16} << 20) << "answers held: " << held << " bytes";
    handle->stop();
    beast::get_lowest_layer(greedy).close();
    asker.join();
}

// The connect handler with the real viewer starter: the viewer runs on the daemon's runtime and a
// port it cannot bind still leaves the session connected.
TEST_F(ViewerServer, ConnectStartsTheViewerAndSurvivesABusyPort) {
    TempDir session_dir;
    auto ctx = glasshand_daemon::DaemonContext::create("viewer-test", session_dir.path);
    const auto access_file = session_dir.path / "viewer-token";
    ctx.connector = [this](glasshand_daemon::ConnectParams) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
        auto ex = co_await asio::this_coro::executor;
        co_return glasshand_daemon::testing::make_fake_session(ex, FakeSessionOptions{}, record);
    };
    asio::io_context other;
    tcp::acceptor holder(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto taken = holder.local_endpoint().port();

    auto busy = connect_through(ctx, taken);
    EXPECT_TRUE(busy.success);
    EXPECT_EQ(count_logs("Failed to start WebSocket server: cannot listen on 127.0.0.1:" + std::to_string(taken) +
                         ": Address already in use"),
              1);
    EXPECT_FALSE(std::filesystem::exists(access_file));

    port = free_port();
    auto ok = connect_through(ctx, port);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(count_logs("WebSocket streaming enabled on port " + std::to_string(port)), 1);
    // The viewer's port, host label and token wait in a private file of the session directory.
    std::string error;
    const auto access = glasshand_util::read_viewer_access(access_file, error);
    ASSERT_TRUE(access) << error;
    EXPECT_EQ(access->port, port);
    EXPECT_EQ(access->label.size(), 32u);
    WsClient client;
    ASSERT_FALSE(client.connect(port, access->label, access->token));
    EXPECT_EQ(client.read(),
              R"({"type":"status","connected":true,"streaming":true,"viewportWidth":1280,"viewportHeight":800})");
    EXPECT_TRUE(client.read());  // the first frame

    // Disconnect stops it: the client is told (after any frame of the viewer's own tick), the port
    // is free.
    disconnect_through(ctx);
    for (int i = 0; i < 5 && client.read(); ++i) {
    }
    EXPECT_EQ(client.last_error, websocket::error::closed);
    EXPECT_FALSE(std::filesystem::exists(access_file));

    // The next start on the same port has a host label and a token of its own.
    ASSERT_TRUE(connect_through(ctx, port).success);
    const auto next = glasshand_util::read_viewer_access(access_file, error);
    ASSERT_TRUE(next) << error;
    EXPECT_EQ(next->port, port);
    EXPECT_NE(next->label, access->label);
    EXPECT_NE(next->token, access->token);
    disconnect_through(ctx);
    auto again = try_start(port);
    EXPECT_TRUE(again) << (again ? "" : again.error());
}

// The server's own frame tick: asleep (no timer) while nobody watches, one frame per period on the
// period's grid while a client is connected, asleep again once the last client has gone.
TEST_F(ViewerServer, FrameTickFollowsTheRateOnlyWhileAClientWatches) {
    constexpr auto period = 50ms;  // 20 frames a second
    FakeSessionOptions opt;
    opt.image_width = 32;
    opt.image_height = 24;
    put_session(opt);
    ChangingDesktop desktop(session_state());
    ViewerLimits ticking;
    start(true, ticking, 80, 20);

    ASSERT_TRUE(wait_until([&] { return glasshand_daemon::frame_tick_rounds(*handle) >= 1; }));
    std::this_thread::sleep_for(6 * period);
    EXPECT_EQ(glasshand_daemon::frame_tick_rounds(*handle), 1u) << "the tick woke up without a client";

    WsClient client;
    join(client, true);
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (int i = 0; i < 6; ++i) {
        auto message = client.read();
        ASSERT_TRUE(is_frame(message)) << i << ": " << message.value_or("<nothing>");
        EXPECT_NE(message->find(R"("metadata":{"deviceWidth":32,"deviceHeight":24})"), std::string::npos);
        arrivals.push_back(std::chrono::steady_clock::now());
    }
    // The first tick comes at once, the others on the grid after it: never faster than the rate.
    EXPECT_GE(arrivals.back() - arrivals.front(), 4 * period - 20ms);

    client.close();
    ASSERT_TRUE(wait_until([&] { return !handle->has_clients(); }));
    std::this_thread::sleep_for(2 * period);  // the round under way notices and goes to sleep
    const auto rounds = glasshand_daemon::frame_tick_rounds(*handle);
    std::this_thread::sleep_for(6 * period);
    EXPECT_LE(glasshand_daemon::frame_tick_rounds(*handle) - rounds, 1u);
}

TEST(ViewerFrameTick, MissedTicksAreSkippedNotBunched) {
    using namespace std::chrono;
    const steady_clock::time_point first{seconds(100)};
    const milliseconds period(100);
    struct Case {
        milliseconds now;  // after the first tick
        milliseconds next;
    } cases[] = {
        {0ms, 100ms},                          // the first tick, taken on time
        {1ms, 100ms},                          // a little late: the next stays on the grid
        {99ms, 100ms},        {100ms, 200ms},  // exactly on a tick: the next one
        {350ms, 400ms},                        // three ticks late: those missed are dropped
        {10'001ms, 10'100ms}, {-5ms, 0ms},     // before the first tick: the first
    };
    for (const auto& c : cases)
        EXPECT_EQ(glasshand_daemon::next_frame_tick(first, first + c.now, period) - first, c.next) << c.now.count();
}

// stop() ends the frame tick and the clipboard forwarder while frames are being encoded (a large,
// changing desktop at 1000 ticks a second), and a second stop() is harmless.
TEST_F(ViewerServer, StopEndsTheTickAndTheForwarderMidFrameAndTwice) {
    FakeSessionOptions opt;
    opt.image_width = 1920;
    opt.image_height = 1080;
    put_session(opt);
    {
        auto state = session_state();
        std::unique_lock lk(state->mutex);
        state->value.image.bytes = noise_rgba(1920, 1080, 3);  // slow to encode
    }
    ChangingDesktop desktop(session_state());
    ViewerLimits ticking;
    start(true, ticking, 80, 1000);
    auto [notice_tx, notice_rx] = glasshand_daemon::sync::make_unbounded_queue<glasshand_daemon::sync::Notice>();
    handle->forward_clipboard_changes(std::move(notice_rx));

    WsClient client;
    join(client, true);
    ASSERT_TRUE(is_frame(client.read()));  // the tick's frames flow
    ASSERT_TRUE(wait_until([&] { return glasshand_daemon::frame_tick_rounds(*handle) >= 3; }));
    handle->stop();
    handle->stop();

    for (int i = 0; i < 50 && client.read(); ++i) {
    }
    EXPECT_EQ(client.last_error, websocket::error::closed);
    handle.reset();
    // The tick, the forwarder and the client session have all let go of the server, and with it of
    // the session slot; the forwarder's queue is gone, so the session's notices go nowhere.
    EXPECT_TRUE(wait_until([&] { return slot.use_count() == 1; }));
    EXPECT_FALSE(notice_tx.send({}));
}

// While input is held elsewhere (as through the agent's launch), browser input waits its turn, but
// neither the tick's frames nor a stop wait: the viewer still lets go of everything.
TEST_F(ViewerServer, HeldInputHoldsBrowserInputButNeitherTheTickNorAStop) {
    put_session();
    ChangingDesktop desktop(session_state());
    ViewerLimits ticking;
    start(true, ticking, 80, 50);
    WsClient client;
    join(client, true);
    ASSERT_TRUE(is_frame(client.read()));
    auto held = asio::co_spawn(ioc, slot->input(), asio::use_future).get();
    ASSERT_TRUE(held.session);
    client.write(R"({"type":"input_keyboard","eventType":"keyDown","key":"a"})");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(is_frame(client.read())) << i;
    EXPECT_TRUE(record->snapshot().empty());
    held.guard.unlock();
    EXPECT_TRUE(wait_until([&] { return record->snapshot().size() == 1; }));
    handle->stop();
    for (int i = 0; i < 50 && client.read(); ++i) {
    }
    handle.reset();
    EXPECT_TRUE(wait_until([&] { return slot.use_count() == 1; }));
}

// Every connect hands the running viewer the new session's clipboard notices (also a reconnect,
// with or without a stream port); the viewer announces them to every client on its own (no daemon
// loop runs here), until a disconnect stops it.
TEST_F(ViewerServer, ClipboardNoticesReachEveryClientAlsoAfterAReconnect) {
    TempDir session_dir;
    auto ctx = glasshand_daemon::DaemonContext::create("viewer-clip-test", session_dir.path);
    auto shared = std::make_shared<rs::SharedStateHandle>();
    ctx.connector = [this, shared](glasshand_daemon::ConnectParams) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
        auto ex = co_await asio::this_coro::executor;
        auto session = glasshand_daemon::testing::make_fake_session(ex, FakeSessionOptions{}, record);
        *shared = session.shared();
        co_return session;
    };
    port = free_port();
    ASSERT_TRUE(connect_through(ctx, port).success);
    std::string error;
    const auto access = glasshand_util::read_viewer_access(session_dir.path / "viewer-token", error);
    ASSERT_TRUE(access) << error;

    WsClient a, b;
    for (WsClient* client : {&a, &b}) {
        ASSERT_FALSE(client->connect(port, access->label, access->token));
        ASSERT_TRUE(client->read());  // the status: the client is counted
    }
    // The remote side of whichever session is connected now copies something.
    auto notify = [&] {
        auto& clipboard = *(*shared)->value.clipboard;
        std::lock_guard lk(clipboard.mutex);
        return clipboard.value.clipboard_changed_tx && clipboard.value.clipboard_changed_tx->send({});
    };
    auto expect_notice = [&](const char* when) {
        ASSERT_TRUE(notify()) << when;
        for (WsClient* client : {&a, &b}) {
            std::optional<std::string> message;
            for (int i = 0; i < 50; ++i) {
                message = client->read();
                if (!message || message->rfind(R"({"type":"clipboard_changed"})", 0) == 0) break;
            }
            EXPECT_EQ(message, R"({"type":"clipboard_changed"})") << when;
        }
    };
    expect_notice("first session");
    ASSERT_TRUE(connect_through(ctx, port).success);  // the same stream port again
    expect_notice("second session");
    ASSERT_TRUE(connect_through(ctx, 0).success);  // no stream port: the viewer goes on
    expect_notice("third session");
    EXPECT_EQ(count_logs("Clipboard WebSocket integration enabled"), 3);

    disconnect_through(ctx);
    EXPECT_TRUE(wait_until([&] { return !notify(); }));  // the stopped viewer no longer listens
}

// How many frames reach `client` within `window`.
int frames_within(WsClient& client, std::chrono::milliseconds window) {
    int frames = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    for (auto left = window; left > 0ms;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())) {
        auto message = client.read(left);
        if (!message) break;
        if (is_frame(message)) ++frames;
    }
    return frames;
}

// A desktop that never changes still goes out at every tick: to a viewer that watches, and to one
// that came while no session was there and then sees a session whose desktop is the same as before.
TEST_F(ViewerServer, AnUnchangedDesktopGoesOutAtEveryTick) {
    put_session();
    start(true, ViewerLimits{}, 80, 10);
    WsClient watching;
    join(watching, true);
    // 30 ticks in 3 s; a loaded machine may miss some, never most.
    EXPECT_GE(frames_within(watching, 3s), 15);

    // A connect replaces the session with one showing the same desktop; a viewer joins in between.
    slot->exchange(nullptr);
    WsClient late;
    join(late, false);
    put_session();
    auto frame = late.read(2s);
    EXPECT_TRUE(is_frame(frame)) << frame.value_or("no frame within 2 s");

    // A viewer that joins while the session is there: its own first frame, then the tick's.
    WsClient third;
    join(third, true);
    frame = third.read(2s);
    EXPECT_TRUE(is_frame(frame)) << frame.value_or("no frame within 2 s");
}

std::string mouse_moved_to(int x) {
    return R"({"type":"input_mouse","eventType":"mouseMoved","x":)" + std::to_string(x) + R"(,"y":1})";
}
std::string typed(const std::string& text) {
    return R"({"type":"input_keyboard","eventType":"char","text":")" + text + R"("})";
}

// A viewer may have only a few input events waiting for the session: a message beyond them is
// dropped (and said once), and a longer batch goes in parts, each once the one before it is sent.
TEST_F(ViewerServer, AViewersInputWaitsInBoundedParts) {
    auto [pace_tx, pace_rx] = glasshand_daemon::sync::make_unbounded_queue<glasshand_daemon::sync::Notice>();
    FakeSessionOptions opt;
    opt.input_pace =
        std::make_shared<glasshand_daemon::sync::Receiver<glasshand_daemon::sync::Notice>>(std::move(pace_rx));
    put_session(opt);
    ViewerLimits limits = hand_fed();
    limits.max_waiting_input = 4;
    start(true, limits);
    WsClient client;
    join(client, true);
    auto sent = [&] {
        std::lock_guard lk(record->mutex);
        return record->paced_sent;
    };
    // Batches queued for the session, taken off the queue or not.
    auto queued = [&] {
        std::lock_guard lk(record->mutex);
        return record->pushes.size();
    };

    // Four single events wait (the session holds the first); the next two are dropped, said once.
    for (int x = 1; x <= 6; ++x) client.write(mouse_moved_to(x));
    ASSERT_TRUE(wait_until([&] { return count_logs("dropping what goes beyond 4 waiting events") == 1; }));
    // The drop is said once, at the fifth move: give the reader the sixth too before anything is sent,
    // or a sixth read after the first release would rightly find room.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(record->snapshot().size(), 1u);
    EXPECT_EQ(queued(), 4u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pace_tx.send({}));
    ASSERT_TRUE(wait_until([&] { return sent() == 4; }));
    EXPECT_EQ(record->snapshot().size(), 4u);

    // Typed text of six characters (twelve events) goes in parts of four, each queued only once
    // the one before it has been sent.
    client.write(typed("abcdef"));
    ASSERT_TRUE(wait_until([&] { return record->snapshot().size() == 5; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(queued(), 5u) << "a second part was queued before the first was sent";
    for (std::size_t batches = 6; batches <= 7; ++batches) {
        ASSERT_TRUE(pace_tx.send({}));
        ASSERT_TRUE(wait_until([&] { return record->snapshot().size() == batches; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(queued(), batches) << "a part was queued before the one before it was sent";
    }
    ASSERT_TRUE(pace_tx.send({}));

    const auto got = record->snapshot();
    for (int x = 1; x <= 4; ++x)
        EXPECT_EQ(got[x - 1].events, (std::vector<rs::InputEvent>{rs::MouseEvent{0x0800, 0, std::uint16_t(x), 1}}));
    std::vector<rs::InputEvent> text;
    for (std::size_t i = 4; i < got.size(); ++i) {
        EXPECT_EQ(got[i].events.size(), 4u) << i;
        text.insert(text.end(), got[i].events.begin(), got[i].events.end());
    }
    std::vector<rs::InputEvent> expected;
    for (char c : std::string("abcdef"))
        for (std::uint8_t flags : {0, 1}) expected.push_back(rs::UnicodeEvent{flags, std::uint16_t(c)});
    EXPECT_EQ(text, expected);
    EXPECT_EQ(count_logs("dropping"), 1);
}

// Typed text of up to 4096 characters (not bytes) goes; a longer one is dropped whole, said once.
TEST_F(ViewerServer, ALongTypedTextIsDroppedWhole) {
    put_session();
    // Room for all the input that passes: what is tested is the typed text's own bound, not the
    // bound on waiting input, which a slow machine could otherwise reach before "ok" arrives.
    ViewerLimits limits = hand_fed();
    limits.max_waiting_input = 4 * 4096;
    start(true, limits);
    WsClient client;
    join(client, true);
    std::string longest;
    for (int i = 0; i < 4096; ++i) longest += "é";
    client.write(typed(longest));
    client.write(typed(longest + "é"));
    client.write(typed(longest + "éé"));
    client.write(typed("ok"));
    auto events = [&] {
        std::size_t n = 0;
        for (const auto& b : record->snapshot()) n += b.events.size();
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return events() == 2 * 4096 + 4; })) << events();
    EXPECT_EQ(record->snapshot().back().events,
              (std::vector<rs::InputEvent>{rs::UnicodeEvent{0, 'o'}, rs::UnicodeEvent{1, 'o'}, rs::UnicodeEvent{0, 'k'},
                                           rs::UnicodeEvent{1, 'k'}}));
    EXPECT_EQ(count_logs("typed 4097 characters at once, more than 4096: dropping"), 1);
    EXPECT_EQ(count_logs("dropping"), 1);
}

}  // namespace
