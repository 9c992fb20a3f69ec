// The live viewer: one TCP port on 127.0.0.1 that answers plain HTTP requests with the viewer page
// (or a fixed 404) and turns WebSocket upgrades into viewer clients. Each client gets a status
// message and a first frame, then every frame and clipboard notice, and its browser messages become
// input and clipboard operations on the daemon's current session.
//
// Only the viewer's user gets in: every request must name the viewer's own host and carry its access
// token (written to a private file of the session directory), and a browser may open a WebSocket
// only from the viewer's own page. Memory stays bounded: a frame is encoded once for all clients,
// each client keeps at most the newest frame that it has not been sent yet, its answers wait in a
// few slots, the number of clients is capped, and connections still before their request are
// dropped oldest first when their slots are taken.
//
// The server feeds the clients itself: its frame tick copies the session's desktop and pushes a
// frame at the configured rate while at least one client is connected (and sleeps, with no timer,
// while none is), and its clipboard forwarder announces the session's remote-copy notices. Both
// run on strands of their own and end when the server stops.
//
// A client is one reader coroutine and one writer coroutine on the connection's strand (Beast allows
// one read and one write outstanding at a time). Handlers work on a copy of the session's handle;
// browser input (and a clipboard set) is queued in its input turn, which is given back before
// anything is awaited beyond the queue. Encoding, sending and waiting for the remote clipboard hold
// no lock. Shared lists are copied under their lock and used outside it.
#include "ws_input.hpp"
#include "ws_server_internal.hpp"

#include <glasshand_util/viewer_access.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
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

// One complete JSON text of a daemon-to-browser message, shared by every client it goes to.
using Message = std::shared_ptr<const std::string>;
using WsStream = websocket::stream<beast::tcp_stream>;

constexpr std::size_t kPeekBytes = 2048;
constexpr std::size_t kDiscardBytes = 4096;
constexpr std::size_t kMaxRequestHeader = 64 * 1024;

Message make_message(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The runtime underneath a (possibly strand) executor: the viewer makes its own strands on it.
asio::any_io_executor runtime_of(const asio::any_io_executor& ex) {
    if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    return ex;
}

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
}

class Connection;
class ViewerClient;

// ---- the server: listener and shared state ------------------------------------------------------

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor runtime, const ViewerConfig& config, std::shared_ptr<SessionSlot> session,
           ViewerLimits limits, std::string token)
        : runtime_(std::move(runtime)),
          port_(config.port),
          quality_(config.quality),
          serve_viewer_(config.serve_viewer),
          fps_(config.fps),
          limits_(limits),
          session_(std::move(session)),
          access_file_(config.access_file),
          token_(std::move(token)),
          acceptor_(runtime_),
          retry_timer_(runtime_) {}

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
        if (!access_file_.empty()) {
            std::string error;
            if (!glasshand_util::write_viewer_access(access_file_, {port_, token_}, error)) {
                acceptor_.close();
                return err(error);
            }
        }
        spdlog::info("WebSocket server listening on ws://127.0.0.1:{}", port_);
        return glasshand_protocol::ok();
    }

    // Tasks are spawned outside the lock: a spawn may start running the task at once, on this thread.
    void start() {
        sync::Receiver<sync::Notice> wake_rx;
        {
            std::lock_guard lk(mutex_);
            accept_locked();
            if (!limits_.frame_tick) return;
            auto [wake_tx, rx] = sync::make_bounded_queue<sync::Notice>(1);
            tick_wake_tx_ = std::move(wake_tx);
            wake_rx = std::move(rx);
        }
        spawn_task(frame_tick(std::move(wake_rx)), "frame tick");
    }

    // Closes the listening socket before it returns, removes the access file and ends every client
    // session (each closes its WebSocket on the way out). The frame tick and the clipboard forwarder
    // see their queues close and end; a frame being encoded is not waited for.
    void stop();

    // A viewer client session started: the tick wakes if it was sleeping (a full queue means a
    // wake is already pending).
    void wake_tick() {
        std::lock_guard lk(mutex_);
        (void)tick_wake_tx_.try_send({});
    }

    // Forwards every notice on `notices` as a clipboard_changed broadcast; an earlier forwarder ends.
    void forward_clipboard_changes(sync::Receiver<sync::Notice> notices) {
        auto [stop_tx, stop_rx] = sync::make_bounded_queue<sync::Notice>(1);
        {
            std::lock_guard lk(mutex_);
            if (stopped_) return;  // `notices` goes: the session's later notices are dropped
            std::swap(clipboard_stop_tx_, stop_tx);
        }
        stop_tx.reset();  // the earlier forwarder, if any, ends
        spawn_task(forward_clipboard(std::move(notices), std::move(stop_rx)), "clipboard forwarding");
    }

    // Encodes one desktop image and hands it to every client; nothing without clients, and an
    // unchanged desktop is not encoded again (every client already has it). The image is kept to
    // compare the next one with; `image` gets the storage of the one kept before, for reuse.
    void push_frame(rdp_session::DesktopImage& image);
    void announce_clipboard_change();

    std::uint64_t tick_rounds() const { return tick_rounds_; }
    const std::string& token() const { return token_; }

    bool has_clients() {
        std::lock_guard lk(mutex_);
        return !clients_.empty();
    }

    // Registers a client whose session starts; the number of clients, or 0 once the server stopped.
    std::size_t add_client(std::uint64_t id, std::weak_ptr<ViewerClient> client) {
        std::lock_guard lk(mutex_);
        if (stopped_) return 0;
        clients_.emplace(id, std::move(client));
        return clients_.size();
    }
    std::size_t remove_client(std::uint64_t id) {
        std::lock_guard lk(mutex_);
        clients_.erase(id);
        return clients_.size();
    }

    // One of the viewer places, held from the upgrade until the client session ends.
    class ViewerPlace {
    public:
        explicit ViewerPlace(std::shared_ptr<Server> server) : server_(std::move(server)) {}
        ViewerPlace(ViewerPlace&&) noexcept = default;
        ViewerPlace& operator=(ViewerPlace&&) = delete;
        ~ViewerPlace() {
            if (server_) server_->viewers_.fetch_sub(1);
        }

    private:
        std::shared_ptr<Server> server_;
    };
    std::optional<ViewerPlace> take_viewer_place() {
        if (viewers_.fetch_add(1) >= limits_.max_viewers) {
            viewers_.fetch_sub(1);
            return std::nullopt;
        }
        return ViewerPlace(shared_from_this());
    }

    // A connection leaves the pending ones (its WebSocket is open, or it has ended).
    void leave_pending(std::uint64_t id) {
        std::lock_guard lk(mutex_);
        pending_.erase(id);
    }

private:
    friend class Connection;
    friend class ViewerClient;

    // Called with mutex_ held: every use of the acceptor is, so stop() may come from any thread.
    void accept_locked() {
        if (stopped_) return;
        acceptor_.async_accept(asio::make_strand(runtime_),
                               [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                                   self->on_accept(ec, std::move(socket));
                               });
    }

    void on_accept(boost::system::error_code ec, tcp::socket socket);

    // Hands `message` to every client: the list is copied under the lock, the clients are handed the
    // message outside it.
    void deliver(const Message& message, bool frame);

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
    const std::filesystem::path access_file_;
    const std::string token_;

    // Guards everything below up to the frame state; never held across a wait, an encoding, a call
    // into a client or a spawn.
    std::mutex mutex_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    sync::BoundedSender<sync::Notice> tick_wake_tx_;       // the tick ends when this goes
    sync::BoundedSender<sync::Notice> clipboard_stop_tx_;  // the forwarder ends when this goes
    std::atomic<bool> stopped_{false};
    std::uint64_t client_counter_ = 0;
    std::map<std::uint64_t, std::weak_ptr<ViewerClient>> clients_;  // running client sessions
    std::map<std::uint64_t, std::weak_ptr<Connection>> pending_;    // in accept order
    std::atomic<std::size_t> viewers_{0};
    std::atomic<std::uint64_t> tick_rounds_{0};

    // The last frame pushed (one push at a time).
    std::mutex frame_mutex_;
    bool last_frame_ = false;
    rdp_session::DesktopImage last_;
};

// ---- one viewer client: the WebSocket session -----------------------------------------------------

class ViewerClient : public std::enable_shared_from_this<ViewerClient> {
public:
    ViewerClient(std::shared_ptr<Server> server, std::uint64_t id, tcp::socket socket, Server::ViewerPlace place)
        : server_(std::move(server)), ws_(std::move(socket)), id_(id), place_(std::move(place)) {
        auto [wake_tx, wake_rx] = sync::make_bounded_queue<sync::Notice>(1);
        wake_tx_ = std::move(wake_tx);
        wake_rx_ = std::move(wake_rx);
        auto [replies_tx, replies_rx] =
            sync::make_bounded_queue<Message>(std::max<std::size_t>(1, server_->limits_.reply_slots));
        replies_tx_ = std::move(replies_tx);
        replies_rx_ = std::move(replies_rx);
    }

    // The server side of the WebSocket handshake, bounded by the handshake time-out.
    asio::awaitable<boost::system::error_code> accept(http::request<http::empty_body> request) {
        const auto& limits = server_->limits_;
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits.handshake_timeout;
        timeouts.idle_timeout = limits.idle_timeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(limits.max_message);
        ws_.auto_fragment(false);
        auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    // The client session: status, first frame, then frames, notices and answers out and browser
    // messages in, until either side ends it.
    asio::awaitable<void> run();

    // From any thread: the newest frame replaces one still waiting (which is then lost to lag).
    void post_frame(const Message& frame) {
        std::lock_guard lk(mutex_);
        if (frame_) ++lagged_;
        frame_ = frame;
        (void)wake_tx_.try_send({});
    }
    // From any thread: one notice waits at most.
    void post_notice(const Message& notice) {
        std::lock_guard lk(mutex_);
        notice_ = notice;
        (void)wake_tx_.try_send({});
    }
    // From any thread: the writer says goodbye and the session ends.
    void close() {
        std::lock_guard lk(mutex_);
        wake_tx_.reset();
    }
    // On the connection's strand: drops the connection at once (while its handshake runs).
    void close_socket() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    asio::awaitable<void> reader();
    asio::awaitable<void> writer();
    asio::awaitable<void> handle_client_message(const std::string& text);
    // The input events of one browser message, made for the session they go to.
    using InputMaker = std::function<std::vector<rdp_session::InputEvent>(const rdp_session::RdpSession&)>;
    asio::awaitable<void> send_input(const InputMaker& make);
    asio::awaitable<void> clipboard_get();
    asio::awaitable<void> clipboard_set(std::string text);
    asio::awaitable<boost::system::error_code> write_text(const std::string& text);

    std::shared_ptr<Server> server_;
    WsStream ws_;
    const std::uint64_t id_;
    Server::ViewerPlace place_;

    // What waits to be sent: the newest frame and notice (behind mutex_, the writer woken through
    // the wake queue) and the client's own answers (a bounded queue).
    std::mutex mutex_;
    Message frame_;
    Message notice_;
    std::uint64_t lagged_ = 0;
    sync::BoundedSender<sync::Notice> wake_tx_;
    sync::Receiver<sync::Notice> wake_rx_;
    sync::BoundedSender<Message> replies_tx_;
    sync::Receiver<Message> replies_rx_;
};

// ---- one accepted connection: the HTTP session ---------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server> server, tcp::socket socket, std::uint64_t id)
        : server_(std::move(server)), stream_(std::move(socket)), watchdog_(stream_.get_executor()), id_(id) {}
    ~Connection() { server_->leave_pending(id_); }

    asio::awaitable<void> run();
    asio::any_io_executor executor() { return stream_.get_executor(); }

    // From any thread: drops the connection (the oldest pending one, to make room for a new one).
    void evict() {
        asio::post(stream_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (self->client_) self->client_->close_socket();
            boost::system::error_code ignored;
            self->socket().close(ignored);
        });
    }

private:
    friend class Server;

    tcp::socket& socket() { return stream_.socket(); }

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

    asio::awaitable<boost::system::error_code> refuse(Refusal why);
    asio::awaitable<void> serve_websocket(http::request<http::empty_body> request);
    asio::awaitable<boost::system::error_code> write_and_close(std::string_view reply);

    std::shared_ptr<Server> server_;
    beast::tcp_stream stream_;
    asio::steady_timer watchdog_;
    const std::uint64_t id_;
    std::shared_ptr<ViewerClient> client_;  // once the request asked for a WebSocket
};

// ---- the server's parts that reach into connections and clients ---------------------------------

void Server::stop() {
    std::vector<std::shared_ptr<ViewerClient>> clients;
    {
        std::lock_guard lk(mutex_);
        if (stopped_) return;
        stopped_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        retry_timer_.cancel();
        tick_wake_tx_.reset();
        clipboard_stop_tx_.reset();
        for (auto& [id, weak] : clients_)
            if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
    if (!access_file_.empty()) glasshand_util::remove_viewer_access(access_file_, {port_, token_});
    for (auto& client : clients) client->close();
}

void Server::deliver(const Message& message, bool frame) {
    std::vector<std::shared_ptr<ViewerClient>> clients;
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

void Server::push_frame(rdp_session::DesktopImage& image) {
    if (!has_clients()) return;
    std::lock_guard lk(frame_mutex_);
    if (last_frame_ && image.width == last_.width && image.height == last_.height && image.data == last_.data) return;
    auto jpeg = encode_frame_jpeg(image.width, image.height, image.data, quality_);
    if (!jpeg) {
        spdlog::error("Failed to encode JPEG: {}", jpeg.error());
        return;
    }
    deliver(make_message(frame_message(jpeg.value(), image.width, image.height)), true);
    last_frame_ = true;
    std::swap(last_, image);
}

void Server::announce_clipboard_change() {
    if (!has_clients()) return;
    spdlog::debug("Broadcasting clipboard_changed to clients");
    deliver(make_message(R"({"type":"clipboard_changed"})"), false);
}

void Server::on_accept(boost::system::error_code ec, tcp::socket socket) {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Connection> evicted;
    {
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
        const std::uint64_t id = ++client_counter_;
        conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), id);
        // Connections that sit silent before their request cannot keep a real one out: when every
        // pending slot is taken, the oldest connection makes room.
        if (pending_.size() >= limits_.max_pending) {
            evicted = pending_.begin()->second.lock();
            pending_.erase(pending_.begin());
        }
        pending_.emplace(id, conn);
    }
    if (evicted) {
        spdlog::debug("Dropping the oldest connection still before its request: too many of them");
        evicted->evict();
    }
    spdlog::debug("Connection from {}", peer_text(conn->socket()));
    boost::system::error_code ignored;
    conn->socket().set_option(tcp::no_delay(true), ignored);
    const std::uint64_t id = conn->id_;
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

// ---- the HTTP session ----------------------------------------------------------------------------

asio::awaitable<void> Connection::run() {
    arm(server_->limits_.request_timeout);
    std::array<char, kPeekBytes> first{};
    auto [peek_ec, peeked] =
        co_await socket().async_receive(asio::buffer(first), tcp::socket::message_peek, asio::as_tuple(asio::use_awaitable));
    if (peek_ec) {
        spdlog::debug("Client {} disconnected: {}", id_, peek_ec.message());
        co_return;
    }
    const bool upgrade = looks_like_websocket_upgrade(std::string_view(first.data(), peeked));

    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeader);
    auto [read_ec, read_n] =
        co_await http::async_read_header(stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read_n;
    disarm();
    if (read_ec) {
        // A request that cannot be read is answered only when the peer is still there to read it.
        const bool gone = read_ec == http::error::end_of_stream || read_ec == asio::error::eof || !socket().is_open();
        if (!upgrade && !gone) (void)co_await write_and_close(refusal_reply("400 Bad Request", "Bad request"));
        spdlog::debug("Client {} disconnected: {}", id_, read_ec.message());
        co_return;
    }
    arm(server_->limits_.handshake_timeout);
    auto request = parser.release();
    std::optional<std::string_view> origin;
    if (auto it = request.find(http::field::origin); it != request.end()) origin = std::string_view(it->value());
    const auto host = request.find(http::field::host);
    const std::string_view host_text = host == request.end() ? std::string_view() : std::string_view(host->value());
    if (auto refusal = check_request(host_text, std::string_view(request.target()), origin, upgrade, server_->port_,
                                     server_->token())) {
        if (auto ec = co_await refuse(*refusal)) spdlog::debug("Client {} disconnected: {}", id_, ec.message());
        co_return;
    }
    if (upgrade) {
        co_await serve_websocket(std::move(request));
        co_return;
    }
    const auto ec = server_->serve_viewer_ ? co_await write_and_close(viewer_page_reply(server_->port_))
                                           : co_await write_and_close(not_found_reply());
    if (ec) spdlog::debug("Client {} disconnected: {}", id_, ec.message());
}

asio::awaitable<boost::system::error_code> Connection::refuse(Refusal why) {
    switch (why) {
        case Refusal::host:
            spdlog::warn("Refused a viewer request for another host name");
            co_return co_await write_and_close(refusal_reply("403 Forbidden", "The viewer answers on localhost only"));
        case Refusal::token:
            spdlog::warn("Refused a viewer request without the viewer's token");
            co_return co_await write_and_close(
                refusal_reply("403 Forbidden", "The viewer needs its token: open it with `glasshand view`"));
        case Refusal::origin:
            // A page from elsewhere must not watch or drive the desktop through the user's browser.
            spdlog::warn("Refused a viewer connection from a page of another origin");
            co_return co_await write_and_close(
                refusal_reply("403 Forbidden", "Viewer connections are accepted from the viewer's own page only"));
    }
    co_return boost::system::error_code{};
}

asio::awaitable<void> Connection::serve_websocket(http::request<http::empty_body> request) {
    auto place = server_->take_viewer_place();
    if (!place) {
        spdlog::warn("Refused a viewer: {} are connected already", server_->limits_.max_viewers);
        const std::string text =
            "Too many viewers: at most " + std::to_string(server_->limits_.max_viewers) + " can watch at once";
        if (auto ec = co_await write_and_close(refusal_reply("503 Service Unavailable", text)))
            spdlog::debug("Client {} disconnected: {}", id_, ec.message());
        co_return;
    }
    disarm();  // the WebSocket's own time-outs take over
    client_ = std::make_shared<ViewerClient>(server_, id_, stream_.release_socket(), std::move(*place));
    if (auto ec = co_await client_->accept(std::move(request))) {
        spdlog::debug("Client {} disconnected: {}", id_, ec.message());
        co_return;
    }
    server_->leave_pending(id_);
    auto client = std::exchange(client_, nullptr);
    co_await client->run();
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

// ---- the WebSocket session -----------------------------------------------------------------------

asio::awaitable<boost::system::error_code> ViewerClient::write_text(const std::string& text) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

asio::awaitable<void> ViewerClient::run() {
    const std::size_t joined = server_->add_client(id_, weak_from_this());
    if (joined == 0) co_return;  // the server has stopped meanwhile
    spdlog::info("Client {} connected (total: {})", id_, joined);
    server_->wake_tick();

    // Status, from what the session slot holds right now.
    bool connected = false;
    std::uint16_t width = 0, height = 0;
    if (auto session = server_->session_->get()) {
        connected = true;
        width = session->width();
        height = session->height();
    }
    bool alive = !co_await write_text(status_message(connected, width, height));

    // The first frame, for this client alone; neither the picture nor its encoding is kept.
    if (alive) {
        std::optional<Message> first;
        {
            std::optional<rdp_session::DesktopImage> image;
            if (auto session = server_->session_->get()) image = session->get_image_data();
            if (image) {
                auto jpeg = encode_frame_jpeg(image->width, image->height, image->data, server_->quality_);
                if (jpeg) first = make_message(frame_message(jpeg.value(), image->width, image->height));
            }
        }
        if (first) (void)co_await write_text(**first);
    }

    co_await (reader() || writer());

    const std::size_t left = server_->remove_client(id_);
    spdlog::info("Client {} disconnected (total: {})", id_, left);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

asio::awaitable<void> ViewerClient::reader() {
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
        co_await handle_client_message(beast::buffers_to_string(buffer.data()));
    }
}

asio::awaitable<void> ViewerClient::writer() {
    while (true) {
        auto next = co_await (wake_rx_.async_receive(asio::as_tuple(asio::use_awaitable)) || replies_rx_.receive());
        if (next.index() == 1) {
            auto& reply = std::get<1>(next);
            if (!reply) co_return;
            if (auto ec = co_await write_text(**reply)) {
                spdlog::debug("Failed to send frame to client {}: {}", id_, ec.message());
                co_return;
            }
            continue;
        }
        if (std::get<0>(std::get<0>(next))) {
            // The server has stopped: say goodbye properly, bounded by the handshake time-out.
            auto [close_ec] =
                co_await ws_.async_close(websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
            (void)close_ec;
            co_return;
        }
        Message frame, notice;
        std::uint64_t lagged = 0;
        {
            std::lock_guard lk(mutex_);
            frame = std::exchange(frame_, nullptr);
            notice = std::exchange(notice_, nullptr);
            lagged = std::exchange(lagged_, 0);
        }
        if (lagged > 0) spdlog::debug("Client {} lagged {} frames", id_, lagged);
        for (const Message& message : {frame, notice}) {
            if (!message) continue;
            if (auto ec = co_await write_text(*message)) {
                spdlog::debug("Failed to send frame to client {}: {}", id_, ec.message());
                co_return;
            }
        }
    }
}

asio::awaitable<void> ViewerClient::handle_client_message(const std::string& text) {
    auto parsed = ws_input::parse_input_message(text);
    if (!parsed) {
        spdlog::debug("Failed to parse WebSocket message: {} ({} bytes)", parsed.error(), text.size());
        co_return;
    }
    auto& message = parsed.value();
    if (auto* mouse = std::get_if<ws_input::MouseInputPayload>(&message)) {
        co_await send_input([&](const rdp_session::RdpSession&) { return ws_input::mouse_to_fastpath(*mouse); });
    } else if (auto* keyboard = std::get_if<ws_input::KeyboardInputPayload>(&message)) {
        // Typed text goes as Unicode where the server takes it, as key presses elsewhere.
        co_await send_input([&](const rdp_session::RdpSession& session) {
            return ws_input::keyboard_to_fastpath(*keyboard, session.unicode_input());
        });
    } else if (std::holds_alternative<ws_input::ClipboardGetPayload>(message)) {
        spdlog::debug("Received clipboard_get request from client");
        co_await clipboard_get();
    } else if (auto* set = std::get_if<ws_input::ClipboardSetPayload>(&message)) {
        spdlog::debug("Received clipboard_set from client: {} chars", set->text.size());
        co_await clipboard_set(std::move(set->text));
    }
}

asio::awaitable<void> ViewerClient::send_input(const InputMaker& make) {
    auto turn = co_await server_->session_->input();
    if (!turn.session) co_return;
    auto events = make(*turn.session);
    if (events.empty()) co_return;
    auto r = co_await turn.session->send_input(std::move(events));  // queued for the session's task
    if (!r) spdlog::error("Failed to send input to RDP session: {}", r.error().message());
}

asio::awaitable<void> ViewerClient::clipboard_get() {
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
    // Waits while the client's answer slots are taken (it is not reading): its further messages
    // then stay unread instead of piling up answers here.
    (void)co_await replies_tx_.send(make_message(clipboard_data_message(reply->text)));
}

asio::awaitable<void> ViewerClient::clipboard_set(std::string text) {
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
    rdp_session::DesktopImage image;  // its storage is used again tick after tick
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
        {
            // A copy of the session's handle: the tick never waits for a request or for input.
            auto session = session_->get();
            if (!session) continue;
            session->copy_image_data(image);
        }
        push_frame(image);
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
        rdp_session::DesktopImage image{width, height, std::move(rgba)};
        server_->push_frame(image);
        co_return;
    }

    void broadcast_clipboard_changed() override { server_->announce_clipboard_change(); }

    void forward_clipboard_changes(sync::Receiver<sync::Notice> notices) override {
        server_->forward_clipboard_changes(std::move(notices));
    }

    void stop() override { server_->stop(); }

    std::uint64_t tick_rounds() const { return server_->tick_rounds(); }
    const std::string& token() const { return server_->token(); }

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

std::string viewer_token(const WsServerHandle& handle) {
    const auto* ours = dynamic_cast<const Handle*>(&handle);
    return ours ? ours->token() : std::string();
}

Result<std::shared_ptr<WsServerHandle>> start_ws_server(const ViewerConfig& config, std::shared_ptr<SessionSlot> session,
                                                        const ViewerLimits& limits) {
    if (!config.executor) return err(std::string("the viewer was given no executor to run on"));
    auto token = make_viewer_token();
    if (!token) return err(token.error());
    auto server = std::make_shared<Server>(runtime_of(config.executor), config, std::move(session), limits,
                                           std::move(token).value());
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
