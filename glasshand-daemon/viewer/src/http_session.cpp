/*
 * Serves one accepted viewer connection from its first bytes until it is answered or handed over.
 * run() peeks at the opening bytes to tell a WebSocket upgrade from a page request, reads the
 * request head with Beast and checks it, then writes a reply through write_and_close() or passes
 * the socket to a WebSocketSession. One steady timer closes the socket when a phase overruns,
 * which makes whatever operation is waiting fail; arm() sets it for each phase and disarm() stops
 * it. The connection stays in the state's pending list until its WebSocket is accepted or the
 * session is destroyed.
 */
#include "http_session.hpp"

#include "websocket_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace glasshand_daemon::viewer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes peeked to judge the upgrade; a longer request is judged by its first 2048 bytes only.
constexpr std::size_t kPeekBytes = 2048;
// Chunk size for reading and dropping what the client still sends after the reply.
constexpr std::size_t kDiscardBytes = 4096;
// A request head over 64 KiB makes async_read_header fail, and run() then treats it like any other
// unreadable request.
constexpr std::size_t kMaxRequestHeader = 64 * 1024;

// Uses the error-code overload, so a socket whose peer cannot be read, for instance one already
// closed, yields "?" instead of throwing.
std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

HttpSession::HttpSession(std::shared_ptr<SharedState> state, tcp::socket socket, std::uint64_t id)
    : state_(std::move(state)), stream_(std::move(socket)), watchdog_(stream_.get_executor()), id_(id) {}

// Erasing an id that has already left does nothing, so this also runs without effect after
// serve_websocket's own leave_pending.
HttpSession::~HttpSession() { state_->leave_pending(id_); }

void HttpSession::start() {
    spdlog::debug("Connection from {}", peer_text(socket()));
    boost::system::error_code ignored;
    // Failure to set TCP_NODELAY is ignored; the connection goes on without it.
    socket().set_option(tcp::no_delay(true), ignored);
    // The completion handler holds `self`, so the session lives until run() ends; an exception is
    // logged with the connection id and goes no further.
    asio::co_spawn(stream_.get_executor(), run(), [self = shared_from_this(), id = id_](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            spdlog::error("Viewer connection {} failed: {}", id, e.what());
        }
    });
}

void HttpSession::evict() {
    // Posted to the connection's strand so the close does not race run(), and the weak pointer
    // turns it into a no-op for a session already gone. Once the socket has been released to a
    // WebSocketSession, client_ is the only way to reach it, so both are closed.
    asio::post(stream_.get_executor(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->client_) self->client_->close_socket();
        boost::system::error_code ignored;
        self->socket().close(ignored);
    });
}

void HttpSession::arm(std::chrono::milliseconds limit) {
    watchdog_.expires_after(limit);
    // A cancelled wait, from disarm() or from a new expires_after(), completes with an error and
    // closes nothing; the weak pointer keeps the timer from holding the session alive.
    watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            boost::system::error_code ignored;
            self->socket().close(ignored);
        }
    });
}

asio::awaitable<void> HttpSession::run() {
    // Armed before the peek, so a client that connects and sends nothing is closed once
    // request_timeout passes.
    arm(state_->limits().request_timeout);
    std::array<char, kPeekBytes> first{};
    // message_peek leaves the bytes in the socket, so the parser below still reads the whole
    // request.
    auto [peek_ec, peeked] = co_await socket().async_receive(asio::buffer(first), tcp::socket::message_peek,
                                                             asio::as_tuple(asio::use_awaitable));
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
        // A broken request that looked like an upgrade gets no 400 either.
        if (!upgrade && !gone) (void)co_await write_and_close(refusal_reply("400 Bad Request", "Bad request"));
        spdlog::debug("Client {} disconnected: {}", id_, read_ec.message());
        co_return;
    }
    // From here the handshake time-out bounds the checks, any reply and the WebSocket accept.
    arm(state_->limits().handshake_timeout);
    auto request = parser.release();
    std::optional<std::string_view> origin;
    if (auto it = request.find(http::field::origin); it != request.end()) origin = std::string_view(it->value());
    const auto host = request.find(http::field::host);
    const std::string_view host_text = host == request.end() ? std::string_view() : std::string_view(host->value());
    // A missing host is passed as empty text and a missing origin as nullopt; any refusal returned
    // is answered by refuse() with a 403.
    if (auto refusal = check_request(host_text, std::string_view(request.target()), origin, upgrade, state_->port(),
                                     state_->label(), state_->token())) {
        if (auto ec = co_await refuse(*refusal)) spdlog::debug("Client {} disconnected: {}", id_, ec.message());
        co_return;
    }
    if (upgrade) {
        co_await serve_websocket(std::move(request));
        co_return;
    }
    // A plain request gets the viewer page only when serving it is enabled, and a 404 otherwise.
    const auto ec = state_->serve_viewer()
                        ? co_await write_and_close(viewer_page_reply(state_->port(), state_->label(), state_->proof()))
                        : co_await write_and_close(not_found_reply());
    if (ec) spdlog::debug("Client {} disconnected: {}", id_, ec.message());
}

asio::awaitable<boost::system::error_code> HttpSession::refuse(Refusal why) {
    switch (why) {
        case Refusal::host:
            spdlog::warn("Refused a viewer request for another host name");
            co_return co_await write_and_close(refusal_reply(
                "403 Forbidden", "The viewer answers on its own address only: open it with `glasshand view`"));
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
    // Reached only for a value outside the three cases above, and reports no error.
    co_return boost::system::error_code{};
}

asio::awaitable<void> HttpSession::serve_websocket(http::request<http::empty_body> request) {
    // The place is moved into the WebSocketSession and so stays taken until that session ends.
    auto place = state_->take_viewer_place();
    if (!place) {
        spdlog::warn("Refused a viewer: {} are connected already", state_->limits().max_viewers);
        const std::string text =
            "Too many viewers: at most " + std::to_string(state_->limits().max_viewers) + " can watch at once";
        if (auto ec = co_await write_and_close(refusal_reply("503 Service Unavailable", text)))
            spdlog::debug("Client {} disconnected: {}", id_, ec.message());
        co_return;
    }
    disarm();  // the WebSocket's own time-outs take over
    // client_ is kept during the handshake so that evict() can still close the released socket.
    client_ = std::make_shared<WebSocketSession>(state_, id_, stream_.release_socket(), std::move(*place));
    if (auto ec = co_await client_->accept(std::move(request))) {
        spdlog::debug("Client {} disconnected: {}", id_, ec.message());
        co_return;
    }
    // The accepted WebSocket no longer counts against the pending limit and can no longer be
    // evicted as a pending connection.
    state_->leave_pending(id_);
    // Clearing client_ leaves the running session owned by this coroutine alone, out of evict()'s
    // reach.
    auto client = std::exchange(client_, nullptr);
    co_await client->run();
}

// Writes a whole HTTP reply, then closes gracefully: our side is shut down first and whatever the
// client still sends is read and dropped, so the close does not turn into a reset that could
// destroy the reply before the client has read it.
asio::awaitable<boost::system::error_code> HttpSession::write_and_close(std::string_view reply) {
    // A failed write returns its error at once, without the shutdown or the drain.
    auto [ec, written] = co_await asio::async_write(socket(), asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (ec) co_return ec;
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    disarm();
    // The linger time-out bounds the drain, so a client that keeps sending or never closes cannot
    // hold the connection open.
    arm(state_->limits().linger);
    std::array<char, kDiscardBytes> discard{};
    while (true) {
        auto [read_ec, n] =
            co_await socket().async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
        (void)n;
        // Ends on the client's own close or on the error left by the watchdog closing the socket.
        if (read_ec) break;
    }
    disarm();
    socket().close(ignored);
    // Success is reported even when the linger time-out cut the drain short.
    co_return boost::system::error_code{};
}

}  // namespace glasshand_daemon::viewer
