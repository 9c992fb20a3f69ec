// What the command bodies share (the request road) and the helpers of single commands that tests
// reach. Each command's grammar row, parser and body live in cli/commands/<command>.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "glasshand_protocol/request.hpp"
#include "glasshand_protocol/response.hpp"
#include "glasshand_protocol/result.hpp"
#include "glasshand_util/viewer_access.hpp"
#include "ipc_client.hpp"
#include "output.hpp"

namespace glasshand::cli::commands {

// A request to send, or the exit status of a check that already printed.
using Built = std::variant<glasshand_protocol::Request, int>;

// Shows a successful answer in a command's own form: the exit status, or the error that ends the
// command.
using Render = std::function<CommandResult(const glasshand_protocol::Response&)>;

struct RoadOptions {
    bool live_check = true;             // stop when no daemon is alive
    bool exit_zero_on_failure = false;  // `session info`
    // For a request the daemon carries out even when its client has gone: when set, an interrupt
    // (SIGINT) also ends the wait, and the error of a client that stopped waiting (its time limit
    // or the interrupt) goes on with the note it gives for the session. (A plain pointer keeps the
    // options trivial: GCC 12 destroys a braced temporary inside a co_await expression twice.)
    std::string (*unfinished_note)(const std::string& session) = nullptr;
};

// Refuses session names that must not reach the file system and an unsafe
// base directory; prints the error. Returns the exit status when refused.
std::optional<int> check_session_files(const std::string& session, const Output& out);

// The request road of every command that talks to the daemon: the liveness check, a connection to
// a healthy daemon, `build` (after the daemon is reached), one exchange, and the answer shown. A
// failed answer is printed by `Output::print_response` (exit status 1, or 0 with
// `exit_zero_on_failure`); a successful one goes to `render`, or to `Output::print_response`
// without one (exit status 0).
asio::awaitable<CommandResult> request_road(const Invocation& inv, const std::function<Built()>& build,
                                            RoadOptions options = RoadOptions(), const Render& render = Render());

namespace connect {
// What a client that stopped waiting for a connect says: the daemon may still complete it, and how
// to check or undo that for `session`.
std::string unfinished_note(const std::string& session);
// The password from stdin, --password or GLASSHAND_PASSWORD; prints
// "missing_password" (status in `int`) when there is none.
glasshand_protocol::Result<std::variant<std::string, int>> get_password(const ConnectArgs& args, const Output& out,
                                                                        int stdin_fd = 0);
// The `--drive` texts as mappings; prints the first bad entry (status in `int`). Two entries may
// not share a name (compared without case); with `agent_drive` (Windows automation) neither may
// one take the agent's drive name.
std::variant<std::vector<glasshand_protocol::DriveMapping>, int> parse_drive_mappings(
    const std::vector<std::string>& drives, const Output& out, bool agent_drive = false);
}  // namespace connect

namespace mouse {
glasshand_protocol::Request build(const MouseAction& action);
}  // namespace mouse
namespace keyboard {
glasshand_protocol::Request build(const KeyboardAction& action);
// How long to wait for the answer to `action`: `timeout`, plus the daemon's typing pace for every
// character of a text.
std::uint64_t answer_timeout(const KeyboardAction& action, std::uint64_t timeout);
}  // namespace keyboard
namespace scroll {
glasshand_protocol::Request build(const ScrollDirection& direction);
}  // namespace scroll
namespace automate {
// The request for an operation, or the exit status after printing a bad window action.
Built build(const AutomateAction& action, const Output& out);
}  // namespace automate
namespace locate {
glasshand_protocol::Request build(const LocateArgs& args);
// Prints a successful locate answer (text or JSON).
void print_result(const LocateArgs& args, const glasshand_protocol::LocateResult& result, const Output& out);
}  // namespace locate
namespace session {
asio::awaitable<CommandResult> list_sessions(const Output& out);
// The daemon role: loads the daemon library beside this executable and runs the session's
// daemon in this process until it ends; returns the exit status. Blocks.
int run_daemon(const std::string& session, const Output& out);
}  // namespace session
namespace view {
// True when a glasshand viewer answers a page request with the access's token and host name on
// 127.0.0.1:port (its page or its 404).
asio::awaitable<bool> viewer_answers(glasshand_util::ViewerAccess access);
// The warning printed when none does.
std::string no_viewer_warning(std::uint16_t port);
// The port, host label and token of the session's running viewer; nullopt when its daemon is not
// alive or it runs no viewer (`error` then says why the file could not be read, empty when there is
// none).
std::optional<glasshand_util::ViewerAccess> running_viewer(const std::string& session, std::string& error);
}  // namespace view

}  // namespace glasshand::cli::commands
