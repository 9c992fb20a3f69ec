// The request dispatcher and the per-connection line protocol.
#include "glasshand_daemon/daemon.hpp"
#include "glasshand_daemon/handlers.hpp"
#include "glasshand_daemon/ocr/service.hpp"

#include <glasshand_util/lines.hpp>
#include <glasshand_util/secret.hpp>
#include <glasshand_util/viewer_access.hpp>

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <variant>

namespace glasshand_daemon {

namespace asio = boost::asio;
using glasshand_protocol::ErrorCode;
using glasshand_protocol::Request;
using glasshand_protocol::Response;

DaemonContext DaemonContext::create(std::string session_name, const std::filesystem::path& session_dir) {
    DaemonContext ctx;
    ctx.session_name = std::move(session_name);
    ctx.session = std::make_shared<SessionSlot>();
    ctx.automation = std::make_shared<AutomationSlot>(std::in_place, automation::AutomationState::create(session_dir));
    ctx.ws_server = std::make_shared<ViewerSlot>();
    ctx.connect_serial = std::make_shared<sync::AsyncMutex>();
    ctx.last_pointer = std::make_shared<std::atomic<std::uint32_t>>(0);
    ctx.start_time = std::chrono::steady_clock::now();
    ctx.connector = default_connector();
    ctx.viewer_starter = default_viewer_starter();
    ctx.viewer_access_file = session_dir / glasshand_util::kViewerAccessFileName;
    ctx.ocr_jobs = std::make_shared<ocr::Jobs>();
    return ctx;
}

BuildFeatures BuildFeatures::of_this_build() {
    BuildFeatures f;
#ifdef GLASSHAND_HAVE_DRIVES
    f.drives = true;
#endif
#ifdef GLASSHAND_HAVE_AUTOMATION
    f.automation = true;
#endif
#ifdef GLASSHAND_HAVE_VIEWER
    f.viewer = true;
#endif
    return f;
}

Connector default_connector() {
    return [](ConnectParams p) { return RdpSession::connect(std::move(p)); };
}

// Each request kind goes to the handler overload for its record (handlers.hpp). std::visit needs one
// for every kind, so a kind without its handler does not compile.
asio::awaitable<Response> process_request(Request request, DaemonContext ctx) {
    co_return co_await std::visit([&](auto& kind) { return handlers::handle(std::move(kind), ctx); }, request.kind);
}

namespace {
// True once the peer of `fd` has closed its connection. A client that has only shut down its
// sending side still reads the answer, so it has not gone.
bool peer_closed(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}
}  // namespace

asio::awaitable<glasshand_protocol::Result<void>> handle_client(asio::local::stream_protocol::socket socket,
                                                                DaemonContext ctx) {
    // The socket outlives every request served here, so its descriptor stays valid for the check.
    ctx.client_gone = [fd = socket.native_handle()] { return peer_closed(fd); };
    std::vector<char> buf(8192);
    glasshand_util::LineFramer lines(ctx.max_request_line);

    for (;;) {
        // Read until a whole line is buffered (or the stream ends).
        std::optional<glasshand_util::LineFramer::Line> line = lines.next();
        while (!line && !lines.finished()) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof) {
                lines.finish();
            } else if (ec) {
                co_return glasshand_protocol::err(ec.message());
            } else {
                lines.feed(std::string_view(buf.data(), n));
                // A request can carry a password: no copy of it stays in the read buffer.
                glasshand_util::wipe(buf.data(), n);
            }
            line = lines.next();
        }
        if (!line) co_return glasshand_protocol::ok();  // end of stream

        Response response;
        bool shutdown = false;
        std::optional<std::string> connect_host;  // set for a connect request
        if (line->too_long) {
            response =
                Response::failure(ErrorCode::invalid_request, "Invalid request: line longer than " +
                                                                  std::to_string(ctx.max_request_line) + " bytes");
        } else {
            const auto text = glasshand_util::line_text(line->text);
            // A line wipes its text when it goes, on this way out too.
            if (!text) co_return glasshand_protocol::err("stream did not contain valid UTF-8");
            auto parsed = glasshand_protocol::decode_request(*text);
            if (!parsed) {
                response = Response::failure(ErrorCode::invalid_request, "Invalid request: " + parsed.error());
            } else {
                shutdown = std::holds_alternative<Request::Shutdown>(parsed.value().kind);
                if (const auto* connect = std::get_if<glasshand_protocol::ConnectRequest>(&parsed.value().kind))
                    connect_host = connect->host;
                response = co_await process_request(std::move(parsed).value(), ctx);
            }
        }
        glasshand_util::wipe(line->text);

        std::string out = glasshand_protocol::encode_response(response);
        out += '\n';
        auto [wec, written] =
            co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (wec && connect_host) {
            // The client stopped waiting (its time limit or an interrupt) and went away, while the
            // connect went on: say how it ended, since nobody else will.
            if (response.success)
                spdlog::info("Connect to {} completed after its client left; the session stays connected",
                             *connect_host);
            else
                spdlog::info("Connect to {} failed after its client left: {}", *connect_host,
                             response.error ? response.error->message : std::string("no details"));
            co_return glasshand_protocol::ok();
        }
        if (wec) co_return glasshand_protocol::err(wec.message());

        if (shutdown) {
            spdlog::info("Shutdown request received, signaling daemon to exit");
            ctx.shutdown_tx.send(sync::Notice{});
            co_return glasshand_protocol::ok();
        }
    }
}

}  // namespace glasshand_daemon
