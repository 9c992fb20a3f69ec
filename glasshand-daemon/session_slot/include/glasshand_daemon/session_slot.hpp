// The session slot: the shared handle of the current RDP session, empty until a connect succeeds.
//
// Only connect and disconnect (the daemon's shutdown goes through disconnect) put a handle in or
// take it out. Every other user takes a copy of the handle with `get`, under a lock held for the
// copy alone, and works on that copy without holding anything: no request waits behind another
// request's wait for the server or the agent. A copy that outlives its place in the slot stays
// safe to use: once its session has been told to shut down, its commands fail with "Session
// closed" and its readers answer from the last state.
//
// Input has an order of its own: whatever sends input (mouse, keyboard, scroll, clipboard set, the
// viewer's browser input) queues it while holding its turn from `input`, and the agent's start-up
// holds one turn through its whole launch, so that no other input lands inside the Run command it
// types.
#pragma once

#include "glasshand_daemon/rdp_session.hpp"
#include "glasshand_daemon/sync/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace glasshand_daemon {

class SessionSlot {
public:
    // The turn of one sender of input: other senders wait until it is destroyed.
    struct InputTurn {
        sync::AsyncMutex::Guard guard;
        // The session when the turn began (null: none).
        std::shared_ptr<const rdp_session::RdpSession> session;
    };

    SessionSlot() = default;
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;

    // The current session (null: none). Never waits for anything but the copy.
    std::shared_ptr<const rdp_session::RdpSession> get() const {
        std::lock_guard lk(mutex_);
        return session_;
    }

    // Puts `session` in (null empties the slot) and hands back the one it replaces, which the
    // caller must disconnect: a session dropped without that counts as a lost connection.
    std::shared_ptr<rdp_session::RdpSession> exchange(std::shared_ptr<rdp_session::RdpSession> session) {
        std::lock_guard lk(mutex_);
        return std::exchange(session_, std::move(session));
    }

    // Waits for the turn to send input (granted in request order), then takes the current session.
    boost::asio::awaitable<InputTurn> input() {
        auto guard = co_await input_.lock();
        co_return InputTurn{std::move(guard), get()};
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<rdp_session::RdpSession> session_;
    sync::AsyncMutex input_;
};

}  // namespace glasshand_daemon
