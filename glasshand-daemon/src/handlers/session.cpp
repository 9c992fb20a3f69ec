#include "common.hpp"

#include <unistd.h>

namespace glasshand_daemon::handlers {

using glasshand_protocol::ResponseData;

boost::asio::awaitable<Response> handle(glasshand_protocol::Request::SessionInfo, DaemonContext ctx) {
    glasshand_protocol::SessionInfo info;
    info.name = ctx.session_name;
    // A copy of the session's handle: a connect or a request waiting for the server meanwhile
    // does not hold this answer up.
    if (auto session = ctx.session->get()) {
        info.state = glasshand_protocol::ConnectionState::connected;
        info.host = session->host();
        info.width = session->width();
        info.height = session->height();
    }
    info.pid = static_cast<std::uint32_t>(::getpid());
    info.uptime_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.start_time).count());
    co_return Response::ok(std::move(info));
}

boost::asio::awaitable<Response> handle(glasshand_protocol::Request::Ping, DaemonContext) {
    co_return Response::ok(ResponseData::Pong{});
}

// The connection task raises the shutdown broadcast after this answer is written.
boost::asio::awaitable<Response> handle(glasshand_protocol::Request::Shutdown, DaemonContext) {
    co_return Response::ok();
}

}  // namespace glasshand_daemon::handlers
