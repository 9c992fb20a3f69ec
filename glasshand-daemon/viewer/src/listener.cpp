#include "listener.hpp"

#include "http_session.hpp"

#include <glasshand_util/viewer_access.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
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

namespace {

// A machine without an IPv6 loopback: no IPv6 at all, or no ::1 to bind.
bool no_ipv6_loopback(const boost::system::error_code& ec) {
    return ec == boost::system::errc::address_family_not_supported || ec == boost::system::errc::address_not_available;
}

std::string address_text(const asio::ip::address& address, std::uint16_t port) {
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(port);
}

}  // namespace

Listener::Listener(std::shared_ptr<SharedState> state, std::filesystem::path access_file)
    : state_(std::move(state)), access_file_(std::move(access_file)) {}

Result<void> Listener::open_locked(Socket& socket, const asio::ip::address& address, boost::system::error_code& ec) {
    const tcp::endpoint endpoint(address, state_->port());
    auto& acceptor = socket.acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // [::1] only: an IPv6 socket that also took IPv4 would clash with the 127.0.0.1 one.
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    // Lets a stopped viewer's port be taken again while old connections linger in TIME_WAIT; a port
    // that another socket listens on still fails to bind.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return glasshand_protocol::ok();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return err("cannot listen on " + address_text(address, endpoint.port()) + ": " + ec.message());
}

Result<void> Listener::listen() {
    const std::uint16_t port = state_->port();
    std::lock_guard lk(mutex_);
    auto close_all = [this] {
        boost::system::error_code ignored;
        for (auto& socket : sockets_) socket->acceptor.close(ignored);
        sockets_.clear();
    };
    // Browsers try `localhost` on ::1 first: both loopbacks are held, or the viewer does not start.
    for (const char* host : {"127.0.0.1", "::1"}) {
        const auto address = asio::ip::make_address(host);
        auto socket = std::make_unique<Socket>(state_->runtime());
        boost::system::error_code ec;
        if (auto opened = open_locked(*socket, address, ec); !opened) {
            if (address.is_v6() && no_ipv6_loopback(ec)) {
                spdlog::debug("No IPv6 loopback on this machine ({}): the viewer serves 127.0.0.1 alone", ec.message());
                continue;
            }
            close_all();
            return err(opened.error());
        }
        sockets_.push_back(std::move(socket));
    }
    if (!access_file_.empty()) {
        std::string error;
        if (!glasshand_util::write_viewer_access(access_file_, {port, state_->label(), state_->token()}, error)) {
            close_all();
            return err(error);
        }
    }
    for (const auto& socket : sockets_)
        spdlog::info("WebSocket server listening on ws://{}",
                     address_text(socket->acceptor.local_endpoint().address(), port));
    return glasshand_protocol::ok();
}

void Listener::start() {
    std::lock_guard lk(mutex_);
    for (auto& socket : sockets_) accept_locked(*socket);
}

void Listener::stop() {
    {
        std::lock_guard lk(mutex_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& socket : sockets_) {
            boost::system::error_code ec;
            socket->acceptor.close(ec);
            socket->retry.cancel();
        }
    }
    if (access_file_.empty()) return;
    const glasshand_util::ViewerAccess access{state_->port(), state_->label(), state_->token()};
    glasshand_util::remove_viewer_access(access_file_, access);
    glasshand_util::remove_viewer_page(access_file_.parent_path() / glasshand_util::kViewerPageFileName, access);
}

void Listener::accept_locked(Socket& socket) {
    if (stopped_) return;
    socket.acceptor.async_accept(
        asio::make_strand(state_->runtime()),
        [self = shared_from_this(), &socket](boost::system::error_code ec, tcp::socket connection) {
            self->on_accept(socket, ec, std::move(connection));
        });
}

void Listener::on_accept(Socket& socket, boost::system::error_code ec, tcp::socket connection) {
    std::uint64_t id = 0;
    {
        std::lock_guard lk(mutex_);
        if (stopped_) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            spdlog::error("Failed to accept connection: {}", ec.message());
            // Out of descriptors and the like: give the system a moment instead of spinning.
            socket.retry.expires_after(std::chrono::milliseconds(100));
            socket.retry.async_wait([self = shared_from_this(), &socket](boost::system::error_code wait_ec) {
                if (wait_ec) return;
                std::lock_guard relk(self->mutex_);
                self->accept_locked(socket);
            });
            return;
        }
        accept_locked(socket);
        id = ++counter_;
    }
    auto session = std::make_shared<HttpSession>(state_, std::move(connection), id);
    // Connections that sit silent before their request cannot keep a real one out: when every
    // pending slot is taken, the oldest connection makes room.
    if (auto evicted = state_->add_pending(id, session)) {
        spdlog::debug("Dropping the oldest connection still before its request: too many of them");
        evicted->evict();
    }
    session->start();
}

}  // namespace glasshand_daemon::viewer
