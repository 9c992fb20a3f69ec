#include "clipboard_forwarder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>
#include <utility>
#include <variant>

namespace glasshand_daemon::viewer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void ClipboardForwarder::forward(sync::Receiver<sync::Notice> notices) {
    auto [stop_tx, stop_rx] = sync::make_bounded_queue<sync::Notice>(1);
    {
        std::lock_guard lk(mutex_);
        if (stopped_) return;  // `notices` goes: the session's later notices are dropped
        std::swap(stop_tx_, stop_tx);
    }
    stop_tx.reset();  // the earlier forwarder, if any, ends
    state_->spawn(run(std::move(notices), std::move(stop_rx)), "clipboard forwarding", shared_from_this());
}

void ClipboardForwarder::stop() {
    std::lock_guard lk(mutex_);
    stopped_ = true;
    stop_tx_.reset();
}

asio::awaitable<void> ClipboardForwarder::run(sync::Receiver<sync::Notice> notices, sync::Receiver<sync::Notice> stop) {
    while (true) {
        auto next = co_await (notices.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                              stop.async_receive(asio::as_tuple(asio::use_awaitable)));
        if (next.index() == 1) co_return;               // the server stopped, or a new queue took over
        if (std::get<0>(std::get<0>(next))) co_return;  // the session that fed it has gone
        state_->announce_clipboard_change();
    }
}

}  // namespace glasshand_daemon::viewer
