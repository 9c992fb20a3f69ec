/*
 * Serves an automate request by forwarding it to the agent over its DVC channel and converting the
 * agent's answer into a response. A connected session is checked first. The automation state is
 * then locked only to check that automation is enabled and its channel exists and is ready, and to
 * copy the channel. The request is sent after the lock is released, so other users of the
 * automation state do not wait behind the agent. Errors for Run and Fill are logged by length at
 * error level, in full only at debug.
 */
#include "common.hpp"

#include "glasshand_daemon/automation/convert.hpp"

#include <spdlog/spdlog.h>

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::AutomateRequest request, DaemonContext ctx) {
    using glasshand_protocol::ErrorCode;
    // Only a copy of the session pointer is taken, without holding any lock past the copy.
    if (!ctx.session->get()) co_return Response::failure(ErrorCode::not_connected, "Not connected to RDP server");
    std::optional<automation::DvcIpc> ipc;
    {
        auto state = co_await ctx.automation->lock();
        if (!state->enabled)
            co_return Response::failure(ErrorCode::automation_not_enabled,
                                        "Automation not enabled. Use --enable-win-automation when connecting");
        if (!state->dvc_ipc)
            co_return Response::failure(ErrorCode::automation_error, "Automation DVC IPC not initialized");
        if (!state->dvc_ipc->is_ready())
            co_return Response::failure(
                ErrorCode::automation_error,
                "Automation agent not ready. Agent may still be starting or failed to launch via DVC");
        // The copy lets the send below run after the closing brace releases the lock on the state.
        ipc = state->dvc_ipc;  // a copy shares the channel state and the failure count
    }
    auto data = co_await ipc->send_request(request);
    if (!data) {
        // A failing run or fill may echo its command or text: those are shown only by length.
        const bool private_text = std::holds_alternative<glasshand_protocol::AutomateRequest::Run>(request.kind) ||
                                  std::holds_alternative<glasshand_protocol::AutomateRequest::Fill>(request.kind);
        if (private_text) {
            spdlog::error("Automation request failed: {} bytes of error text", data.error().size());
            spdlog::debug("Automation request failed: {}", data.error());
        } else {
            spdlog::error("Automation request failed: {}", data.error());
        }
        // The client still gets the full error text; only the logs hide it.
        co_return Response::failure(ErrorCode::automation_error, data.error());
    }
    // The original request is passed along so the answer can be converted for its kind.
    co_return automation::convert_response(request, data.value());
}

}  // namespace glasshand_daemon::handlers
