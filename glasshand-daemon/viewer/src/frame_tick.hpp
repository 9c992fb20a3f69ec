// The frame tick: copies the session's desktop and pushes it to the viewers at the configured rate
// while at least one client is connected, and sleeps, with no timer, while none is. Runs on a strand
// of its own and ends when the server stops.
#pragma once

#include "shared_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace glasshand_daemon::viewer {

class FrameTick : public std::enable_shared_from_this<FrameTick> {
public:
    explicit FrameTick(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

    void start();
    // How many rounds the tick has gone through (each wake-up, whether it sent a frame or not).
    std::uint64_t rounds() const { return rounds_; }

private:
    boost::asio::awaitable<void> run(sync::Receiver<sync::Notice> wake);

    const std::shared_ptr<SharedState> state_;
    std::atomic<std::uint64_t> rounds_{0};
};

}  // namespace glasshand_daemon::viewer
