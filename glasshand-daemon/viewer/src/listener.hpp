// The viewer's listening sockets, one on 127.0.0.1 and one on [::1] (the browser may reach
// `localhost` through either, so no other user may hold one of them): accepts connections, numbers
// them in accept order and starts an HTTP session for each. It also owns the access file that names
// the port and the token while the viewer listens, and removes the browser's redirect page beside it
// when the viewer stops.
#pragma once

#include "shared_state.hpp"

#include <glasshand_protocol/result.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace glasshand_daemon::viewer {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<SharedState> state, std::filesystem::path access_file);

    // Binds 127.0.0.1 and [::1] (IPv6 only) on the state's port and writes the access file (when one
    // is named). Either address already taken fails the whole start; only a machine without an IPv6
    // loopback at all is served on 127.0.0.1 alone.
    glasshand_protocol::Result<void> listen();
    // Starts accepting.
    void start();
    // Closes the listening sockets before it returns and removes the access file and the redirect
    // page; calling it again does nothing.
    void stop();

private:
    // One listening socket and its pause after an accept error.
    struct Socket {
        explicit Socket(boost::asio::any_io_executor ex) : acceptor(ex), retry(ex) {}
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::steady_timer retry;
    };

    // Opens, binds and listens; the error names the address.
    glasshand_protocol::Result<void> open_locked(Socket& socket, const boost::asio::ip::address& address,
                                                 boost::system::error_code& ec);
    // Called with mutex_ held: every use of an acceptor is, so stop() may come from any thread.
    void accept_locked(Socket& socket);
    void on_accept(Socket& socket, boost::system::error_code ec, boost::asio::ip::tcp::socket connection);

    const std::shared_ptr<SharedState> state_;
    const std::filesystem::path access_file_;

    std::mutex mutex_;
    std::vector<std::unique_ptr<Socket>> sockets_;  // filled by listen(), fixed from then on
    bool stopped_ = false;
    std::uint64_t counter_ = 0;  // the last connection id handed out
};

}  // namespace glasshand_daemon::viewer
