#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::drive {

namespace gp = glasshand_protocol;

asio::awaitable<CommandResult> run(const DriveArgs&, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    co_return co_await request_road(session, out, timeout,
                                    []() -> Built { return gp::Request(gp::DriveRequest(gp::DriveRequest::List{})); });
}

}  // namespace glasshand::cli::commands::drive
