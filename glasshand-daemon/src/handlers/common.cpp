#include "common.hpp"

namespace glasshand_daemon::handlers {

Response not_connected() {
    return Response::failure(glasshand_protocol::ErrorCode::not_connected, "Not connected to an RDP server");
}

namespace detail {

boost::asio::awaitable<std::optional<Response>> send_batch(SessionSlot& slot, std::vector<InputEvent> batch) {
    auto turn = co_await slot.input();
    if (!turn.session) co_return not_connected();
    auto r = co_await turn.session->send_input(std::move(batch));
    if (!r) co_return internal_error(r.error());
    co_return std::nullopt;
}

}  // namespace detail
}  // namespace glasshand_daemon::handlers
