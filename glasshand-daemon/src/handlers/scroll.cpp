/*
 * Turns a scroll request into repeated wheel events and sends them over the RDP session. The
 * handler waits for its input turn on the session, picks the pointer position (the request's, or
 * the centre of the screen), and builds one event per notch with the vertical or the horizontal
 * builder. Both builders share the repeat helper, which caps the count at kMaxScrollAmount.
 */
#include "common.hpp"

#include <algorithm>

namespace glasshand_daemon::handlers::scroll {

using namespace rdp_session;
using glasshand_protocol::ScrollDirection;

namespace {

// Builds `amount` copies of one event, never more than kMaxScrollAmount; an amount of zero gives
// an empty list and sends nothing.
std::vector<InputEvent> repeat(MouseEvent e, std::uint32_t amount) {
    return std::vector<InputEvent>(std::min(amount, kMaxScrollAmount), InputEvent{e});
}

}  // namespace

std::vector<InputEvent> create_vertical_scroll_events(std::uint16_t x, std::uint16_t y, ScrollDirection direction,
                                                      std::uint32_t amount) {
    const bool down = direction == ScrollDirection::down;
    const auto flags = static_cast<std::uint16_t>(PTRFLAGS_WHEEL | (down ? PTRFLAGS_WHEEL_NEGATIVE : 0));
    // Each event is one notch of 120 units, negative and flagged negative for down. For example,
    // down with amount 3 gives three events with flags WHEEL|WHEEL_NEGATIVE and delta -120.
    return repeat(MouseEvent{flags, static_cast<std::int16_t>(down ? -120 : 120), x, y}, amount);
}

std::vector<InputEvent> create_horizontal_scroll_events(std::uint16_t x, std::uint16_t y, ScrollDirection direction,
                                                        std::uint32_t amount) {
    const bool left = direction == ScrollDirection::left;
    const auto flags = static_cast<std::uint16_t>(PTRFLAGS_HWHEEL | (left ? PTRFLAGS_WHEEL_NEGATIVE : 0));
    return repeat(MouseEvent{flags, static_cast<std::int16_t>(left ? -120 : 120), x, y}, amount);
}

}  // namespace glasshand_daemon::handlers::scroll

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::ScrollRequest request, DaemonContext ctx) {
    using namespace scroll;
    auto turn = co_await ctx.session->input();
    if (!turn.session) co_return not_connected();
    const RdpSession& session = *turn.session;
    // Without coordinates the wheel acts at the centre: a 1920x1080 session gives (960, 540).
    const std::uint16_t x = request.x ? *request.x : static_cast<std::uint16_t>(session.width() / 2);
    const std::uint16_t y = request.y ? *request.y : static_cast<std::uint16_t>(session.height() / 2);
    // Any direction other than up or down goes to the horizontal builder, which treats everything
    // but left as right.
    const bool vertical = request.direction == ScrollDirection::up || request.direction == ScrollDirection::down;
    auto events = vertical ? create_vertical_scroll_events(x, y, request.direction, request.amount)
                           : create_horizontal_scroll_events(x, y, request.direction, request.amount);
    auto r = co_await session.send_input(std::move(events));
    if (!r) co_return detail::internal_error(r.error());
    co_return detail::ok();
}

}  // namespace glasshand_daemon::handlers
