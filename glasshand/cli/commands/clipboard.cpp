#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::clipboard {

namespace gp = glasshand_protocol;

asio::awaitable<CommandResult> run(const ClipboardArgs& args, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    co_return co_await request_road(session, out, timeout, [&]() -> Built {
        if (auto* set = std::get_if<cli::clipboard::Set>(&args.action))
            return gp::Request(gp::ClipboardRequest(gp::ClipboardRequest::Set{set->text}));
        return gp::Request(gp::ClipboardRequest(gp::ClipboardRequest::Get{}));
    });
}

}  // namespace glasshand::cli::commands::clipboard
