// The viewer server as the daemon runs it, without RDP: a session whose 1920x1080 desktop (a
// picture read from a raw RGB file, or a painted pattern) scrolls by a few rows twice a frame
// period, so every one of the viewer's own frame ticks (at the given rate) finds a new picture.
// Prints the port, the viewer's host label and its token, then runs until killed. For bench.sh: it shows what the
// viewer pipeline itself can deliver when the source is never the bottleneck.
//   viewer_synthetic_source FPS [IN.rgb]
#include "glasshand_daemon/viewer/ws_server_internal.hpp"

#include "../../tests/fake_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace asio = boost::asio;
using namespace glasshand_daemon;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FPS [IN.rgb]\n", argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);
    const std::uint32_t fps = static_cast<std::uint32_t>(std::atoi(argv[1]));
    constexpr std::uint16_t w = 1920, h = 1080;
    asio::io_context ioc;

    testing::FakeSessionOptions opt;
    opt.requested_width = opt.image_width = w;
    opt.requested_height = opt.image_height = h;
    auto record = std::make_shared<testing::FakeSessionRecord>();
    auto slot = std::make_shared<SessionSlot>();
    slot->exchange(
        std::make_shared<rdp_session::RdpSession>(testing::make_fake_session(ioc.get_executor(), opt, record)));
    auto shared = slot->get()->shared();
    if (argc > 2) {
        std::ifstream in(argv[2], std::ios::binary);
        std::vector<char> rgb(std::size_t{w} * h * 3);
        if (!in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()))) return 1;
        auto& px = shared->value.image.bytes;
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) std::memcpy(&px[i * 4], &rgb[i * 3], 3);
    }

    asio::ip::tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    auto handle = start_ws_server(ViewerConfig{port, fps, 80, false, ioc.get_executor()}, slot, ViewerLimits{});
    if (!handle) {
        std::fprintf(stderr, "%s\n", handle.error().c_str());
        return 1;
    }
    std::cout << port << " " << viewer_label(*handle.value()) << " " << viewer_token(*handle.value()) << std::endl;

    auto scroll = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ioc);
        auto next = std::chrono::steady_clock::now();
        const auto period =
            std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(frame_tick_period_ms(fps)) / 2);
        for (;;) {
            next += period;
            {
                // The desktop scrolls: every row moves up by 7, the top rows come in at the bottom.
                std::unique_lock lk(shared->mutex);
                auto& px = shared->value.image.bytes;
                const std::size_t row = std::size_t{w} * 4, shift = 7 * row;
                std::vector<std::uint8_t> top(px.begin(), px.begin() + static_cast<std::ptrdiff_t>(shift));
                std::memmove(px.data(), px.data() + shift, px.size() - shift);
                std::memcpy(px.data() + px.size() - shift, top.data(), shift);
            }
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    asio::co_spawn(ioc, scroll(), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
}
