/*
 * Turns mouse requests into RDP pointer events. Each request is first mapped to a Plan: a batch
 * sent at once and, for click and drag, a pause followed by a second batch. Button requests
 * without a position use the pointer position last stored in ctx.last_pointer, packed with x in
 * the high 16 bits and y in the low 16. Batches go through send_batch, which takes and returns the
 * input turn around each one; a move takes the turn itself. The end position is stored only after
 * every batch has been sent.
 */
#include "common.hpp"

#include "glasshand_daemon/sync/sync.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <variant>

namespace glasshand_daemon::handlers::mouse {

using namespace rdp_session;
using detail::send_batch;
using glasshand_protocol::MouseButton;
using glasshand_protocol::MouseRequest;

namespace {

// Builds one pointer event at (x, y) with the given flags; the second field is always 0 here.
MouseEvent at(std::uint16_t flags, std::uint16_t x, std::uint16_t y) { return MouseEvent{flags, 0, x, y}; }

std::uint16_t button_flag(MouseButton b) {
    switch (b) {
        case MouseButton::left: return PTRFLAGS_BUTTON1;
        case MouseButton::right: return PTRFLAGS_BUTTON2;
        case MouseButton::middle: return PTRFLAGS_BUTTON3;
    }
    // Reached only for a value outside the three enumerators, which is then treated as the left
    // button.
    return PTRFLAGS_BUTTON1;
}

// Example: pack(300, 200) gives 0x012C00C8; the handler undoes this by shifting right by 16 and
// masking with 0xFFFF.
std::uint32_t pack(std::uint16_t x, std::uint16_t y) { return (std::uint32_t{x} << 16) | y; }

// One batch, then (for click and drag) a pause without the lock and a second batch.
struct Plan {
    std::vector<InputEvent> first;
    // Waited only when second has events.
    std::chrono::milliseconds pause{0};
    std::vector<InputEvent> second;
    std::uint16_t end_x = 0, end_y = 0;  // where the pointer is afterwards
};

}  // namespace

}  // namespace glasshand_daemon::handlers::mouse

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::MouseRequest request, DaemonContext ctx) {
    using namespace mouse;
    auto& slot = ctx.session;
    auto& last_pointer = ctx.last_pointer;
    constexpr auto L = PTRFLAGS_BUTTON1, R = PTRFLAGS_BUTTON2, M = PTRFLAGS_BUTTON3, D = PTRFLAGS_DOWN;
    // Without a shared store the last position reads as (0, 0).
    const std::uint32_t last = last_pointer ? last_pointer->load() : 0;
    const auto last_x = static_cast<std::uint16_t>(last >> 16), last_y = static_cast<std::uint16_t>(last & 0xFFFF);

    Plan plan = std::visit(
        [&](const auto& a) -> Plan {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, MouseRequest::Move>) {
                // (logged once the session is known to be there, below)
                return {{at(PTRFLAGS_MOVE, a.x, a.y)}, {}, {}, a.x, a.y};
            } else if constexpr (std::is_same_v<A, MouseRequest::Click>) {
                spdlog::debug("Mouse click at ({}, {})", a.x, a.y);
                // Press and release go in separate batches 20 ms apart, and the turn is free
                // during that gap.
                return {{at(D | L, a.x, a.y)}, std::chrono::milliseconds(20), {at(L, a.x, a.y)}, a.x, a.y};
            } else if constexpr (std::is_same_v<A, MouseRequest::RightClick>) {
                // Down and up go in one batch with no pause; the middle click below works the same
                // way.
                return {{at(D | R, a.x, a.y), at(R, a.x, a.y)}, {}, {}, a.x, a.y};
            } else if constexpr (std::is_same_v<A, MouseRequest::MiddleClick>) {
                return {{at(D | M, a.x, a.y), at(M, a.x, a.y)}, {}, {}, a.x, a.y};
            } else if constexpr (std::is_same_v<A, MouseRequest::DoubleClick>) {
                // Both down/up pairs go in one batch, back to back.
                return {{at(D | L, a.x, a.y), at(L, a.x, a.y), at(D | L, a.x, a.y), at(L, a.x, a.y)}, {}, {}, a.x, a.y};
            } else if constexpr (std::is_same_v<A, MouseRequest::Drag>) {
                // Drag: move to the start and press, wait 50 ms, then move to the end and release
                // there, which leaves the pointer at the end point.
                return {{at(PTRFLAGS_MOVE, a.from_x, a.from_y), at(D | L, a.from_x, a.from_y)},
                        std::chrono::milliseconds(50),
                        {at(PTRFLAGS_MOVE, a.to_x, a.to_y), at(L, a.to_x, a.to_y)},
                        a.to_x,
                        a.to_y};
            } else if constexpr (std::is_same_v<A, MouseRequest::ButtonDown>) {
                // The request has no position: press where the daemon last put the pointer.
                return {{at(static_cast<std::uint16_t>(D | button_flag(a.button)), last_x, last_y)},
                        {},
                        {},
                        last_x,
                        last_y};
            } else {
                // ButtonUp: releases the button at the last stored position, without the down
                // flag.
                return {{at(button_flag(a.button), last_x, last_y)}, {}, {}, last_x, last_y};
            }
        },
        request.kind);

    if (const auto* move = std::get_if<MouseRequest::Move>(&request.kind)) {
        // A move is logged only when there is a session to move the pointer of.
        auto turn = co_await slot->input();
        if (!turn.session) co_return not_connected();
        spdlog::debug("Mouse move to ({}, {})", move->x, move->y);
        auto r = co_await turn.session->send_input(std::move(plan.first));
        if (!r) co_return detail::internal_error(r.error());
    } else if (auto failed = co_await send_batch(*slot, std::move(plan.first))) {
        co_return std::move(*failed);
    }
    // The pause and the second batch run only for click and drag.
    if (!plan.second.empty()) {
        co_await sync::sleep_for(plan.pause);
        if (auto failed = co_await send_batch(*slot, std::move(plan.second))) co_return std::move(*failed);
    }
    // A failed batch returns earlier, which leaves the previous position stored.
    if (last_pointer) last_pointer->store(pack(plan.end_x, plan.end_y));
    co_return detail::ok();
}

}  // namespace glasshand_daemon::handlers
