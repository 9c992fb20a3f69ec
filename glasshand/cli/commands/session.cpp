#include <dlfcn.h>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"
#include "glasshand_util/daemon_library.hpp"
#include "glasshand_util/paths.hpp"
#include "session_manager.hpp"

namespace glasshand::cli::commands::session {

namespace gp = glasshand_protocol;

asio::awaitable<CommandResult> list_sessions(const Output& out) {
    // A base directory this user may not use is an error, not an empty list: its sessions, if
    // any, are not this user's.
    if (auto why = glasshand_util::check_base_dir()) {
        out.print_error("unsafe_base_dir", *why);
        co_return 1;
    }
    gp::ResponseData::SessionList list;
    for (const std::string& name : SessionManager::list_sessions()) {
        gp::SessionSummary summary{name, gp::ConnectionState::disconnected, std::nullopt};
        SessionManager manager(name);
        if (manager.is_daemon_alive()) {
            auto conn = co_await ipc_client::try_connect(glasshand_util::get_socket_path(name).string(), 1, 100);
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

int run_daemon(const std::string& session, const Output& out) {
    // The name is checked before any file is touched.
    if (auto refused = check_session_files(session, out)) return *refused;
    auto library = find_daemon_library();
    if (!library.ok()) {
        spdlog::error("{}", library.error());
        return 1;
    }
    // Loaded for good: the daemon's threads run in it until the process ends.
    void* handle = ::dlopen(library.value().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        spdlog::error("Cannot load the daemon library {}: {}", library.value(), ::dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<glasshand_util::daemon_library::Entry>(
        ::dlsym(handle, glasshand_util::daemon_library::kEntrySymbol));
    if (entry == nullptr) {
        spdlog::error("The daemon library {} has no entry point {}", library.value(),
                      glasshand_util::daemon_library::kEntrySymbol);
        return 1;
    }
    return entry(session.c_str());
}

}  // namespace glasshand::cli::commands::session

namespace glasshand::cli {

using namespace syntax;

argparse::Command SessionArgs::grammar() {
    return cmd("session", "Session management", {},
               {cmd("list", "List active sessions"), cmd("info", "Get current session info"),
                cmd("daemon", "Run as background daemon for this session (starts automatically on connect)")});
}

SessionArgs SessionArgs::parse(const argparse::Matches& sub) {
    const Matches& a = need_sub(sub);
    if (a.name == "list") return SessionArgs{session::List{}};
    if (a.name == "info") return SessionArgs{session::Info{}};
    return SessionArgs{session::Daemon{}};
}

asio::awaitable<CommandResult> SessionArgs::run(SessionArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::session;
    if (std::holds_alternative<cli::session::List>(args.action)) co_return co_await list_sessions(inv.out);
    if (std::holds_alternative<cli::session::Info>(args.action)) {
        co_return co_await request_road(
            inv, []() -> Built { return gp::Request(gp::Request::SessionInfo{}); }, RoadOptions{true, true});
    }
    // The daemon role runs on a runtime of its own; the entry point starts it before any runtime
    // of the client exists, so this path is taken only by a caller that comes here directly.
    co_return run_daemon(inv.session, inv.out);
}

}  // namespace glasshand::cli
