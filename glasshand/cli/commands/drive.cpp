/*
 * Defines the drive command, whose only subcommand, list, sends one DriveRequest::List through
 * request_road and prints the answer with the default printer.
 */
#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli {

namespace gp = glasshand_protocol;
using namespace syntax;

argparse::Command DriveArgs::grammar() {
    return cmd("drive", "Drive mapping operations", {},
               {cmd("list", "List mapped drives (drives are configured at connect time with --drive)")});
}

DriveArgs DriveArgs::parse(const argparse::Matches& sub) {
    // need_sub requires a subcommand to be present; since list is the only one, its name is not
    // examined.
    need_sub(sub);
    return DriveArgs{drive::List{}};
}

asio::awaitable<CommandResult> DriveArgs::run(DriveArgs, Invocation inv) {
    using namespace commands;
    co_return co_await request_road(inv,
                                    []() -> Built { return gp::Request(gp::DriveRequest(gp::DriveRequest::List{})); });
}

}  // namespace glasshand::cli
