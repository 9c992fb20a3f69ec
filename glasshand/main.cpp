// Entry point of `glasshand`: one command per process. The daemon role is loaded from its own
// library only when asked for, so every other command starts light.
#include <signal.h>

#include <cstdio>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "app.hpp"
#include "cli/commands/commands.hpp"
#include "glasshand_util/process_main.hpp"
#include "glasshand_util/secret.hpp"

namespace {

bool is_daemon_role(const glasshand::cli::Cli& cli) {
    const auto* session = std::get_if<glasshand::cli::SessionArgs>(&cli.command);
    return session && std::holds_alternative<glasshand::cli::session::Daemon>(session->action);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a closed standard stream must not lend its number.
    glasshand_util::hold_standard_descriptors();
    // A reader that goes away must not kill the client: its writes fail, and the exit status says so.
    ::signal(SIGPIPE, SIG_IGN);

    glasshand_util::install_logging();
    glasshand::cli::Cli cli = glasshand::cli::Cli::parse(argc, argv);

    const bool daemon_role = is_daemon_role(cli);
    int exit_code = 1;
    if (daemon_role) {
        // The daemon holds passwords: no lazily bound call may leave register contents behind.
        if (auto why = glasshand_util::restart_with_immediate_binding(argv))
            spdlog::warn("Symbols are bound lazily: {}", *why);
        exit_code = glasshand::cli::commands::session::run_daemon(cli.session, glasshand::Output(cli.json));
    } else {
        // One command, one request at a time: one worker beside this thread is plenty, and every
        // thread more is start-up and exit time.
        exit_code = glasshand_util::run_on_runtime(
            [&cli]() -> boost::asio::awaitable<int> {
                auto result = co_await glasshand::run(std::move(cli));
                if (!result.ok()) {
                    // Only the outermost message is shown.
                    spdlog::error("{}", result.error());
                    co_return 1;
                }
                co_return result.value();
            },
            1);
    }
    spdlog::shutdown();
    if (daemon_role) {
        std::fflush(stdout);
        return exit_code;
    }
    // An answer that could not be written is not a success, whatever the command's own status.
    if (!glasshand::finish_standard_output()) exit_code = 1;
    return exit_code;
}
