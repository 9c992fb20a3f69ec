// The daemon's shared state, the request dispatcher and the per-connection line protocol.
#pragma once

#include "glasshand_daemon/automation/bootstrap.hpp"
#include "glasshand_daemon/rdp_session.hpp"
#include "glasshand_daemon/session_slot.hpp"
#include "glasshand_daemon/sync/sync.hpp"
#include "glasshand_daemon/viewer/ws_server.hpp"

#include <glasshand_protocol/request.hpp>
#include <glasshand_protocol/response.hpp>
#include <glasshand_protocol/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace glasshand_daemon {

namespace ocr {
class Jobs;
}  // namespace ocr

using rdp_session::RdpSession;

// The viewer slot: at most one running viewer (null: none).
using ViewerSlot = sync::AsyncLocked<std::shared_ptr<WsServerHandle>>;
// The automation state.
using AutomationSlot = sync::AsyncLocked<automation::AutomationState>;

// Which optional subsystems this build provides (a connect asking for a missing one is refused).
struct BuildFeatures {
    bool drives = false;
    bool automation = false;
    bool viewer = false;
    static BuildFeatures of_this_build();
};

// Everything RdpSession::connect takes.
using ConnectParams = rdp_session::ConnectConfig;

// Opens an RDP session (RdpSession::connect unless replaced, e.g. by tests).
using Connector = std::function<boost::asio::awaitable<rdp_session::RdpResult<RdpSession>>(ConnectParams)>;

Connector default_connector();

// Longest request line the daemon reads; a longer one is answered "invalid_request" and skipped.
inline constexpr std::size_t kMaxRequestLine = 16 * 1024 * 1024;

// The shared state handed (as a copy: shared pieces by reference) to every connection task and
// request handler.
struct DaemonContext {
    std::string session_name;
    std::shared_ptr<SessionSlot> session;  // empty until a connect succeeds
    std::shared_ptr<AutomationSlot> automation;
    std::shared_ptr<ViewerSlot> ws_server;
    std::shared_ptr<sync::AsyncMutex> connect_serial;          // one connect request at a time
    std::shared_ptr<std::atomic<std::uint32_t>> last_pointer;  // x << 16 | y of the last pointer event sent
    std::chrono::steady_clock::time_point start_time;
    sync::BroadcastSender<sync::Notice> shutdown_tx;
    sync::BoundedSender<sync::Notice> rdp_dropped_tx;
    // The viewer's frame rate, read once at start-up with get_stream_fps.
    std::uint32_t stream_fps = 10;
    // Where a running viewer keeps its port and access token (in the session directory).
    std::filesystem::path viewer_access_file;
    Connector connector;
    ViewerStarter viewer_starter;
    BuildFeatures features = BuildFeatures::of_this_build();
    std::chrono::steady_clock::duration clipboard_get_timeout = std::chrono::seconds(10);
    std::size_t max_request_line = kMaxRequestLine;
    // Set by the connection task: true once its client has closed the connection, so a long
    // request whose answer nobody will read can stop early (empty outside a client connection).
    std::function<bool()> client_gone;
    // The recognitions of locate requests under way: the daemon's end stops them and waits for
    // their answers before its I/O context goes.
    std::shared_ptr<ocr::Jobs> ocr_jobs;

    // Fresh shared pieces: empty slots, automation state for `session_dir`, the real connector and
    // viewer. The shutdown and drop queues are left for the caller to create.
    static DaemonContext create(std::string session_name, const std::filesystem::path& session_dir);
};

// Routes one request to its handler; every failure becomes a failed Response.
boost::asio::awaitable<glasshand_protocol::Response> process_request(glasshand_protocol::Request request,
                                                                     DaemonContext ctx);

// Serves one client connection: one request per line in, one response per line out, until end of
// stream or a shutdown request (which then raises the shutdown broadcast).
boost::asio::awaitable<glasshand_protocol::Result<void>> handle_client(
    boost::asio::local::stream_protocol::socket socket, DaemonContext ctx);

// run_server with a hook that may adjust the daemon's context before it starts serving (tests use
// it to put in a stand-in connector or viewer).
boost::asio::awaitable<glasshand_protocol::Result<void>> run_daemon(std::string session_name,
                                                                    std::function<void(DaemonContext&)> configure);

}  // namespace glasshand_daemon
