/*
 * Owns the daemon's listening Unix stream socket. bind clears whatever is at the path, then opens,
 * binds and listens, and only after that signals readiness. accept hands each new connection to
 * the executor it is given. close stops the acceptor, which ends a pending accept with an error.
 */
#include "glasshand_daemon/ipc_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <glasshand_util/ready.hpp>

#include <unistd.h>

#include <cerrno>

namespace glasshand_daemon {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

glasshand_protocol::Result<IpcServer, IpcError> IpcServer::bind(const std::string& path,
                                                                asio::any_io_executor executor) {
    // A leftover file at the path would make bind fail with "address in use"; a missing one is
    // fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return glasshand_protocol::err(IpcError::io(std::error_code(errno, std::system_category())));
    stream::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(stream(), ec);
    // Each step runs only if the one before it succeeded, so `ec` carries the first failure.
    if (!ec) acceptor.bind(stream::endpoint(path), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return glasshand_protocol::err(IpcError::io(ec));
    // The socket accepts connections from here on: a client that started this daemon waits for this.
    glasshand_util::ready::notify();
    return IpcServer(std::move(acceptor), path);
}

asio::awaitable<glasshand_protocol::Result<IpcServer::socket_type, IpcError>> IpcServer::accept(
    asio::any_io_executor socket_executor) {
    auto [ec, socket] = co_await acceptor_.async_accept(socket_executor, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return glasshand_protocol::err(IpcError::io(ec));
    co_return std::move(socket);
}

void IpcServer::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace glasshand_daemon
