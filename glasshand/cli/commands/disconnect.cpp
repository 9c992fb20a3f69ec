#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::disconnect {

namespace gp = glasshand_protocol;

asio::awaitable<CommandResult> run(const std::string& session, const Output& out, std::uint64_t timeout) {
    // "shutdown" ends the daemon, which disconnects on its way out.
    co_return co_await request_road(session, out, timeout,
                                    []() -> Built { return gp::Request(gp::Request::Shutdown{}); });
}

}  // namespace glasshand::cli::commands::disconnect
