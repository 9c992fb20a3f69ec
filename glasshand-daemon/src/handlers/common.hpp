// Helpers shared by the request handlers.
#pragma once

#include "glasshand_daemon/handlers.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace glasshand_daemon::handlers::detail {

using glasshand_protocol::ErrorCode;
using rdp_session::InputEvent;
using rdp_session::MouseEvent;

inline Response ok() { return Response::ok(); }

inline Response internal_error(const rdp_session::RdpError& e) {
    return Response::failure(ErrorCode::internal_error, e.message());
}

// Takes the turn to send input, sends one batch and gives the turn back. std::nullopt on success,
// otherwise the answer to give (not connected, Unicode events for a server that drops them, or the
// failed send).
boost::asio::awaitable<std::optional<Response>> send_batch(SessionSlot& slot, std::vector<InputEvent> batch);

}  // namespace glasshand_daemon::handlers::detail
