// The live viewer: one TCP port on 127.0.0.1 that answers plain HTTP requests with the viewer page
// (or a fixed 404) and turns WebSocket upgrades into viewer clients. Each client gets a status
// message and a first frame, then every broadcast message (frames, clipboard notices), and its
// browser messages become input and clipboard operations on the daemon's current session.
//
// The server feeds the broadcast itself: its frame tick copies the session's desktop and pushes a
// frame at the configured rate while at least one client is connected (and sleeps, with no timer,
// while none is), and its clipboard forwarder announces the session's remote-copy notices. Both
// run on strands of their own and end when the server stops.
//
// A client is one reader coroutine and one writer coroutine on the connection's strand (Beast allows
// one read and one write outstanding at a time); the writer takes the broadcast queue and the
// client's own outbox. It works on a copy of the session's handle; browser input (and a clipboard
// set) is queued in its input turn, which is given back before anything is awaited beyond the queue.
#include "ws_input.hpp"
#include "ws_server_internal.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <spdlog/spdlog.h>

#include <glasshand_util/text.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace glasshand_daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using glasshand_protocol::err;
using glasshand_protocol::Result;
using namespace asio::experimental::awaitable_operators;

namespace {

// One complete JSON text of a daemon-to-browser message, shared by every receiver.
using Message = std::shared_ptr<const std::string>;
using WsStream = websocket::stream<beast::tcp_stream>;
using ClientSet = sync::Locked<std::set<std::uint64_t>>;

constexpr std::size_t kBroadcastCapacity = 16;
constexpr std::size_t kPeekBytes = 2048;
constexpr std::size_t kDiscardBytes = 4096;
constexpr std::size_t kMaxRequestHeader = 8 * 1024;

Message make_message(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The runtime underneath a (possibly strand) executor: the viewer makes its own strands on it.
asio::any_io_executor runtime_of(const asio::any_io_executor& ex) {
    if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    return ex;
}

// ---- the server ---------------------------------------------------------------------------------

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor runtime, const ViewerConfig& config, std::shared_ptr<SessionSlot> session,
           ViewerLimits limits)
        : runtime_(std::move(runtime)),
          port_(config.port),
          quality_(config.quality),
          serve_viewer_(config.serve_viewer),
          fps_(config.fps),
          limits_(limits),
          session_(std::move(session)),
          acceptor_(runtime_),
          retry_timer_(runtime_),
          tx_(sync::make_broadcast<Message>(kBroadcastCapacity)) {}

    Result<void> listen() {
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
        boost::system::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        // Lets a stopped viewer's port be taken again while old connections linger in TIME_WAIT; a
        // port that another socket listens on still fails to bind.
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            acceptor_.close();
            return err("cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + ec.message());
        }
        spdlog::info("WebSocket server listening on ws://127.0.0.1:{}", port_);
        return glasshand_protocol::ok();
    }

    void start() {
        std::lock_guard lk(mutex_);
        accept_locked();
        if (!limits_.frame_tick) return;
        auto [wake_tx, wake_rx] = sync::make_bounded_queue<sync::Notice>(1);
        tick_wake_tx_ = std::move(wake_tx);
        spawn_task(frame_tick(std::move(wake_rx)), "frame tick");
    }

    // Closes the listening socket before it returns and closes the broadcast queue, which ends
    // every client session (each closes its WebSocket on the way out). The frame tick and the
    // clipboard forwarder see their queues close and end; a frame being encoded is not waited for.
    void stop() {
        std::lock_guard lk(mutex_);
        if (stopped_) return;
        stopped_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        retry_timer_.cancel();
        tx_.reset();
        tick_wake_tx_.reset();
        clipboard_stop_tx_.reset();
    }

    // A viewer client session started: the tick wakes if it was sleeping (a full queue means a
    // wake is already pending).
    void wake_tick() {
        std::lock_guard lk(mutex_);
        (void)tick_wake_tx_.try_send({});
    }

    // Forwards every notice on `notices` as a clipboard_changed broadcast; an earlier forwarder ends.
    void forward_clipboard_changes(sync::Receiver<sync::Notice> notices) {
        std::lock_guard lk(mutex_);
        if (stopped_) return;  // `notices` goes: the session's later notices are dropped
        auto [stop_tx, stop_rx] = sync::make_bounded_queue<sync::Notice>(1);
        clipboard_stop_tx_ = std::move(stop_tx);
        spawn_task(forward_clipboard(std::move(notices), std::move(stop_rx)), "clipboard forwarding");
    }

    // Encodes one desktop image and queues it for every client; nothing without clients, and an
    // unchanged desktop is not encoded again (every viewer already has it).
    void push_frame(std::uint16_t width, std::uint16_t height, std::vector<std::uint8_t> rgba) {
        if (!has_clients()) return;
        std::lock_guard lk(frame_mutex_);
        if (last_frame_ && width == last_width_ && height == last_height_ && rgba == last_rgba_) return;
        auto jpeg = encode_frame_jpeg(width, height, rgba, quality_);
        if (!jpeg) {
            spdlog::error("Failed to encode JPEG: {}", jpeg.error());
            return;
        }
        broadcast(make_message(frame_message(jpeg.value(), width, height)));
        last_frame_ = true;
        last_width_ = width;
        last_height_ = height;
        last_rgba_ = std::move(rgba);
    }

    void announce_clipboard_change() {
        if (!has_clients()) return;
        spdlog::debug("Broadcasting clipboard_changed to clients");
        broadcast(make_message(R"({"type":"clipboard_changed"})"));
    }

    std::uint64_t tick_rounds() const { return tick_rounds_; }

    bool has_clients() {
        std::lock_guard lk(clients_->mutex);
        return !clients_->value.empty();
    }

    std::size_t client_count() {
        std::lock_guard lk(clients_->mutex);
        return clients_->value.size();
    }

    void broadcast(Message message) {
        std::lock_guard lk(mutex_);
        tx_.send(std::move(message));  // no receiver: nothing is kept, nothing to report
    }

    sync::BroadcastReceiver<Message> subscribe() {
        std::lock_guard lk(mutex_);
        return tx_.subscribe();  // after stop: a receiver that reports "closed" at once
    }

private:
    friend class Connection;

    // Called with mutex_ held: every use of the acceptor is, so stop() may come from any thread.
    void accept_locked() {
        if (stopped_) return;
        acceptor_.async_accept(asio::make_strand(runtime_),
                               [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                                   self->on_accept(ec, std::move(socket));
                               });
    }

    void on_accept(boost::system::error_code ec, tcp::socket socket);

    // Runs `task` (a coroutine of this server) detached on a strand of its own; its completion
    // handler holds the server until the task has ended.
    void spawn_task(asio::awaitable<void> task, const char* what) {
        asio::co_spawn(asio::make_strand(runtime_), std::move(task),
                       [self = shared_from_this(), what](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                spdlog::error("Viewer {} failed: {}", what, e.what());
            }
        });
    }

    asio::awaitable<void> frame_tick(sync::Receiver<sync::Notice> wake);
    asio::awaitable<void> forward_clipboard(sync::Receiver<sync::Notice> notices, sync::Receiver<sync::Notice> stop);

    asio::any_io_executor runtime_;
    const std::uint16_t port_;
    const std::uint8_t quality_;
    const bool serve_viewer_;
    const std::uint32_t fps_;
    const ViewerLimits limits_;
    const std::shared_ptr<SessionSlot> session_;

    // Guards acceptor_, retry_timer_, tx_, tick_wake_tx_, clipboard_stop_tx_ and the setting of
    // stopped_; never held across a wait or an encoding.
    std::mutex mutex_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    sync::BroadcastSender<Message> tx_;
    sync::BoundedSender<sync::Notice> tick_wake_tx_;       // the tick ends when this goes
    sync::BoundedSender<sync::Notice> clipboard_stop_tx_;  // the forwarder ends when this goes
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> tick_rounds_{0};

    // The last frame pushed (one push at a time).
    std::mutex frame_mutex_;
    bool last_frame_ = false;
    std::uint16_t last_width_ = 0, last_height_ = 0;
    std::vector<std::uint8_t> last_rgba_;

    std::atomic<std::uint64_t> client_counter_{0};
    std::shared_ptr<ClientSet> clients_ = std::make_shared<ClientSet>();
    std::atomic<std::size_t> pending_{0};
};

// Counts a connection as pending (before its handshake or reply) for as long as it lives.
class PendingSlot {
public:
    explicit PendingSlot(std::atomic<std::size_t>& counter) : counter_(&counter) {}
    PendingSlot(const PendingSlot&) = delete;
    PendingSlot& operator=(const PendingSlot&) = delete;
    ~PendingSlot() { release(); }
    void release() {
        if (auto* c = std::exchange(counter_, nullptr)) c->fetch_sub(1);
    }

private:
    std::atomic<std::size_t>* counter_;
};

// ---- one accepted connection ----------------------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server> server, tcp::socket socket, std::uint64_t id, std::shared_ptr<PendingSlot> pending)
        : server_(std::move(server)),
          ws_(std::move(socket)),
          watchdog_(ws_.get_executor()),
          id_(id),
          pending_(std::move(pending)) {}

    asio::awaitable<void> run();
    asio::any_io_executor executor() { return ws_.get_executor(); }

private:
    tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

    // Closes the socket when `limit` passes before disarm(): every operation then fails.
    void arm(std::chrono::milliseconds limit) {
        watchdog_.expires_after(limit);
        watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                boost::system::error_code ignored;
                self->socket().close(ignored);
            }
        });
    }
    void disarm() { watchdog_.cancel(); }

    asio::awaitable<boost::system::error_code> serve_http();
    asio::awaitable<boost::system::error_code> write_and_close(std::string_view reply);
    asio::awaitable<void> serve_websocket();
    asio::awaitable<void> client_session();
    asio::awaitable<void> reader(sync::UnboundedSender<Message> outbox);
    asio::awaitable<void> writer(sync::BroadcastReceiver<Message>& broadcast, sync::Receiver<Message>& outbox);
    asio::awaitable<void> handle_client_message(const std::string& text, sync::UnboundedSender<Message>& outbox);
    asio::awaitable<void> send_input(std::vector<rdp_session::InputEvent> events);
    asio::awaitable<void> clipboard_get(sync::UnboundedSender<Message>& outbox);
    asio::awaitable<void> clipboard_set(std::string text);
    asio::awaitable<boost::system::error_code> write_text(const std::string& text);

    std::shared_ptr<Server> server_;
    WsStream ws_;
    asio::steady_timer watchdog_;
    const std::uint64_t id_;
    std::shared_ptr<PendingSlot> pending_;  // released once the WebSocket is open
};

void Server::on_accept(boost::system::error_code ec, tcp::socket socket) {
    std::lock_guard lk(mutex_);
    if (stopped_) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        spdlog::error("Failed to accept connection: {}", ec.message());
        // Out of descriptors and the like: give the system a moment instead of spinning.
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
            if (wait_ec) return;
            std::lock_guard relk(self->mutex_);
            self->accept_locked();
        });
        return;
    }
    accept_locked();

    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (pending_.fetch_add(1) >= limits_.max_pending) {
        pending_.fetch_sub(1);
        spdlog::debug("Refusing connection from {}: too many connections in their handshake",
                      peer_ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port()));
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto pending = std::make_shared<PendingSlot>(pending_);
    const std::uint64_t id = ++client_counter_;
    spdlog::debug("Connection from {}",
                  peer_ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port()));
    socket.set_option(tcp::no_delay(true), peer_ec);
    auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), id, std::move(pending));
    auto ex = conn->executor();
    asio::co_spawn(ex, conn->run(), [conn, id](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            spdlog::error("Viewer connection {} failed: {}", id, e.what());
        }
    });
}

asio::awaitable<void> Connection::run() {
    arm(server_->limits_.handshake_timeout);
    std::array<char, kPeekBytes> first{};
    auto [peek_ec, peeked] =
        co_await socket().async_receive(asio::buffer(first), tcp::socket::message_peek, asio::as_tuple(asio::use_awaitable));
    if (peek_ec) {
        spdlog::debug("Client {} disconnected: {}", id_, peek_ec.message());
        co_return;
    }
    if (!looks_like_websocket_upgrade(std::string_view(first.data(), peeked))) {
        auto ec = co_await serve_http();
        if (ec) spdlog::debug("Client {} disconnected: {}", id_, ec.message());
        co_return;
    }
    co_await serve_websocket();
}

asio::awaitable<boost::system::error_code> Connection::serve_http() {
    // One read of the request, whatever it holds; the reply does not depend on it.
    std::array<char, kDiscardBytes> discard{};
    (void)co_await socket().async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
    if (server_->serve_viewer_) co_return co_await write_and_close(viewer_page_reply(server_->port_));
    co_return co_await write_and_close(not_found_reply());
}

// Writes a whole HTTP reply, then closes gracefully: our side is shut down first and whatever the
// client still sends is read and dropped, so the close does not turn into a reset that could
// destroy the reply before the client has read it.
asio::awaitable<boost::system::error_code> Connection::write_and_close(std::string_view reply) {
    auto [ec, written] = co_await asio::async_write(socket(), asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (ec) co_return ec;
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    disarm();
    arm(server_->limits_.linger);
    std::array<char, kDiscardBytes> discard{};
    while (true) {
        auto [read_ec, n] = co_await socket().async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (read_ec) break;
    }
    disarm();
    socket().close(ignored);
    co_return boost::system::error_code{};
}

asio::awaitable<void> Connection::serve_websocket() {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeader);
    auto [read_ec, read_n] = co_await http::async_read(beast::get_lowest_layer(ws_), buffer, parser,
                                                       asio::as_tuple(asio::use_awaitable));
    (void)read_n;
    if (read_ec) {
        spdlog::debug("Client {} disconnected: {}", id_, read_ec.message());
        co_return;
    }
    auto request = parser.release();
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
        if (!is_loopback_origin(origin->value())) {
            // A page from elsewhere must not watch or drive the desktop through the user's browser.
            spdlog::warn("Refused a viewer connection from a page of another origin ({} bytes)", origin->value().size());
            static const std::string forbidden =
                "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 38\r\nConnection: close\r\n\r\n"
                "Viewer connections need a local page\r\n";
            auto ec = co_await write_and_close(forbidden);
            if (ec) spdlog::debug("Client {} disconnected: {}", id_, ec.message());
            co_return;
        }
    }

    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket's own time-outs take over
    const auto& limits = server_->limits_;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.handshake_timeout;
    timeouts.idle_timeout = limits.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(limits.max_message);
    ws_.auto_fragment(false);
    auto [accept_ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
        spdlog::debug("Client {} disconnected: {}", id_, accept_ec.message());
        co_return;
    }
    disarm();
    pending_->release();
    co_await client_session();
}

asio::awaitable<boost::system::error_code> Connection::write_text(const std::string& text) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

asio::awaitable<void> Connection::client_session() {
    auto& clients = *server_->clients_;
    std::size_t total = 0;
    {
        std::lock_guard lk(clients.mutex);
        clients.value.insert(id_);
        total = clients.value.size();
    }
    spdlog::info("Client {} connected (total: {})", id_, total);
    server_->wake_tick();
    auto broadcast = server_->subscribe();

    // Status, from what the session slot holds right now.
    bool connected = false;
    std::uint16_t width = 0, height = 0;
    if (auto session = server_->session_->get()) {
        connected = true;
        width = session->width();
        height = session->height();
    }
    bool alive = !co_await write_text(status_message(connected, width, height));

    // The first frame, for this client alone.
    std::optional<rdp_session::DesktopImage> image;
    if (alive) {
        if (auto session = server_->session_->get()) image = session->get_image_data();
    }
    if (alive && image) {
        auto jpeg = encode_frame_jpeg(image->width, image->height, image->data, server_->quality_);
        if (jpeg) (void)co_await write_text(frame_message(jpeg.value(), image->width, image->height));
    }

    auto [outbox_tx, outbox_rx] = sync::make_unbounded_queue<Message>();
    co_await (reader(std::move(outbox_tx)) || writer(broadcast, outbox_rx));

    {
        std::lock_guard lk(clients.mutex);
        clients.value.erase(id_);
        total = clients.value.size();
    }
    spdlog::info("Client {} disconnected (total: {})", id_, total);
    boost::system::error_code ignored;
    socket().close(ignored);
}

asio::awaitable<void> Connection::reader(sync::UnboundedSender<Message> outbox) {
    beast::flat_buffer buffer;
    while (true) {
        buffer.clear();
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec == websocket::error::closed || ec == asio::error::eof) co_return;
        if (ec) {
            spdlog::debug("WebSocket error for client {}: {}", id_, ec.message());
            co_return;
        }
        if (!ws_.got_text()) continue;  // binary messages mean nothing here
        co_await handle_client_message(beast::buffers_to_string(buffer.data()), outbox);
    }
}

asio::awaitable<void> Connection::writer(sync::BroadcastReceiver<Message>& broadcast, sync::Receiver<Message>& outbox) {
    while (true) {
        auto next = co_await (broadcast.async_receive(asio::as_tuple(asio::use_awaitable)) || outbox.receive());
        Message message;
        if (next.index() == 0) {
            auto& [ec, item, skipped] = std::get<0>(next);
            if (ec) {
                // The server has stopped: say goodbye properly, bounded by the handshake time-out.
                auto [close_ec] = co_await ws_.async_close(websocket::close_code::going_away,
                                                           asio::as_tuple(asio::use_awaitable));
                (void)close_ec;
                co_return;
            }
            if (skipped > 0) spdlog::debug("Client {} lagged {} frames", id_, skipped);
            message = std::move(item);
        } else {
            auto& item = std::get<1>(next);
            if (!item) co_return;
            message = std::move(*item);
        }
        if (auto ec = co_await write_text(*message)) {
            spdlog::debug("Failed to send frame to client {}: {}", id_, ec.message());
            co_return;
        }
    }
}

asio::awaitable<void> Connection::handle_client_message(const std::string& text, sync::UnboundedSender<Message>& outbox) {
    auto parsed = ws_input::parse_input_message(text);
    if (!parsed) {
        spdlog::debug("Failed to parse WebSocket message: {} ({} bytes)", parsed.error(), text.size());
        co_return;
    }
    auto& message = parsed.value();
    if (auto* mouse = std::get_if<ws_input::MouseInputPayload>(&message)) {
        co_await send_input(ws_input::mouse_to_fastpath(*mouse));
    } else if (auto* keyboard = std::get_if<ws_input::KeyboardInputPayload>(&message)) {
        co_await send_input(ws_input::keyboard_to_fastpath(*keyboard));
    } else if (std::holds_alternative<ws_input::ClipboardGetPayload>(message)) {
        spdlog::debug("Received clipboard_get request from client");
        co_await clipboard_get(outbox);
    } else if (auto* set = std::get_if<ws_input::ClipboardSetPayload>(&message)) {
        spdlog::debug("Received clipboard_set from client: {} chars", set->text.size());
        co_await clipboard_set(std::move(set->text));
    }
}

asio::awaitable<void> Connection::send_input(std::vector<rdp_session::InputEvent> events) {
    if (events.empty()) co_return;
    auto turn = co_await server_->session_->input();
    if (!turn.session) co_return;
    auto r = co_await turn.session->send_input(std::move(events));  // queued for the session's task
    if (!r) spdlog::error("Failed to send input to RDP session: {}", r.error().message());
}

asio::awaitable<void> Connection::clipboard_get(sync::UnboundedSender<Message>& outbox) {
    sync::OneShotReceiver<rdp_session::ClipboardGetReply> reply_rx;
    {
        auto session = server_->session_->get();
        if (!session) co_return;
        auto queued = co_await session->queue_clipboard_get();
        if (!queued) {
            spdlog::debug("Failed to get clipboard: {}", queued.error().message());
            co_return;
        }
        reply_rx = std::move(queued).value();
    }
    // Nothing is held while the server is asked: a silent server delays only this client's answer.
    const auto limit = server_->limits_.clipboard_timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (reply_rx.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        spdlog::debug("Failed to get clipboard: no answer from the remote clipboard within {}",
                      glasshand_util::seconds_text(limit));
        co_return;
    }
    auto& reply = std::get<0>(outcome);
    if (!reply) {
        spdlog::debug("Failed to get clipboard: {}", rdp_session::RdpError::session_closed().message());
        co_return;
    }
    if (reply->failure) {
        spdlog::debug("Failed to get clipboard: {}", rdp_session::RdpError::protocol_error(*reply->failure).message());
        co_return;
    }
    outbox.send(make_message(clipboard_data_message(reply->text)));
}

asio::awaitable<void> Connection::clipboard_set(std::string text) {
    sync::OneShotReceiver<rdp_session::ClipboardSetReply> reply_rx;
    {
        auto turn = co_await server_->session_->input();
        if (!turn.session) co_return;
        auto queued = co_await turn.session->queue_clipboard_set(std::move(text));
        if (!queued) {
            spdlog::debug("Failed to set clipboard: {}", queued.error().message());
            co_return;
        }
        reply_rx = std::move(queued).value();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, server_->limits_.clipboard_timeout);
    auto outcome = co_await (reply_rx.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        spdlog::debug("Failed to set clipboard: no answer within {}",
                      glasshand_util::seconds_text(server_->limits_.clipboard_timeout));
        co_return;
    }
    auto& reply = std::get<0>(outcome);
    if (!reply)
        spdlog::debug("Failed to set clipboard: {}", rdp_session::RdpError::session_closed().message());
    else if (reply->failure)
        spdlog::debug("Failed to set clipboard: {}", rdp_session::RdpError::protocol_error(*reply->failure).message());
}

// ---- the frame tick and the clipboard forwarder ---------------------------------------------------

// One frame per period while a client is connected. Ticks fall on multiples of the period counted
// from the first one (due at once); a tick that comes late skips the ones it missed. Without
// clients the tick waits on its wake queue only, so an idle viewer never wakes the process.
asio::awaitable<void> Server::frame_tick(sync::Receiver<sync::Notice> wake) {
    const std::chrono::milliseconds period(frame_tick_period_ms(fps_));
    const auto first = std::chrono::steady_clock::now();
    auto due = first;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopped_) {
        ++tick_rounds_;
        if (!has_clients()) {
            auto [ec, notice] = co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
            (void)notice;
            if (ec) co_return;  // stopped
            continue;
        }
        if (std::chrono::steady_clock::now() < due) {
            timer.expires_at(due);
            auto woken = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                   wake.async_receive(asio::as_tuple(asio::use_awaitable)));
            if (woken.index() == 1 && std::get<0>(std::get<1>(woken))) co_return;  // stopped
            continue;  // due now, or a client joined meanwhile: look again
        }
        due = next_frame_tick(first, std::chrono::steady_clock::now(), period);
        rdp_session::DesktopImage image;
        {
            // A copy of the session's handle: the tick never waits for a request or for input.
            auto session = session_->get();
            if (!session) continue;
            image = session->get_image_data();
        }
        push_frame(image.width, image.height, std::move(image.data));
    }
}

asio::awaitable<void> Server::forward_clipboard(sync::Receiver<sync::Notice> notices, sync::Receiver<sync::Notice> stop) {
    while (true) {
        auto next = co_await (notices.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                              stop.async_receive(asio::as_tuple(asio::use_awaitable)));
        if (next.index() == 1) co_return;                    // the server stopped, or a new queue took over
        if (std::get<0>(std::get<0>(next))) co_return;       // the session that fed it has gone
        announce_clipboard_change();
    }
}

// ---- the daemon's handle --------------------------------------------------------------------------

class Handle final : public WsServerHandle {
public:
    explicit Handle(std::shared_ptr<Server> server) : server_(std::move(server)) {}
    ~Handle() override { server_->stop(); }

    bool has_clients() override { return server_->has_clients(); }

    asio::awaitable<void> broadcast_frame(std::uint16_t width, std::uint16_t height,
                                          std::vector<std::uint8_t> rgba) override {
        server_->push_frame(width, height, std::move(rgba));
        co_return;
    }

    void broadcast_clipboard_changed() override { server_->announce_clipboard_change(); }

    void forward_clipboard_changes(sync::Receiver<sync::Notice> notices) override {
        server_->forward_clipboard_changes(std::move(notices));
    }

    void stop() override { server_->stop(); }

    std::uint64_t tick_rounds() const { return server_->tick_rounds(); }

private:
    std::shared_ptr<Server> server_;
};

}  // namespace

std::chrono::steady_clock::time_point next_frame_tick(std::chrono::steady_clock::time_point first,
                                                     std::chrono::steady_clock::time_point now,
                                                     std::chrono::milliseconds period) {
    if (now < first) return first;
    return first + ((now - first) / period + 1) * period;
}

std::uint64_t frame_tick_rounds(const WsServerHandle& handle) {
    const auto* ours = dynamic_cast<const Handle*>(&handle);
    return ours ? ours->tick_rounds() : 0;
}

Result<std::shared_ptr<WsServerHandle>> start_ws_server(const ViewerConfig& config, std::shared_ptr<SessionSlot> session,
                                                        const ViewerLimits& limits) {
    if (!config.executor) return err(std::string("the viewer was given no executor to run on"));
    auto server = std::make_shared<Server>(runtime_of(config.executor), config, std::move(session), limits);
    if (auto listening = server->listen(); !listening) return err(listening.error());
    server->start();
    return std::shared_ptr<WsServerHandle>(std::make_shared<Handle>(std::move(server)));
}

ViewerStarter default_viewer_starter() {
    return [](const ViewerConfig& config, std::shared_ptr<SessionSlot> session) {
        return start_ws_server(config, std::move(session), ViewerLimits{});
    };
}

}  // namespace glasshand_daemon
