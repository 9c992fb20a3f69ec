#include "common.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <glasshand_util/text.hpp>

namespace glasshand_daemon::handlers::clipboard {

using glasshand_protocol::ClipboardRequest;
using glasshand_protocol::ErrorCode;
using glasshand_protocol::ResponseData;
using namespace boost::asio::experimental::awaitable_operators;

}  // namespace glasshand_daemon::handlers::clipboard

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::ClipboardRequest request, DaemonContext ctx) {
    using namespace clipboard;
    const auto get_timeout = ctx.clipboard_get_timeout;
    auto ref = co_await ctx.session->lock();
    if (!*ref) co_return not_connected();
    const RdpSession& session = **ref;
    if (auto* set = std::get_if<ClipboardRequest::Set>(&request.kind)) {
        auto r = co_await session.clipboard_set(set->text);
        if (!r) co_return Response::failure(ErrorCode::clipboard_error, "Failed to set clipboard: " + r.error().message());
        co_return detail::ok();
    }
    // The session lock is held while the server is asked, so the wait is bounded: a silent server
    // must not keep every other request waiting for ever.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, get_timeout);
    auto outcome = co_await (session.clipboard_get() || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1)
        co_return Response::failure(
            ErrorCode::clipboard_error,
            "Failed to get clipboard: no answer from the remote clipboard within " +
                glasshand_util::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(get_timeout)));
    auto& r = std::get<0>(outcome);
    if (!r) co_return Response::failure(ErrorCode::clipboard_error, "Failed to get clipboard: " + r.error().message());
    co_return Response::ok(ResponseData::Clipboard{r.value().value_or(std::string())});
}

}  // namespace glasshand_daemon::handlers
