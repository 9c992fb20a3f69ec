// What every part of one viewer server shares: its settings, the daemon's session slot, the access
// token, the host label and the page's proof, the running client sessions, the connections still
// before their request and the viewer places. Lists are copied under the lock and used outside it.
#pragma once

#include "message.hpp"

#include "glasshand_daemon/session_slot.hpp"
#include "glasshand_daemon/sync/queue.hpp"
#include "glasshand_daemon/viewer/ws_server_internal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace glasshand_daemon::viewer {

class HttpSession;
class WebSocketSession;

class SharedState : public std::enable_shared_from_this<SharedState> {
public:
    SharedState(boost::asio::any_io_executor runtime, const ViewerConfig& config, std::shared_ptr<SessionSlot> session,
                ViewerLimits limits, std::string token, std::string label, std::string proof);

    // The runtime underneath the daemon's executor: the viewer makes its own strands on it.
    const boost::asio::any_io_executor& runtime() const { return runtime_; }
    std::uint16_t port() const { return port_; }
    std::uint8_t quality() const { return quality_; }
    bool serve_viewer() const { return serve_viewer_; }
    std::uint32_t fps() const { return fps_; }
    const ViewerLimits& limits() const { return limits_; }
    SessionSlot& session() const { return *session_; }
    const std::string& token() const { return token_; }
    // This start's own host name is LABEL.localhost.
    const std::string& label() const { return label_; }
    // What the page expects as the first message's proof.
    const std::string& proof() const { return proof_; }
    bool stopped() const { return stopped_; }

    // Runs `task` detached on a strand of its own; its completion handler holds `owner` until the
    // task has ended.
    void spawn(boost::asio::awaitable<void> task, const char* what, std::shared_ptr<const void> owner);

    // The frame tick's wake-ups: one notice when a client session starts (a full queue means a wake
    // is already pending); the queue closes when the server stops. Taken once, by the tick.
    sync::Receiver<sync::Notice> take_tick_wake();
    void wake_tick();

    bool has_clients();
    // Registers a client whose session starts; the number of clients, or 0 once the server stopped.
    std::size_t add_client(std::uint64_t id, std::weak_ptr<WebSocketSession> client);
    std::size_t remove_client(std::uint64_t id);

    // One of the viewer places, held from the upgrade until the client session ends.
    class ViewerPlace {
    public:
        explicit ViewerPlace(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}
        ViewerPlace(ViewerPlace&&) noexcept = default;
        ViewerPlace& operator=(ViewerPlace&&) = delete;
        ~ViewerPlace() {
            if (state_) state_->viewers_.fetch_sub(1);
        }

    private:
        std::shared_ptr<SharedState> state_;
    };
    // A place, or nullopt when max_viewers hold one already.
    std::optional<ViewerPlace> take_viewer_place();

    // A connection joins the pending ones (still before its WebSocket or the end of its reply). When
    // every pending slot is taken, the oldest leaves to make room: it is handed back to be dropped.
    std::shared_ptr<HttpSession> add_pending(std::uint64_t id, std::weak_ptr<HttpSession> connection);
    // A connection leaves the pending ones (its WebSocket is open, or it has ended).
    void leave_pending(std::uint64_t id);

    // Encodes one desktop image and hands it to every client; nothing without clients. Changed or
    // not, the desktop is sent: a client that has just come may have no picture yet. Nothing of the
    // image or its encoding is kept.
    void push_frame(const rdp_session::DesktopImage& image);
    void announce_clipboard_change();

    // Ends every client session (each closes its WebSocket on the way out) and the tick's wake-ups;
    // later clients are turned away. Calling it again does nothing.
    void stop();

private:
    // Hands `message` to every client: the list is copied under the lock, the clients are handed the
    // message outside it.
    void deliver(const Message& message, bool frame);

    const boost::asio::any_io_executor runtime_;
    const std::uint16_t port_;
    const std::uint8_t quality_;
    const bool serve_viewer_;
    const std::uint32_t fps_;
    const ViewerLimits limits_;
    const std::shared_ptr<SessionSlot> session_;
    const std::string token_;
    const std::string label_;
    const std::string proof_;

    // Guards the lists and the tick's queue; never held across a wait, an encoding, a call into a
    // client or a spawn.
    std::mutex mutex_;
    sync::BoundedSender<sync::Notice> tick_wake_tx_;  // the tick ends when this goes
    sync::Receiver<sync::Notice> tick_wake_rx_;
    std::atomic<bool> stopped_{false};
    std::map<std::uint64_t, std::weak_ptr<WebSocketSession>> clients_;  // running client sessions
    std::map<std::uint64_t, std::weak_ptr<HttpSession>> pending_;       // in accept order
    std::atomic<std::size_t> viewers_{0};
};

}  // namespace glasshand_daemon::viewer
