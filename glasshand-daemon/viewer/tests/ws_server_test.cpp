// The viewer server against a fake session, driven by a Beast WebSocket client and raw TCP.
#include "ws_server_internal.hpp"

#include "../../tests/fake_session.hpp"
#include "glasshand_daemon/handlers.hpp"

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
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <turbojpeg.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace gp = glasshand_protocol;
namespace rs = glasshand_daemon::rdp_session;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using glasshand_daemon::SessionSlot;
using glasshand_daemon::ViewerConfig;
using glasshand_daemon::ViewerLimits;
using glasshand_daemon::WsServerHandle;
using glasshand_daemon::testing::FakeSessionOptions;
using glasshand_daemon::testing::FakeSessionRecord;

namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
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
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0) d.rgb.clear();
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

// Keeps changing one byte of a session's desktop, so every frame tick finds a new picture (an
// unchanged desktop is not sent again).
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

// A WebSocket client with its own runtime; every wait is bounded.
class WsClient {
public:
    beast::error_code connect(std::uint16_t port, std::optional<std::string> origin = std::nullopt,
                              http::status* status = nullptr) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return ec;
        if (origin)
            ws_.set_option(websocket::stream_base::decorator(
                [o = *origin](websocket::request_type& req) { req.set(http::field::origin, o); }));
        websocket::response_type response;
        beast::get_lowest_layer(ws_).expires_after(5s);
        ws_.handshake(response, "localhost:" + std::to_string(port), "/", ec);
        beast::get_lowest_layer(ws_).expires_never();
        if (status) *status = response.result();
        return ec;
    }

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

std::string field(const gp::json::Value& object, const std::string& key) {
    for (const auto& m : object.members)
        if (m.key == key) return m.value.kind == gp::json::Value::Kind::object ? "{...}" : m.value.text;
    return "<absent>";
}

class ViewerServer : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
        sink->set_pattern("%v");
        previous_logger = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("viewer-test", sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }

    void TearDown() override {
        if (handle) handle->stop();
        handle.reset();
        slot->exchange(nullptr);
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        spdlog::set_default_logger(previous_logger);
    }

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

    // A connect request (with a stream port) and a disconnect through the daemon's dispatcher.
    gp::Response connect_through(const glasshand_daemon::DaemonContext& ctx, std::uint16_t stream_port) {
        gp::ConnectRequest req;
        req.host = "h";
        req.port = 3389;
        req.username = "u";
        req.width = 1280;
        req.height = 800;
        req.stream_port = stream_port;
        req.serve_viewer = true;
        gp::Request request = req;
        return asio::co_spawn(ioc, glasshand_daemon::process_request(request, ctx), asio::use_future).get();
    }
    gp::Response disconnect_through(const glasshand_daemon::DaemonContext& ctx) {
        gp::Request disconnect = gp::Request::Disconnect{};
        return asio::co_spawn(ioc, glasshand_daemon::process_request(disconnect, ctx), asio::use_future).get();
    }

    std::vector<std::string> logs() { return sink->last_formatted(); }
    int count_logs(const std::string& needle) {
        int n = 0;
        for (const auto& line : logs())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

    // Connects a client and reads its status and (with a session) first frame.
    void join(WsClient& client, bool with_frame) {
        ASSERT_FALSE(client.connect(port));
        ASSERT_TRUE(client.read()) << "status";
        if (with_frame) {
            ASSERT_TRUE(client.read()) << "first frame";
        }
    }

    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
    std::shared_ptr<FakeSessionRecord> record = std::make_shared<FakeSessionRecord>();
    std::shared_ptr<WsServerHandle> handle;
    std::uint16_t port = 0;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    std::shared_ptr<spdlog::logger> previous_logger;
};

TEST_F(ViewerServer, WithoutSessionOnlyAStatusArrives) {
    start();
    WsClient client;
    ASSERT_FALSE(client.connect(port));
    EXPECT_EQ(client.read(), R"({"type":"status","connected":false,"streaming":true,"viewportWidth":0,"viewportHeight":0})");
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
    ASSERT_FALSE(client.connect(port));
    EXPECT_EQ(client.read(), R"({"type":"status","connected":true,"streaming":true,"viewportWidth":1280,"viewportHeight":800})");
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

TEST_F(ViewerServer, OneFramePerChangeReachesEveryViewer) {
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

    // The same desktop again is not sent; the next message is the clipboard notice.
    broadcast_frame(32, 16, first);
    handle->broadcast_clipboard_changed();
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
        broadcast_frame(static_cast<std::uint16_t>(700 + i), 600, noise_rgba(static_cast<std::uint16_t>(700 + i), 600, i));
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
    auto page = raw_exchange(port, "GET /anything?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string body = glasshand_daemon::patched_viewer_page(port);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(page.bytes, head + body);
    EXPECT_EQ(page.error, asio::error::eof);
    EXPECT_NE(body.find(R"(value="ws://localhost:)" + std::to_string(port) + "\""), std::string::npos);
    EXPECT_NE(body.find(R"(placeholder="ws://localhost:9224")"), std::string::npos);
    // A request larger than the one read the server makes: the reply still arrives whole.
    auto big = raw_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60000, 'p') + "\r\n\r\n", true);
    EXPECT_EQ(big.bytes.size(), head.size() + body.size()) << big.error.message();
    EXPECT_TRUE(big.bytes == head + body);
    // A page request takes an id too: the viewer after it is client 3.
    WsClient client;
    ASSERT_FALSE(client.connect(port));
    EXPECT_TRUE(wait_until([&] { return count_logs("Client 3 connected (total: 1)") == 1; }));
}

TEST_F(ViewerServer, WithoutThePageEveryRequestGetsThe404) {
    start(false);
    const std::string expected =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
        "Viewer is not enabled.\r\n";
    ASSERT_EQ(expected.size(), 115u);
    for (const std::string request : {"GET / HTTP/1.1\r\n\r\n", "POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
                                      "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade:websocket\r\n\r\n", "junk"}) {
        auto reply = raw_exchange(port, request);
        EXPECT_EQ(reply.bytes, expected) << request;
    }
    // A WebSocket is served whatever the page setting.
    WsClient client;
    EXPECT_FALSE(client.connect(port));
    EXPECT_TRUE(client.read());
}

TEST_F(ViewerServer, PagePortPatchKeepsTheLengthArithmetic) {
    const auto base = glasshand_daemon::viewer_page().size();
    EXPECT_EQ(glasshand_daemon::patched_viewer_page(8080).size(), base);
    EXPECT_EQ(glasshand_daemon::patched_viewer_page(10000).size(), base + 1);
    EXPECT_EQ(glasshand_daemon::patched_viewer_page(80).size(), base - 2);
    EXPECT_NE(glasshand_daemon::viewer_page().find("<title>glasshand Viewer</title>"), std::string::npos);
}

TEST_F(ViewerServer, ForeignOriginsAreRefused) {
    start();
    struct Case {
        std::optional<std::string> origin;
        bool accepted;
    } cases[] = {
        {std::nullopt, true},
        {"http://localhost:" + std::to_string(port), true},
        {"http://127.0.0.1:8080", true},
        {"https://[::1]", true},
        {"http://evil.example", false},
        {"http://localhost.evil.example", false},
        {"null", false},
        {"file://", false},
    };
    for (const auto& c : cases) {
        WsClient client;
        http::status status{};
        auto ec = client.connect(port, c.origin, &status);
        EXPECT_EQ(!ec, c.accepted) << c.origin.value_or("<none>") << ": " << ec.message();
        if (!c.accepted) {
            EXPECT_EQ(status, http::status::forbidden);
        }
    }
    EXPECT_EQ(count_logs("Refused a viewer connection from a page of another origin"), 4);
}

TEST(ViewerOrigin, LoopbackOriginsOnly) {
    struct Case {
        const char* origin;
        bool loopback;
    } cases[] = {
        {"http://localhost", true},       {"HTTP://LOCALHOST:9224", true}, {"https://127.0.0.1", true},
        {"http://127.255.0.1:1", true},   {"http://[::1]:8080", true},     {"http://localhost:", false},
        {"http://localhost:99999", false}, {"http://localhost/", false},    {"http://10.0.0.1", false},
        {"ws://localhost", false},        {"http://[::2]", false},         {"http://127.0.0.1.evil", false},
        {"", false},                      {"http://localhost:80@evil", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glasshand_daemon::is_loopback_origin(c.origin), c.loopback) << c.origin;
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

TEST_F(ViewerServer, IdleAndExcessConnectionsAreClosed) {
    auto limits = hand_fed();
    limits.handshake_timeout = 400ms;
    limits.max_pending = 2;
    start(true, limits);
    asio::io_context c;
    tcp::socket s1(c), s2(c), s3(c);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    s1.connect(ep);
    s2.connect(ep);
    ASSERT_TRUE(wait_until([&] { return count_logs("Connection from") == 2; }));
    s3.connect(ep);
    // The third is closed at once; the two silent ones once the handshake time is up.
    auto closed = [](tcp::socket& s) {
        std::array<char, 16> b;
        beast::error_code ec;
        s.read_some(asio::buffer(b), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    };
    EXPECT_TRUE(closed(s3));
    EXPECT_TRUE(closed(s1));
    EXPECT_TRUE(closed(s2));
    // With the slots free again a viewer gets in.
    WsClient client;
    EXPECT_FALSE(client.connect(port));
}

// The connect handler with the real viewer starter: the viewer runs on the daemon's runtime and a
// port it cannot bind still leaves the session connected.
TEST_F(ViewerServer, ConnectStartsTheViewerAndSurvivesABusyPort) {
    auto ctx = glasshand_daemon::DaemonContext::create("viewer-test", "/nonexistent/viewer-test");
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

    port = free_port();
    auto ok = connect_through(ctx, port);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(count_logs("WebSocket streaming enabled on port " + std::to_string(port)), 1);
    WsClient client;
    ASSERT_FALSE(client.connect(port));
    EXPECT_EQ(client.read(), R"({"type":"status","connected":true,"streaming":true,"viewportWidth":1280,"viewportHeight":800})");
    EXPECT_TRUE(client.read());  // the first frame

    // Disconnect stops it: the client is told (after any frame of the viewer's own tick), the port
    // is free.
    disconnect_through(ctx);
    for (int i = 0; i < 5 && client.read(); ++i) {
    }
    EXPECT_EQ(client.last_error, websocket::error::closed);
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
        {0ms, 100ms},      // the first tick, taken on time
        {1ms, 100ms},      // a little late: the next stays on the grid
        {99ms, 100ms},
        {100ms, 200ms},    // exactly on a tick: the next one
        {350ms, 400ms},    // three ticks late: those missed are dropped
        {10'001ms, 10'100ms},
        {-5ms, 0ms},       // before the first tick: the first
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

// The connect handler hands the new viewer the session's clipboard notices; the viewer announces
// them to every client on its own (no daemon loop runs here), until a disconnect stops it.
TEST_F(ViewerServer, ClipboardNoticesReachEveryClientWithoutTheDaemonLoop) {
    auto ctx = glasshand_daemon::DaemonContext::create("viewer-clip-test", "/nonexistent/viewer-clip-test");
    auto shared = std::make_shared<rs::SharedStateHandle>();
    ctx.connector = [this, shared](glasshand_daemon::ConnectParams) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
        auto ex = co_await asio::this_coro::executor;
        auto session = glasshand_daemon::testing::make_fake_session(ex, FakeSessionOptions{}, record);
        *shared = session.shared();
        co_return session;
    };
    port = free_port();
    ASSERT_TRUE(connect_through(ctx, port).success);
    EXPECT_EQ(count_logs("Clipboard WebSocket integration enabled"), 1);

    WsClient a, b;
    join(a, true);
    join(b, true);
    auto notify = [&] {
        auto& clipboard = *(*shared)->value.clipboard;
        std::lock_guard lk(clipboard.mutex);
        return clipboard.value.clipboard_changed_tx && clipboard.value.clipboard_changed_tx->send({});
    };
    ASSERT_TRUE(notify());
    for (WsClient* client : {&a, &b}) {
        std::optional<std::string> message;
        for (int i = 0; i < 5; ++i) {
            message = client->read();
            if (!is_frame(message)) break;  // frames of the viewer's own tick may come first
        }
        EXPECT_EQ(message, R"({"type":"clipboard_changed"})");
    }

    disconnect_through(ctx);
    EXPECT_TRUE(wait_until([&] { return !notify(); }));  // the stopped viewer no longer listens
}

}  // namespace
