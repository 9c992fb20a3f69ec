#include "frame_tick.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <tuple>
#include <variant>

namespace glasshand_daemon {

std::chrono::steady_clock::time_point next_frame_tick(std::chrono::steady_clock::time_point first,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::milliseconds period) {
    if (now < first) return first;
    return first + ((now - first) / period + 1) * period;
}

namespace viewer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void FrameTick::start() { state_->spawn(run(state_->take_tick_wake()), "frame tick", shared_from_this()); }

// One frame per period while a client is connected. Ticks fall on multiples of the period counted
// from the first one (due at once); a tick that comes late skips the ones it missed. Without
// clients the tick waits on its wake queue only, so an idle viewer never wakes the process.
asio::awaitable<void> FrameTick::run(sync::Receiver<sync::Notice> wake) {
    const std::chrono::milliseconds period(frame_tick_period_ms(state_->fps()));
    const auto first = std::chrono::steady_clock::now();
    auto due = first;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    rdp_session::DesktopImage image;  // its storage is used again tick after tick
    while (!state_->stopped()) {
        ++rounds_;
        if (!state_->has_clients()) {
            auto [ec, notice] = co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
            (void)notice;
            if (ec) co_return;  // stopped
            continue;
        }
        if (std::chrono::steady_clock::now() < due) {
            timer.expires_at(due);
            auto woken = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                   wake.async_receive(asio::as_tuple(asio::use_awaitable)));
            if (woken.index() == 1 && std::get<0>(std::get<1>(woken))) co_return;  // stopped
            continue;  // due now, or a client joined meanwhile: look again
        }
        due = next_frame_tick(first, std::chrono::steady_clock::now(), period);
        {
            // A copy of the session's handle: the tick never waits for a request or for input.
            auto session = state_->session().get();
            if (!session) continue;
            session->copy_image_data(image);
        }
        state_->push_frame(image);
    }
}

}  // namespace viewer
}  // namespace glasshand_daemon
