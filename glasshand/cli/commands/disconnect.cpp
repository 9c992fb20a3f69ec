#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli {

namespace gp = glasshand_protocol;
using namespace syntax;

argparse::Command Disconnect::grammar() { return cmd("disconnect", "Disconnect from RDP and close the session"); }

Disconnect Disconnect::parse(const argparse::Matches&) { return Disconnect{}; }

asio::awaitable<CommandResult> Disconnect::run(Disconnect, Invocation inv) {
    using namespace commands;
    // "shutdown" ends the daemon, which disconnects on its way out.
    co_return co_await request_road(inv, []() -> Built { return gp::Request(gp::Request::Shutdown{}); });
}

}  // namespace glasshand::cli
