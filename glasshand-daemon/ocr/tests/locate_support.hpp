// Runs locate requests against a session whose desktop shows a given RGBA image.
#pragma once

#include "glasshand_daemon/daemon.hpp"
#include "glasshand_daemon/rdp_session.hpp"

#include "test_util.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

namespace glasshand_daemon::testing {

// A black RGBA desktop (alpha 0 everywhere: it must never darken what the OCR sees) with white
// bars: a "word" of n bars 6 px wide, 16 px high, 12 px apart.
struct Desktop {
    std::uint16_t width, height;
    std::vector<std::uint8_t> rgba;
    Desktop(std::uint16_t w, std::uint16_t h) : width(w), height(h), rgba(std::size_t(w) * h * 4, 0) {}
    void bars(int left, int top, int n) {
        for (int i = 0; i < n; ++i)
            for (int y = top; y < top + 16; ++y)
                for (int x = left + 12 * i; x < left + 12 * i + 6; ++x)
                    std::memset(&rgba[(std::size_t(y) * width + x) * 4], 255, 3);
    }
};

// Puts a session whose desktop shows `desktop` into the context's session slot.
inline void put_desktop(DaemonContext& ctx, const Desktop& desktop) {
    namespace rs = rdp_session;
    auto shared = std::make_shared<sync::Locked<rs::SharedState, std::shared_mutex>>();
    shared->value.image = rs::FrameBuffer{desktop.width, desktop.height, desktop.rgba};
    auto [tx, rx] = sync::make_bounded_queue<rs::SessionCommand>(rs::kCommandQueueCapacity);
    ctx.session->exchange(std::make_shared<rs::RdpSession>(shared, std::move(tx), nullptr));
}

inline boost::asio::awaitable<void> show_desktop(DaemonContext& ctx, const Desktop& desktop) {
    put_desktop(ctx, desktop);
    co_return;
}

// Runs the awaitable made by `make()` on a fresh io_context of one thread, as run_async does, for
// `limit` at most: its result, or nothing when it has not finished by then (an answer that never
// came back), so that such a test fails at once rather than hangs until it is killed.
template <class Make>
auto run_bounded(Make make, std::chrono::seconds limit) -> std::optional<typename decltype(make())::value_type> {
    boost::asio::io_context ctx(1);
    auto result = boost::asio::co_spawn(ctx, make(), boost::asio::use_future);
    ctx.run_for(limit);
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

inline glasshand_protocol::Response locate(const glasshand_protocol::LocateRequest& request,
                                           const std::optional<Desktop>& desktop, int threads = 1) {
    return run_async(
        [&]() -> boost::asio::awaitable<glasshand_protocol::Response> {
            auto ctx = DaemonContext::create("ocr-test", "/nonexistent/ocr-test");
            if (desktop) co_await show_desktop(ctx, *desktop);
            auto response = co_await process_request(glasshand_protocol::Request(request), ctx);
            ctx.session->exchange(nullptr);
            co_return response;
        },
        threads);
}

}  // namespace glasshand_daemon::testing
