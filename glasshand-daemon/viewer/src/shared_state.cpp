/*
 * Holds one viewer server's settings and the lists its sessions share. Client sessions and pending
 * connections sit in id-keyed maps of weak pointers under one mutex; deliver() and stop() copy
 * strong pointers out under it and call the sessions only after releasing it. A frame is encoded
 * once in push_frame() and the same message goes to every client. Viewer places are counted with
 * an atomic, and the frame tick is woken through a one-slot queue whose sender stop() drops.
 */
#include "shared_state.hpp"

#include "websocket_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
#include <vector>

namespace glasshand_daemon::viewer {

namespace asio = boost::asio;

SharedState::SharedState(asio::any_io_executor runtime, const ViewerConfig& config,
                         std::shared_ptr<SessionSlot> session, ViewerLimits limits, std::string token,
                         std::string label, std::string proof)
    : runtime_(std::move(runtime)),
      port_(config.port),
      quality_(config.quality),
      serve_viewer_(config.serve_viewer),
      fps_(config.fps),
      limits_(limits),
      session_(std::move(session)),
      token_(std::move(token)),
      label_(std::move(label)),
      proof_(std::move(proof)) {
    // A capacity of one lets any number of wake_tick() calls made before the tick runs collapse
    // into one wake-up.
    auto [wake_tx, wake_rx] = sync::make_bounded_queue<sync::Notice>(1);
    tick_wake_tx_ = std::move(wake_tx);
    tick_wake_rx_ = std::move(wake_rx);
}

// Each task gets a strand of its own on the runtime; an exception is logged under `what` and goes
// no further.
void SharedState::spawn(asio::awaitable<void> task, const char* what, std::shared_ptr<const void> owner) {
    asio::co_spawn(asio::make_strand(runtime_), std::move(task),
                   [owner = std::move(owner), what](std::exception_ptr failure) {
                       if (!failure) return;
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                           spdlog::error("Viewer {} failed: {}", what, e.what());
                       }
                   });
}

sync::Receiver<sync::Notice> SharedState::take_tick_wake() {
    std::lock_guard lk(mutex_);
    // The receiver is moved out of the state, so it goes to the first caller.
    return std::move(tick_wake_rx_);
}

void SharedState::wake_tick() {
    std::lock_guard lk(mutex_);
    (void)tick_wake_tx_.try_send({});
}

bool SharedState::has_clients() {
    std::lock_guard lk(mutex_);
    return !clients_.empty();
}

std::size_t SharedState::add_client(std::uint64_t id, std::weak_ptr<WebSocketSession> client) {
    std::lock_guard lk(mutex_);
    // stopped_ is set under the same lock, so a client is either refused here or is in the list
    // that stop() closes.
    if (stopped_) return 0;
    clients_.emplace(id, std::move(client));
    return clients_.size();
}

std::size_t SharedState::remove_client(std::uint64_t id) {
    std::lock_guard lk(mutex_);
    clients_.erase(id);
    return clients_.size();
}

std::optional<SharedState::ViewerPlace> SharedState::take_viewer_place() {
    // Adding first and undoing on failure keeps concurrent callers from all passing the limit:
    // with max_viewers 2 and counts 0 and 1 taken, a third caller reads 2 and gives its increment
    // back.
    if (viewers_.fetch_add(1) >= limits_.max_viewers) {
        viewers_.fetch_sub(1);
        return std::nullopt;
    }
    return ViewerPlace(shared_from_this());
}

std::shared_ptr<HttpSession> SharedState::add_pending(std::uint64_t id, std::weak_ptr<HttpSession> connection) {
    std::shared_ptr<HttpSession> evicted;
    std::lock_guard lk(mutex_);
    // Ids rise in accept order and the map is ordered by id, so begin() is the oldest pending
    // connection; lock() yields null when it is already gone.
    if (pending_.size() >= limits_.max_pending) {
        evicted = pending_.begin()->second.lock();
        pending_.erase(pending_.begin());
    }
    pending_.emplace(id, std::move(connection));
    return evicted;
}

void SharedState::leave_pending(std::uint64_t id) {
    std::lock_guard lk(mutex_);
    pending_.erase(id);
}

void SharedState::deliver(const Message& message, bool frame) {
    std::vector<std::shared_ptr<WebSocketSession>> clients;
    {
        std::lock_guard lk(mutex_);
        for (auto& [id, weak] : clients_)
            if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
    for (auto& client : clients) {
        if (frame)
            client->post_frame(message);
        else
            client->post_notice(message);
    }
}

void SharedState::push_frame(const rdp_session::DesktopImage& image) {
    // Checked first so nothing is encoded without an audience; a client that leaves meanwhile
    // simply receives nothing.
    if (!has_clients()) return;
    auto jpeg = encode_frame_jpeg(image.width, image.height, image.data, quality_);
    // A failed encoding drops this frame only.
    if (!jpeg) {
        spdlog::error("Failed to encode JPEG: {}", jpeg.error());
        return;
    }
    deliver(make_message(frame_message(jpeg.value(), image.width, image.height)), true);
}

void SharedState::announce_clipboard_change() {
    if (!has_clients()) return;
    spdlog::debug("Broadcasting clipboard_changed to clients");
    deliver(make_message(R"({"type":"clipboard_changed"})"), false);
}

void SharedState::stop() {
    std::vector<std::shared_ptr<WebSocketSession>> clients;
    {
        std::lock_guard lk(mutex_);
        if (stopped_) return;
        stopped_ = true;
        // Dropping the sender closes the queue, which ends the frame tick.
        tick_wake_tx_.reset();
        for (auto& [id, weak] : clients_)
            if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
    // close() is called outside the lock, as the mutex's rule requires.
    for (auto& client : clients) client->close();
}

}  // namespace glasshand_daemon::viewer
