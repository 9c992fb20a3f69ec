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

struct RoadOptions {
    bool live_check = true;           // stop when no daemon is alive
    bool exit_zero_on_failure = false;  // `session info`
};

// Refuses session names that must not reach the file system and an unsafe
// base directory; prints the error. Returns the exit status when refused.
std::optional<int> check_session_files(const std::string& session, const Output& out);

// Steps 1-2 of the request road: the liveness check and a connection to a
// healthy daemon. Holds the exit status when a failure was printed.
asio::awaitable<glasshand_protocol::Result<std::variant<IpcClient, int>>> reach_daemon(const std::string& session,
                                                                                       const Output& out,
                                                                                       bool live_check);

// The whole request road with the default rendering.
asio::awaitable<CommandResult> request_road(const std::string& session, const Output& out, std::uint64_t timeout,
                                            const std::function<Built()>& build, RoadOptions options = {});

// The same for a command's invocation.
asio::awaitable<CommandResult> request_road(const Invocation& inv, const std::function<Built()>& build,
                                            RoadOptions options = {});

// Sends on a reached connection and returns the response (or the error).
asio::awaitable<glasshand_protocol::Result<glasshand_protocol::Response>> exchange(IpcClient& client,
                                                                                  const glasshand_protocol::Request& request,
                                                                                  std::uint64_t timeout);

namespace connect {
// The password from stdin, --password or GLASSHAND_PASSWORD; prints
// "missing_password" (status in `int`) when there is none.
glasshand_protocol::Result<std::variant<std::string, int>> get_password(const ConnectArgs& args, const Output& out,
                                                                        int stdin_fd = 0);
// The `--drive` texts as mappings; prints the first bad entry (status in `int`).
std::variant<std::vector<glasshand_protocol::DriveMapping>, int> parse_drive_mappings(
    const std::vector<std::string>& drives, const Output& out);
}  // namespace connect

namespace mouse {
glasshand_protocol::Request build(const MouseAction& action);
}  // namespace mouse
namespace keyboard {
// The daemon's pause after each typed character.
inline constexpr std::uint64_t kTypingPaceMs = 100;
glasshand_protocol::Request build(const KeyboardAction& action);
// How long to wait for the answer to `action`: `timeout`, plus the typing time of a text.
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
// The viewer page's URL, with its access token.
std::string viewer_url(std::uint16_t port, std::string_view token);
// True when a glasshand viewer answers a page request with `token` on 127.0.0.1:port (its page
// or its 404).
asio::awaitable<bool> viewer_answers(std::uint16_t port, std::string token);
// The warning printed when none does.
std::string no_viewer_warning(std::uint16_t port);
// The port and token of the session's running viewer; nullopt when its daemon is not alive or it
// runs no viewer (`error` then says why the file could not be read, empty when there is none).
std::optional<glasshand_util::ViewerAccess> running_viewer(const std::string& session, std::string& error);
}  // namespace view

}  // namespace glasshand::cli::commands
