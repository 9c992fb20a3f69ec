/*
 * Answers clipboard requests on the current RDP session. A set takes the input turn, queues the
 * text and gives the turn back before it waits for the server's reply. A get holds only the
 * session handle, queues a read and races its reply against a timer built from the daemon's
 * clipboard timeout. On both paths an empty reply becomes a closed-session error and a reported
 * failure becomes a protocol error, both worded by the two local helpers.
 */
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

namespace {

// Shared wording for set failures, keeping the RdpError's own message after the prefix.
Response set_failed(const rdp_session::RdpError& e) {
    return Response::failure(ErrorCode::clipboard_error, "Failed to set clipboard: " + e.message());
}

Response get_failed(const rdp_session::RdpError& e) {
    return Response::failure(ErrorCode::clipboard_error, "Failed to get clipboard: " + e.message());
}

}  // namespace

}  // namespace glasshand_daemon::handlers::clipboard

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::ClipboardRequest request, DaemonContext ctx) {
    using namespace clipboard;
    const auto get_timeout = ctx.clipboard_get_timeout;
    if (auto* set = std::get_if<ClipboardRequest::Set>(&request.kind)) {
        // Setting the clipboard is input: it is queued in its turn, and the answer awaited after.
        sync::OneShotReceiver<rdp_session::ClipboardSetReply> reply_rx;
        {
            auto turn = co_await ctx.session->input();
            if (!turn.session) co_return not_connected();
            auto queued = co_await turn.session->queue_clipboard_set(set->text);
            if (!queued) co_return set_failed(queued.error());
            // The receiver is moved out of the block so it outlives the turn, which is released at
            // the closing brace.
            reply_rx = std::move(queued).value();
        }
        // An empty reply means no answer will come, and it is reported as a closed session.
        auto reply = co_await reply_rx.receive();
        if (!reply) co_return set_failed(rdp_session::RdpError::session_closed());
        if (reply->failure) co_return set_failed(rdp_session::RdpError::protocol_error(*reply->failure));
        co_return detail::ok();
    }
    // The read waits for the server holding nothing but its copy of the session's handle, and no
    // longer than the limit: a silent server delays only this answer.
    auto session = ctx.session->get();
    if (!session) co_return not_connected();
    auto queued = co_await session->queue_clipboard_get();
    if (!queued) co_return get_failed(queued.error());
    auto reply_rx = std::move(queued).value();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, get_timeout);
    // The `||` operator resumes on whichever finishes first and cancels the other; index 0 holds
    // the reply and index 1 the timer's result.
    auto outcome = co_await (reply_rx.receive() || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1)
        co_return Response::failure(
            ErrorCode::clipboard_error,
            "Failed to get clipboard: no answer from the remote clipboard within " +
                glasshand_util::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(get_timeout)));
    auto& reply = std::get<0>(outcome);
    if (!reply) co_return get_failed(rdp_session::RdpError::session_closed());
    if (reply->failure) co_return get_failed(rdp_session::RdpError::protocol_error(*reply->failure));
    // A reply without text is answered as an empty string, not as a failure.
    co_return Response::ok(ResponseData::Clipboard{reply->text.value_or(std::string())});
}

}  // namespace glasshand_daemon::handlers
