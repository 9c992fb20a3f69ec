// What the viewer's tests share: a free port, a runtime of two threads, the daemon's session slot,
// the viewer's handle (stopped at the end), its log lines, and connect requests through the
// daemon's dispatcher.
#pragma once

#include "glasshand_daemon/viewer/ws_server_internal.hpp"

#include "../../tests/fake_session.hpp"
#include "glasshand_daemon/handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace glasshand_daemon::viewer_testing {

// A port that nothing holds on either loopback (the viewer takes both); where the machine has no IPv6
// loopback, one free on 127.0.0.1.
inline std::uint16_t free_port() {
    namespace asio = boost::asio;
    asio::io_context ioc;
    for (;;) {
        asio::ip::tcp::acceptor v4(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = v4.local_endpoint().port();
        boost::system::error_code ec;
        asio::ip::tcp::acceptor v6(ioc);
        v6.open(asio::ip::tcp::v6(), ec);
        if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
        if (!ec) v6.bind({asio::ip::make_address("::1"), port}, ec);
        if (!ec || ec == boost::system::errc::address_family_not_supported ||
            ec == boost::system::errc::address_not_available)
            return port;
    }
}

// A private folder for one test (a session directory stand-in), removed with everything in it.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/gh-viewer-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

class ViewerFixture : public ::testing::Test {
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

    // Connects a fake session recording into `record`.
    Connector fake_connector() {
        return [record = record](ConnectParams) -> boost::asio::awaitable<rdp_session::RdpResult<RdpSession>> {
            auto ex = co_await boost::asio::this_coro::executor;
            co_return glasshand_daemon::testing::make_fake_session(ex, glasshand_daemon::testing::FakeSessionOptions{},
                                                                   record);
        };
    }

    // A connect request (with a stream port) and a disconnect through the daemon's dispatcher.
    glasshand_protocol::Response connect_through(const DaemonContext& ctx, std::uint16_t stream_port) {
        glasshand_protocol::ConnectRequest req;
        req.host = "h";
        req.port = 3389;
        req.username = "u";
        req.width = 1280;
        req.height = 800;
        req.stream_port = stream_port;
        req.serve_viewer = true;
        glasshand_protocol::Request request = req;
        return boost::asio::co_spawn(ioc, process_request(request, ctx), boost::asio::use_future).get();
    }
    glasshand_protocol::Response disconnect_through(const DaemonContext& ctx) {
        glasshand_protocol::Request disconnect = glasshand_protocol::Request::Disconnect{};
        return boost::asio::co_spawn(ioc, process_request(disconnect, ctx), boost::asio::use_future).get();
    }

    std::vector<std::string> logs() { return sink->last_formatted(); }
    int count_logs(const std::string& needle) {
        int n = 0;
        for (const auto& line : logs())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
    std::shared_ptr<glasshand_daemon::testing::FakeSessionRecord> record =
        std::make_shared<glasshand_daemon::testing::FakeSessionRecord>();
    std::shared_ptr<WsServerHandle> handle;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    std::shared_ptr<spdlog::logger> previous_logger;
};

}  // namespace glasshand_daemon::viewer_testing
