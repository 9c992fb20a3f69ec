// One viewer client: the WebSocket session of one browser. A reader coroutine turns its messages into
// input and clipboard operations on the daemon's current session; a writer coroutine sends it the
// status, frames, notices and its own answers (Beast allows one read and one write outstanding at a
// time, both on the connection's strand).
#pragma once

#include "message.hpp"
#include "shared_state.hpp"

#include "glasshand_daemon/viewer/ws_input.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace glasshand_daemon::viewer {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(std::shared_ptr<SharedState> state, std::uint64_t id, boost::asio::ip::tcp::socket socket,
                     SharedState::ViewerPlace place);

    // The server side of the WebSocket handshake, bounded by the handshake time-out.
    boost::asio::awaitable<boost::system::error_code> accept(
        boost::beast::http::request<boost::beast::http::empty_body> request);

    // The client session: the page's proof, the status and the first frame, then frames, notices and
    // answers out and browser messages in, until either side ends it.
    boost::asio::awaitable<void> run();

    // From any thread: the newest frame replaces one still waiting (which is then lost to lag).
    void post_frame(const Message& frame);
    // From any thread: one notice waits at most.
    void post_notice(const Message& notice);
    // From any thread: the writer says goodbye and the session ends.
    void close();
    // On the connection's strand: drops the connection at once (while its handshake runs).
    void close_socket();

private:
    boost::asio::awaitable<void> reader();
    boost::asio::awaitable<void> writer();
    boost::asio::awaitable<void> handle_client_message(const std::string& text);
    // The input events of one browser message, made for the session they go to.
    using InputMaker = std::function<std::vector<rdp_session::InputEvent>(const rdp_session::RdpSession&)>;
    boost::asio::awaitable<void> send_input(const InputMaker& make);
    // A typed text longer than the limit: dropped (and said once per client).
    bool typed_text_too_long(const ws_input::KeyboardInputPayload& keyboard);
    boost::asio::awaitable<void> clipboard_get();
    boost::asio::awaitable<void> clipboard_set(std::string text);
    boost::asio::awaitable<boost::system::error_code> write_text(const std::string& text);

    std::shared_ptr<SharedState> state_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    const std::uint64_t id_;
    std::optional<SharedState::ViewerPlace> place_;  // given back as the viewer leaves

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

    // This client's input events queued for the session and not yet sent (counted down by the
    // session's task, possibly after the client has gone, which then also sends a notice), and
    // whether a drop has been logged.
    std::shared_ptr<std::atomic<std::size_t>> waiting_input_ = std::make_shared<std::atomic<std::size_t>>(0);
    sync::BoundedSender<sync::Notice> input_sent_tx_;
    sync::Receiver<sync::Notice> input_sent_rx_;
    bool told_flood_ = false;
    bool told_long_text_ = false;
};

}  // namespace glasshand_daemon::viewer
