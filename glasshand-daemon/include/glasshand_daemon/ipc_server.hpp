// The daemon's listening Unix-domain stream socket.
#pragma once

#include <glasshand_protocol/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>
#include <system_error>

namespace glasshand_daemon {

// The error of IpcServer::bind and IpcServer::accept: an operating-system error.
class IpcError {
public:
    enum class Kind { Io };

    explicit IpcError(std::error_code ec) : ec_(ec) {}
    static IpcError io(std::error_code ec) { return IpcError(ec); }

    Kind kind() const { return Kind::Io; }
    // The underlying system error.
    const std::error_code& source() const { return ec_; }
    // "IO error: " and the system error's text.
    std::string message() const { return "IO error: " + ec_.message(); }

private:
    std::error_code ec_;
};

// The listening socket and its path. Destroying it closes the socket but leaves the socket file.
class IpcServer {
public:
    using socket_type = boost::asio::local::stream_protocol::socket;

    // Removes whatever (still) exists at `path`, then binds and listens there. `executor` runs the
    // acceptor's waits.
    static glasshand_protocol::Result<IpcServer, IpcError> bind(const std::string& path,
                                                                boost::asio::any_io_executor executor);

    // The next connection, its socket bound to `socket_executor`. Cancelling the wait (for example
    // when another wait of the server loop wins) completes it with operation_aborted.
    boost::asio::awaitable<glasshand_protocol::Result<socket_type, IpcError>> accept(
        boost::asio::any_io_executor socket_executor);

    const std::string& path() const { return path_; }
    // Stops listening; the socket file stays.
    void close();

private:
    IpcServer(boost::asio::local::stream_protocol::acceptor acceptor, std::string path)
        : acceptor_(std::move(acceptor)), path_(std::move(path)) {}

    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::string path_;
};

}  // namespace glasshand_daemon
