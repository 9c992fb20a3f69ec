// The live viewer: one TCP port on the loopbacks that answers plain HTTP requests with the viewer page
// (or a fixed 404) and turns WebSocket upgrades into viewer clients. Each client gets a status
// message and a first frame, then every frame and clipboard notice, and its browser messages become
// input and clipboard operations on the daemon's current session.
//
// Only the viewer's user gets in: the port is held on both loopbacks (so that no other local user
// answers for `localhost` in its place), every request must name the viewer's own host, a fresh
// LABEL.localhost at every start (so that nothing planted earlier on localhost:PORT, such as a
// service worker, applies to it), and carry its access token (both written to a private file of the
// session directory), and a browser may open a WebSocket only from the viewer's own page. The page
// in turn trusts a server only once it has sent the proof that the page holds, so a page left open
// after its viewer has stopped talks to nobody else who takes the port. Memory stays bounded: a
// frame is encoded once for all clients, each client keeps at most the newest frame that it has not
// been sent yet, its answers wait in a few slots, its input waiting for the session is a few
// thousand events at most (beyond that it is dropped), the number of clients is capped, and
// connections still before their request are dropped oldest first when their slots are taken.
//
// The parts, one per file: the listener (listener.hpp) accepts connections; an HTTP session
// (http_session.hpp) reads one request and answers it or hands a WebSocket session
// (websocket_session.hpp) over; the shared state (shared_state.hpp) holds what they all share; the
// frame tick (frame_tick.hpp) and the clipboard forwarder (clipboard_forwarder.hpp) feed the
// clients. This file starts them and gives the daemon its handle.
//
// Handlers work on a copy of the session's handle; browser input (and a clipboard set) is queued in
// its input turn, which is given back before anything is awaited beyond the queue. Encoding,
// sending and waiting for the remote clipboard hold no lock. Shared lists are copied under their
// lock and used outside it.
#include "clipboard_forwarder.hpp"
#include "frame_tick.hpp"
#include "listener.hpp"
#include "shared_state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <string>
#include <utility>

namespace glasshand_daemon {

namespace asio = boost::asio;
using glasshand_protocol::err;
using glasshand_protocol::Result;

namespace {

// The runtime underneath a (possibly strand) executor: the viewer makes its own strands on it.
asio::any_io_executor runtime_of(const asio::any_io_executor& ex) {
    if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    return ex;
}

// The daemon's handle of a running server: owns its parts and stops them when it goes.
class Handle final : public WsServerHandle {
public:
    Handle(std::shared_ptr<viewer::SharedState> state, std::shared_ptr<viewer::Listener> listener,
           std::shared_ptr<viewer::FrameTick> tick, std::shared_ptr<viewer::ClipboardForwarder> forwarder)
        : state_(std::move(state)),
          listener_(std::move(listener)),
          tick_(std::move(tick)),
          forwarder_(std::move(forwarder)) {}
    ~Handle() override { stop(); }

    bool has_clients() override { return state_->has_clients(); }

    asio::awaitable<void> broadcast_frame(std::uint16_t width, std::uint16_t height,
                                          std::vector<std::uint8_t> rgba) override {
        rdp_session::DesktopImage image{width, height, std::move(rgba)};
        state_->push_frame(image);
        co_return;
    }

    void broadcast_clipboard_changed() override { state_->announce_clipboard_change(); }

    void forward_clipboard_changes(sync::Receiver<sync::Notice> notices) override {
        forwarder_->forward(std::move(notices));
    }

    // The listening socket first, so that no new connection comes in while the rest ends.
    void stop() override {
        listener_->stop();
        forwarder_->stop();
        state_->stop();
    }

    std::uint64_t tick_rounds() const { return tick_ ? tick_->rounds() : 0; }
    const std::string& token() const { return state_->token(); }
    const std::string& label() const { return state_->label(); }

private:
    std::shared_ptr<viewer::SharedState> state_;
    std::shared_ptr<viewer::Listener> listener_;
    std::shared_ptr<viewer::FrameTick> tick_;  // none when the limits turn the tick off
    std::shared_ptr<viewer::ClipboardForwarder> forwarder_;
};

}  // namespace

std::uint64_t frame_tick_rounds(const WsServerHandle& handle) {
    const auto* ours = dynamic_cast<const Handle*>(&handle);
    return ours ? ours->tick_rounds() : 0;
}

std::string viewer_token(const WsServerHandle& handle) {
    const auto* ours = dynamic_cast<const Handle*>(&handle);
    return ours ? ours->token() : std::string();
}

std::string viewer_label(const WsServerHandle& handle) {
    const auto* ours = dynamic_cast<const Handle*>(&handle);
    return ours ? ours->label() : std::string();
}

Result<std::shared_ptr<WsServerHandle>> start_ws_server(const ViewerConfig& config,
                                                        std::shared_ptr<SessionSlot> session,
                                                        const ViewerLimits& limits) {
    if (!config.executor) return err(std::string("the viewer was given no executor to run on"));
    auto token = make_viewer_token();
    if (!token) return err(token.error());
    auto label = make_viewer_label();
    if (!label) return err(label.error());
    auto proof = make_viewer_proof();
    if (!proof) return err(proof.error());
    auto state = std::make_shared<viewer::SharedState>(runtime_of(config.executor), config, std::move(session), limits,
                                                       std::move(token).value(), std::move(label).value(),
                                                       std::move(proof).value());
    auto listener = std::make_shared<viewer::Listener>(state, config.access_file);
    if (auto listening = listener->listen(); !listening) return err(listening.error());
    listener->start();
    std::shared_ptr<viewer::FrameTick> tick;
    if (limits.frame_tick) {
        tick = std::make_shared<viewer::FrameTick>(state);
        tick->start();
    }
    auto forwarder = std::make_shared<viewer::ClipboardForwarder>(state);
    return std::shared_ptr<WsServerHandle>(
        std::make_shared<Handle>(std::move(state), std::move(listener), std::move(tick), std::move(forwarder)));
}

ViewerStarter default_viewer_starter() {
    return [](const ViewerConfig& config, std::shared_ptr<SessionSlot> session) {
        return start_ws_server(config, std::move(session), ViewerLimits{});
    };
}

}  // namespace glasshand_daemon
