#include "listener.hpp"

#include "http_session.hpp"

#include <glasshand_util/viewer_access.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <utility>

namespace glasshand_daemon::viewer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using glasshand_protocol::err;
using glasshand_protocol::Result;

Listener::Listener(std::shared_ptr<SharedState> state, std::filesystem::path access_file)
    : state_(std::move(state)),
      access_file_(std::move(access_file)),
      acceptor_(state_->runtime()),
      retry_timer_(state_->runtime()) {}

Result<void> Listener::listen() {
    const std::uint16_t port = state_->port();
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code ec;
    std::lock_guard lk(mutex_);
    acceptor_.open(endpoint.protocol(), ec);
    // Lets a stopped viewer's port be taken again while old connections linger in TIME_WAIT; a port
    // that another socket listens on still fails to bind.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor_.close();
        return err("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    }
    if (!access_file_.empty()) {
        std::string error;
        if (!glasshand_util::write_viewer_access(access_file_, {port, state_->token()}, error)) {
            acceptor_.close();
            return err(error);
        }
    }
    spdlog::info("WebSocket server listening on ws://127.0.0.1:{}", port);
    return glasshand_protocol::ok();
}

void Listener::start() {
    std::lock_guard lk(mutex_);
    accept_locked();
}

void Listener::stop() {
    {
        std::lock_guard lk(mutex_);
        if (stopped_) return;
        stopped_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        retry_timer_.cancel();
    }
    if (!access_file_.empty()) glasshand_util::remove_viewer_access(access_file_, {state_->port(), state_->token()});
}

void Listener::accept_locked() {
    if (stopped_) return;
    acceptor_.async_accept(asio::make_strand(state_->runtime()),
                           [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                               self->on_accept(ec, std::move(socket));
                           });
}

void Listener::on_accept(boost::system::error_code ec, tcp::socket socket) {
    std::uint64_t id = 0;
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
        id = ++counter_;
    }
    auto connection = std::make_shared<HttpSession>(state_, std::move(socket), id);
    // Connections that sit silent before their request cannot keep a real one out: when every
    // pending slot is taken, the oldest connection makes room.
    if (auto evicted = state_->add_pending(id, connection)) {
        spdlog::debug("Dropping the oldest connection still before its request: too many of them");
        evicted->evict();
    }
    connection->start();
}

}  // namespace glasshand_daemon::viewer
