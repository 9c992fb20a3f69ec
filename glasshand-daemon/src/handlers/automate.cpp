#include "common.hpp"

namespace glasshand_daemon::handlers::automate {

using glasshand_protocol::ErrorCode;

boost::asio::awaitable<Response> handle(glasshand_protocol::AutomateRequest, DaemonContext ctx) {
    {
        auto ref = co_await ctx.session->lock();
        if (!*ref) co_return Response::failure(ErrorCode::not_connected, "Not connected to RDP server");
    }
    auto state = co_await ctx.automation->lock();
    if (!state->enabled)
        co_return Response::failure(ErrorCode::automation_not_enabled,
                                    "Automation not enabled. Use --enable-win-automation when connecting");
    // This build has no automation channel client.
    co_return Response::failure(ErrorCode::automation_error, "Automation DVC IPC not initialized");
}

}  // namespace glasshand_daemon::handlers::automate
