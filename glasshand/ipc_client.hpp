// Client side of the session socket: one request line out, one response line back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "glasshand_protocol/request.hpp"
#include "glasshand_protocol/response.hpp"
#include "glasshand_protocol/result.hpp"
#include "glasshand_util/lines.hpp"

namespace glasshand {

namespace asio = boost::asio;

// An I/O error: the system's code and a message for people.
struct IoError {
    std::error_code code;
    std::string message;
};

class IpcClient;
using ConnectResult = glasshand_protocol::Result<IpcClient, IoError>;

class IpcClient {
public:
    static constexpr std::chrono::seconds kConnectTimeout{15};
    // The error of `send` when no answer arrived within its time limit.
    static constexpr std::string_view kTimedOut = "Request timed out";
    // The error of `send` when the connection ended before a whole answer had arrived.
    static constexpr std::string_view kClosedEarly =
        "The daemon closed the connection before answering; the session may have ended";

    explicit IpcClient(asio::local::stream_protocol::socket stream) : stream_(std::move(stream)) {}
    IpcClient(IpcClient&&) = default;
    IpcClient& operator=(IpcClient&&) = default;

    // Connects to the daemon socket at `path` within 15 seconds. The peer must
    // run as the same user as this process.
    static asio::awaitable<ConnectResult> connect(std::string path);

    // Writes `request` as one line, then waits at most `timeout_ms` for one
    // response line (`kTimedOut` when none arrives in time).
    asio::awaitable<glasshand_protocol::Result<glasshand_protocol::Response>> send(
        const glasshand_protocol::Request& request, std::uint64_t timeout_ms);

    asio::local::stream_protocol::socket& socket() { return stream_; }

private:
    // Bytes asked of the socket per read; a longer response line simply takes several reads.
    static constexpr std::size_t kReadChunk = 64 * 1024;

    // Reads until the first line feed (or the end of the stream), after the
    // bytes already in `lines`, and decodes that line.
    asio::awaitable<glasshand_protocol::Result<glasshand_protocol::Response>> read_response(
        glasshand_util::LineFramer& lines);
    // `cut_short`: the stream ended before a line feed, so `line` may be an answer cut off.
    static glasshand_protocol::Result<glasshand_protocol::Response> decode_line(std::string_view line, bool cut_short);

    asio::local::stream_protocol::socket stream_;
};

namespace ipc_client {
// Up to `max_attempts` connects, sleeping `delay_ms` after each failed one;
// the error of the last attempt, or "No connection attempts made".
asio::awaitable<ConnectResult> try_connect(std::string path, std::uint32_t max_attempts, std::uint64_t delay_ms);
}  // namespace ipc_client

// Sets `timer` to expire after `ms` milliseconds. Durations too long for the
// clock (up to the u64 maximum) wait for ever instead of wrapping around.
void expire_after_ms(asio::steady_timer& timer, std::uint64_t ms);

}  // namespace glasshand
