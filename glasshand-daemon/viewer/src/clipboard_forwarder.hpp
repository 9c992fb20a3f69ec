// Announces the session's remote-copy notices to every viewer. A connect hands over the notices of
// its new session, which replace the earlier ones; runs on a strand of its own and ends when the
// server stops.
#pragma once

#include "shared_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace glasshand_daemon::viewer {

class ClipboardForwarder : public std::enable_shared_from_this<ClipboardForwarder> {
public:
    explicit ClipboardForwarder(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

    // Forwards every notice on `notices` as a clipboard_changed broadcast; an earlier forwarder ends.
    void forward(sync::Receiver<sync::Notice> notices);
    // Ends the forwarding; later queues are dropped. Calling it again does nothing.
    void stop();

private:
    boost::asio::awaitable<void> run(sync::Receiver<sync::Notice> notices, sync::Receiver<sync::Notice> stop);

    const std::shared_ptr<SharedState> state_;
    std::mutex mutex_;
    bool stopped_ = false;
    sync::BoundedSender<sync::Notice> stop_tx_;  // the running forwarder ends when this goes
};

}  // namespace glasshand_daemon::viewer
