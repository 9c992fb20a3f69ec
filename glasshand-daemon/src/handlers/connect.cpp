#include "common.hpp"

#include "glasshand_daemon/rdpdr/drive_devices.hpp"
#ifdef GLASSHAND_HAVE_AUTOMATION
#include "glasshand_daemon/automation/dvc_channel.hpp"
#endif

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

namespace glasshand_daemon::handlers {

using automation::AutomationBootstrap;
using glasshand_protocol::ConnectRequest;
using glasshand_protocol::ErrorCode;
using glasshand_protocol::ResponseData;

namespace connect {

std::optional<std::string> missing_feature(const ConnectRequest& request, const BuildFeatures& features) {
    if (!request.drives.empty() && !features.drives) return "This build does not provide drive redirection (--drive)";
    if (request.enable_win_automation && !features.automation)
        return "This build does not provide Windows UI automation (--enable-win-automation)";
    if (request.stream_port != 0 && !features.viewer)
        return "This build does not provide the live viewer (--stream-port)";
    return std::nullopt;
}

}  // namespace connect

boost::asio::awaitable<Response> handle(ConnectRequest request, DaemonContext ctx) {
    using namespace connect;
    // Options whose subsystem this build lacks are refused before anything happens.
    if (auto missing = missing_feature(request, ctx.features))
        co_return Response::failure(ErrorCode::not_supported, *missing);

    // Connect requests run one at a time, so two of them can never both think the slot is theirs.
    auto serial = co_await ctx.connect_serial->lock();

    // A new connect replaces the previous session.
    if (auto old = ctx.session->exchange(nullptr)) {
        spdlog::info("Disconnecting existing session before new connection");
        (void)co_await old->disconnect();
    }

    // Automation of an earlier session is cleaned up.
    {
        auto state = co_await ctx.automation->lock();
        if (state->enabled) (void)co_await AutomationBootstrap::cleanup(*state);
    }

    // The drive list, with the automation drive last when automation is set up. The agent only
    // reads its scripts: the server may not change that drive.
    std::vector<glasshand_protocol::DriveMapping> drives = request.drives;
    std::vector<rdpdr::ServedDrive> served;
    for (const auto& d : drives) served.push_back({d, rdpdr::DriveAccess::read_write});
    if (request.enable_win_automation) {
        auto state = co_await ctx.automation->lock();
        auto r = co_await AutomationBootstrap::initialize(*state);
        if (r) {
            drives.push_back(automation::get_drive_mapping(*state));
            served.push_back({drives.back(), rdpdr::DriveAccess::read_only});
        } else {
            spdlog::warn("Failed to initialize automation directory: {}", r.error());
        }
    }

    // One line per mapped drive.
    for (std::size_t i = 0; i < drives.size(); ++i)
        spdlog::info("Drive {}: name={}, path={}", i + 1, drives[i].name, drives[i].path);

    // The one record the connection is made with, down to the session's own thread.
    ConnectParams params;
    params.host = request.host;
    params.port = request.port;
    params.username = request.username;
    params.password = std::move(request.password);
    params.domain = request.domain;
    params.width = request.width;
    params.height = request.height;
    if (!drives.empty() && ctx.features.drives) params.drive_devices = rdpdr::make_drive_devices(served);
    params.drives = std::move(drives);
#ifdef GLASSHAND_HAVE_AUTOMATION
    if (request.enable_win_automation) {
        auto state = co_await ctx.automation->lock();
        params.dynamic_channel = automation::dynamic_channel_for(state->dvc_state);
    }
#endif
    params.drop_notifier = ctx.rdp_dropped_tx;

    // Connect.
    auto connected = co_await ctx.connector(std::move(params));
    if (!connected) co_return Response::failure(ErrorCode::connection_failed, connected.error().message());
    auto session = std::make_shared<RdpSession>(std::move(connected).value());

    // The session takes its slot.
    const std::string host = session->host();
    const std::uint16_t width = session->width();
    const std::uint16_t height = session->height();
    if (auto stray = ctx.session->exchange(std::move(session))) {
        // Cannot happen while connects are serialised; never drop a session without telling its
        // task to shut down (a dropped handle counts as a lost connection).
        (void)co_await stray->disconnect();
    }
    spdlog::info("Connected to {} ({}x{})", host, width, height);

    // The live viewer, once per daemon; whichever viewer runs hears of the new session's remote
    // copies (also after a reconnect, when it was started for an earlier session).
    {
        auto viewer = co_await ctx.ws_server->lock();
        if (request.stream_port != 0) {
            if (*viewer) {
                spdlog::info("WebSocket server already running");
            } else {
                // The viewer ticks at the daemon's rate, on its own tasks, until end_session stops it.
                auto executor = co_await boost::asio::this_coro::executor;
                ViewerConfig config{.port = request.stream_port,
                                    .fps = ctx.stream_fps,
                                    .quality = request.stream_quality,
                                    .serve_viewer = request.serve_viewer,
                                    .executor = executor,
                                    .access_file = ctx.viewer_access_file};
                auto started = ctx.viewer_starter(config, ctx.session);
                if (started) {
                    spdlog::info("WebSocket streaming enabled on port {}", request.stream_port);
                    *viewer = std::move(started).value();
                } else {
                    spdlog::warn("Failed to start WebSocket server: {}", started.error());
                }
            }
        }
        if (*viewer) {
            if (auto current = ctx.session->get()) {
                auto [tx, rx] = sync::make_unbounded_queue<sync::Notice>();
                current->set_clipboard_changed_notify(std::move(tx));
                (*viewer)->forward_clipboard_changes(std::move(rx));
                spdlog::info("Clipboard WebSocket integration enabled");
            }
        }
    }

    // The automation agent is started on the remote desktop; its failure does not fail the connect.
    if (request.enable_win_automation) {
        spdlog::info("Bootstrapping Windows UI Automation...");
        {
            // Input waits while the Run command is typed, so that none lands inside it; requests
            // that only read go on meanwhile.
            auto turn = co_await ctx.session->input();
            if (turn.session) {
                auto state = co_await ctx.automation->lock();
                auto r = co_await AutomationBootstrap::launch_agent(*state, *turn.session);
                if (!r) spdlog::warn("Failed to launch automation agent: {}", r.error().message());
            }
        }
        auto state = co_await ctx.automation->lock();
        auto r = co_await AutomationBootstrap::wait_for_agent(*state, automation::kHandshakeAttempts);
        if (!r) spdlog::warn("Automation agent handshake failed: {}", r.error());
    }

    co_return Response::ok(ResponseData::Connected{host, width, height});
}

boost::asio::awaitable<Response> handle(glasshand_protocol::Request::Disconnect, DaemonContext ctx) {
    const bool ended = co_await connect::end_session(ctx);
    co_return ended ? detail::ok() : not_connected();
}

namespace connect {

boost::asio::awaitable<bool> end_session(DaemonContext& ctx) {
    {
        auto viewer = co_await ctx.ws_server->lock();
        if (auto handle = std::exchange(*viewer, nullptr)) {
            spdlog::info("Stopping WebSocket streaming server");
            handle->stop();
        }
    }
    {
        auto state = co_await ctx.automation->lock();
        if (state->enabled) {
            auto r = co_await AutomationBootstrap::cleanup(*state);
            if (!r) spdlog::warn("Error cleaning up automation: {}", r.error());
        }
    }
    auto session = ctx.session->exchange(nullptr);
    if (!session) co_return false;
    (void)co_await session->disconnect();
    co_return true;
}

}  // namespace connect

}  // namespace glasshand_daemon::handlers
