// The daemon's view of the live viewer: the handle of a running viewer server, the frame rate, and
// the start of a viewer server. The daemon only starts, feeds and stops it; the viewer's frame tick
// and its forwarding of clipboard notices run on the viewer's own tasks.
#pragma once

#include "glasshand_daemon/session_slot.hpp"
#include "glasshand_daemon/sync/queue.hpp"

#include <glasshand_protocol/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace glasshand_daemon {

// Handle of one running viewer server (at most one per daemon).
class WsServerHandle {
public:
    virtual ~WsServerHandle() = default;
    // True while at least one viewer client session runs.
    virtual bool has_clients() = 0;
    // Encodes and queues one frame (RGBA bytes) for every viewer.
    virtual boost::asio::awaitable<void> broadcast_frame(std::uint16_t width, std::uint16_t height,
                                                         std::vector<std::uint8_t> rgba) = 0;
    // Queues one clipboard-changed notice for every viewer.
    virtual void broadcast_clipboard_changed() = 0;
    // From now on every notice on `notices` (the remote clipboard changed) is announced to every
    // viewer, until the queue closes or the server stops; replaces an earlier queue.
    virtual void forward_clipboard_changes(sync::Receiver<sync::Notice> notices) = 0;
    // Stops the server: the listening socket, the viewer clients, the frame tick and the clipboard
    // forwarding. Never waits for a frame being encoded; calling it again does nothing.
    virtual void stop() = 0;
};

// What a connect request asks of the viewer.
struct ViewerConfig {
    std::uint16_t port = 0;
    // The frame tick's rate: the daemon's GLASSHAND_STREAM_FPS (a connect request's own rate is not
    // used). Frames go out every frame_tick_period_ms(fps) while a viewer client is connected.
    std::uint32_t fps = 10;
    std::uint8_t quality = 80;
    bool serve_viewer = false;
    // Where the viewer's tasks run: the daemon's runtime (a strand on it is fine: the viewer takes
    // the runtime underneath and makes its own strands).
    boost::asio::any_io_executor executor;
    // Where the viewer's port and access token are written while it runs (the session directory's
    // viewer-token file); none when empty.
    std::filesystem::path access_file;
};

// Starts a viewer server; the error text is logged by the connect handler.
using ViewerStarter = std::function<glasshand_protocol::Result<std::shared_ptr<WsServerHandle>>(
    const ViewerConfig&, std::shared_ptr<SessionSlot>)>;

// The viewer server of this folder (tests of the daemon put in a stand-in).
ViewerStarter default_viewer_starter();

// The viewer's frame rate from GLASSHAND_STREAM_FPS: an optional "+" and decimal digits fitting 32
// bits; 10 when unset, empty or not such a number.
std::uint32_t get_stream_fps();

// The frame-tick period in milliseconds: 1000 / max(fps, 1); rates above 1000 count as 1000.
std::uint32_t frame_tick_period_ms(std::uint32_t fps);

}  // namespace glasshand_daemon
