// One accepted connection until it is answered or handed over: reads the request's head (bounded by
// the request time-out), checks its host, token and origin, and then writes the page, the 404 or a
// refusal, or hands a WebSocket upgrade to a WebSocket session.
#pragma once

#include "shared_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace glasshand_daemon::viewer {

class WebSocketSession;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<SharedState> state, boost::asio::ip::tcp::socket socket, std::uint64_t id);
    ~HttpSession();

    // Runs the session detached on the connection's strand; the task holds the session.
    void start();

    // From any thread: drops the connection (the oldest pending one, to make room for a new one).
    void evict();

private:
    boost::asio::awaitable<void> run();
    boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }

    // Closes the socket when `limit` passes before disarm(): every operation then fails.
    void arm(std::chrono::milliseconds limit);
    void disarm() { watchdog_.cancel(); }

    boost::asio::awaitable<boost::system::error_code> refuse(Refusal why);
    boost::asio::awaitable<void> serve_websocket(boost::beast::http::request<boost::beast::http::empty_body> request);
    boost::asio::awaitable<boost::system::error_code> write_and_close(std::string_view reply);

    std::shared_ptr<SharedState> state_;
    boost::beast::tcp_stream stream_;
    boost::asio::steady_timer watchdog_;
    const std::uint64_t id_;
    std::shared_ptr<WebSocketSession> client_;  // once the request asked for a WebSocket
};

}  // namespace glasshand_daemon::viewer
