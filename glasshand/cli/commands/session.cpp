#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "cli/commands/commands.hpp"
#include "glasshand_daemon/paths.hpp"
#include "glasshand_daemon/run_server.hpp"
#include "session_manager.hpp"

namespace glasshand::cli::commands::session {

namespace gp = glasshand_protocol;

asio::awaitable<CommandResult> list_sessions(const Output& out) {
    if (auto why = glasshand_daemon::check_base_dir()) spdlog::warn("{}", *why);
    gp::ResponseData::SessionList list;
    for (const std::string& name : SessionManager::list_sessions()) {
        gp::SessionSummary summary{name, gp::ConnectionState::disconnected, std::nullopt};
        SessionManager manager(name);
        if (manager.is_daemon_alive()) {
            auto conn = co_await ipc_client::try_connect(glasshand_daemon::get_socket_path(name).string(), 1, 100);
            if (conn.ok()) {
                IpcClient client = std::move(conn).value();
                auto response = co_await client.send(gp::Request(gp::Request::SessionInfo{}), 5000);
                if (response.ok() && response.value().data) {
                    if (const auto* info = std::get_if<gp::SessionInfo>(&response.value().data->kind)) {
                        summary.state = info->state;
                        summary.host = info->host;
                    }
                }
            }
        }
        list.sessions.push_back(std::move(summary));
    }
    out.print_response(gp::Response::ok(gp::ResponseData(std::move(list))));
    co_return 0;
}

asio::awaitable<CommandResult> run(const SessionArgs& args, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    if (std::holds_alternative<cli::session::List>(args.action)) co_return co_await list_sessions(out);
    if (std::holds_alternative<cli::session::Info>(args.action)) {
        co_return co_await request_road(session, out, timeout,
                                        []() -> Built { return gp::Request(gp::Request::SessionInfo{}); },
                                        RoadOptions{true, true});
    }
    // The daemon role: runs until the daemon shuts down. The name is checked before any file is touched.
    if (auto refused = check_session_files(session, out)) co_return *refused;
    auto result = co_await glasshand_daemon::run_server(session);
    if (!result.ok()) co_return gp::err(result.error());
    co_return 0;
}

}  // namespace glasshand::cli::commands::session
