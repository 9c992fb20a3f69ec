/*
 * Client end of the daemon's Unix socket. `connect` races the socket connect against a 15-second
 * timer, then accepts the peer only if its credentials show this process's effective uid. `send`
 * writes one encoded request line. It first drains, without blocking, whatever reply bytes have
 * already arrived, then races `read_response` against a timer, and both feed the same
 * `LineFramer`. `decode_line` turns the first line into a Response and reports an answer cut off
 * by the end of the stream as `kClosedEarly`. `try_connect` retries `connect`, and
 * `expire_after_ms` is the timer helper shared with the commands.
 */
#include "ipc_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "glasshand_protocol/json.hpp"
#include "glasshand_util/lines.hpp"

namespace glasshand {

namespace gp = glasshand_protocol;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

void expire_after_ms(asio::steady_timer& timer, std::uint64_t ms) {
    // About 100 years; the clock's nanosecond count overflows after ~292.
    constexpr std::uint64_t kForever = 100ULL * 365 * 24 * 3600 * 1000;
    if (ms >= kForever)
        timer.expires_at(asio::steady_timer::time_point::max());
    else
        timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

namespace {

IoError io_error(const boost::system::error_code& ec) {
    // The value is carried over into the system category, with Boost's message kept for people.
    return IoError{std::error_code(ec.value(), std::system_category()), ec.message()};
}

}  // namespace

asio::awaitable<ConnectResult> IpcClient::connect(std::string path) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor);
    asio::steady_timer timer(executor);
    timer.expires_after(kConnectTimeout);
    asio::local::stream_protocol::endpoint endpoint;
    // Building the endpoint throws when the path does not fit a Unix socket address; that is
    // reported as filename_too_long instead of escaping.
    try {
        endpoint = asio::local::stream_protocol::endpoint(path);
    } catch (const std::exception&) {
        co_return gp::err(IoError{std::make_error_code(std::errc::filename_too_long), "Socket path is too long"});
    }
    auto result =
        co_await (socket.async_connect(endpoint, as_tuple(use_awaitable)) || timer.async_wait(as_tuple(use_awaitable)));
    // Index 1 means the timer finished first; the `||` operator cancels the other branch.
    if (result.index() == 1) {
        co_return gp::err(
            IoError{std::make_error_code(std::errc::timed_out),
                    "Connection to daemon timed out after " + std::to_string(kConnectTimeout.count()) + "s"});
    }
    auto [ec] = std::get<0>(result);
    if (ec) co_return gp::err(io_error(ec));

    // Only a daemon of this user may answer: check who is on the other end.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        int e = errno;
        co_return gp::err(IoError{std::error_code(e, std::system_category()),
                                  "Cannot identify the daemon: " + std::system_category().message(e)});
    }
    // Compared with the effective uid, the identity this process acts under.
    if (cred.uid != ::geteuid()) {
        co_return gp::err(IoError{std::make_error_code(std::errc::permission_denied),
                                  "Daemon socket belongs to another user (uid " + std::to_string(cred.uid) + ")"});
    }
    co_return IpcClient(std::move(socket));
}

asio::awaitable<gp::Result<gp::Response>> IpcClient::send(const gp::Request& request, std::uint64_t timeout_ms) {
    std::string line = gp::encode_request(request);
    line += '\n';
    auto [wec, written] = co_await asio::async_write(stream_, asio::buffer(line), as_tuple(use_awaitable));
    if (wec) co_return gp::err(wec.message());
    if (written != line.size()) co_return gp::err(std::string("failed to write whole buffer"));

    // A line that has already arrived is the answer whatever the limit, 0 included:
    // take what is waiting before the timer starts.
    glasshand_util::LineFramer lines;
    {
        boost::system::error_code ec;
        stream_.non_blocking(true, ec);
        std::vector<char> chunk(kReadChunk);
        while (!ec && !lines.has_line()) {
            const std::size_t n = stream_.read_some(asio::buffer(chunk), ec);
            lines.feed(std::string_view(chunk.data(), n));
            // At end of stream the framer is finished; the non-empty `ec` then ends the loop.
            if (ec == asio::error::eof) lines.finish();
        }
        boost::system::error_code ignored;
        // Blocking mode is restored, so the socket goes on to the asynchronous read in the mode it
        // had before.
        stream_.non_blocking(false, ignored);
        if (auto first = lines.next()) co_return decode_line(first->text, lines.finished());
        if (lines.finished()) co_return decode_line(std::string_view(), true);  // closed without a byte
        // would_block or try_again only means nothing is waiting yet; any other error ends the
        // request.
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return gp::err(ec.message());
    }

    asio::steady_timer timer(co_await asio::this_coro::executor);
    expire_after_ms(timer, timeout_ms);
    // `read_response` continues with the same framer, so a partial line drained above is not lost.
    auto result = co_await (read_response(lines) || timer.async_wait(as_tuple(use_awaitable)));
    if (result.index() == 1) co_return gp::err(std::string(kTimedOut));
    co_return std::get<0>(std::move(result));
}

asio::awaitable<gp::Result<gp::Response>> IpcClient::read_response(glasshand_util::LineFramer& lines) {
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
        if (ec == asio::error::eof) {
            lines.finish();
        } else if (ec) {
            co_return gp::err(ec.message());
        } else {
            lines.feed(std::string_view(chunk.data(), n));
        }
        // Bytes after the first line feed are not part of the answer.
        if (auto first = lines.next()) co_return decode_line(first->text, lines.finished());
        // The stream ended with no line feed and nothing buffered.
        if (lines.finished()) co_return decode_line(std::string_view(), true);  // closed without a byte
    }
}

// For example, if the stream ends after `{"ok":tr`, decoding fails and the caller gets
// `kClosedEarly` instead of a parse error. A whole answer that lacks its line feed still decodes
// normally.
gp::Result<gp::Response> IpcClient::decode_line(std::string_view line, bool cut_short) {
    const auto text = glasshand_util::line_text(line);
    // Nothing, or only the start of an answer, and then the end of the stream: the daemon went
    // away (a whole answer without its line feed still counts).
    if (cut_short && (!text || text->empty())) return gp::err(std::string(kClosedEarly));
    // `line_text` gives no text when the bytes are not valid UTF-8.
    if (!text) return gp::err(std::string("stream did not contain valid UTF-8"));
    auto response = gp::decode_response(*text);
    if (!response.ok() && cut_short) return gp::err(std::string(kClosedEarly));
    return response;
}

namespace ipc_client {

asio::awaitable<ConnectResult> try_connect(std::string path, std::uint32_t max_attempts, std::uint64_t delay_ms) {
    IoError last{std::make_error_code(std::errc::io_error), "No connection attempts made"};
    // With max_attempts 0 the loop never runs and the error is "No connection attempts made". The
    // session list calls this with (1, 100): one try, after which a failure also costs a 100 ms
    // sleep.
    for (std::uint32_t attempt = 1; attempt <= max_attempts && attempt != 0; ++attempt) {
        auto r = co_await IpcClient::connect(path);
        if (r.ok()) co_return std::move(r).value();
        last = r.error();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        expire_after_ms(timer, delay_ms);
        co_await timer.async_wait(as_tuple(use_awaitable));
        // The sleep comes before this check, so the last failed attempt is still followed by
        // `delay_ms`. Breaking here keeps `++attempt` from wrapping to 0 when max_attempts is the
        // u32 maximum.
        if (attempt == max_attempts) break;
    }
    co_return gp::err(last);
}

}  // namespace ipc_client

}  // namespace glasshand
