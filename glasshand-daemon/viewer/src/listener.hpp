// The viewer's listening socket on 127.0.0.1: accepts connections, numbers them in accept order and
// starts an HTTP session for each. It also owns the access file that names the port and the token
// while the viewer listens.
#pragma once

#include "shared_state.hpp"

#include <glasshand_protocol/result.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace glasshand_daemon::viewer {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<SharedState> state, std::filesystem::path access_file);

    // Binds 127.0.0.1 on the state's port and writes the access file (when one is named).
    glasshand_protocol::Result<void> listen();
    // Starts accepting.
    void start();
    // Closes the listening socket before it returns and removes the access file; calling it again
    // does nothing.
    void stop();

private:
    // Called with mutex_ held: every use of the acceptor is, so stop() may come from any thread.
    void accept_locked();
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

    const std::shared_ptr<SharedState> state_;
    const std::filesystem::path access_file_;

    std::mutex mutex_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    bool stopped_ = false;
    std::uint64_t counter_ = 0;  // the last connection id handed out
};

}  // namespace glasshand_daemon::viewer
