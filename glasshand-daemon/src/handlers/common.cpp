#include "common.hpp"

#include <algorithm>
#include <string>
#include <variant>

namespace glasshand_daemon::handlers {

Response not_connected() {
    return Response::failure(glasshand_protocol::ErrorCode::not_connected, "Not connected to an RDP server");
}

namespace detail {

boost::asio::awaitable<std::optional<Response>> send_batch(SessionSlot& slot, std::vector<InputEvent> batch) {
    auto turn = co_await slot.input();
    if (!turn.session) co_return not_connected();
    // A server that did not announce Unicode input drops these events: sending them would answer
    // OK for text that never arrives.
    const bool unicode = std::any_of(batch.begin(), batch.end(), [](const InputEvent& e) {
        return std::holds_alternative<rdp_session::UnicodeEvent>(e);
    });
    if (unicode && !turn.session->unicode_input())
        co_return Response::failure(ErrorCode::invalid_request, std::string(rdp_session::kNoUnicodeInput));
    auto r = co_await turn.session->send_input(std::move(batch));
    if (!r) co_return internal_error(r.error());
    co_return std::nullopt;
}

}  // namespace detail
}  // namespace glasshand_daemon::handlers
