#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::keyboard {

namespace gp = glasshand_protocol;

gp::Request build(const KeyboardAction& action) {
    if (auto* t = std::get_if<cli::keyboard::Type>(&action)) return gp::Request(gp::KeyboardRequest(gp::KeyboardRequest::Type{t->text}));
    // Key names are resolved by the daemon.
    return gp::Request(gp::KeyboardRequest(gp::KeyboardRequest::Press{std::get<cli::keyboard::Press>(action).keys}));
}

asio::awaitable<CommandResult> run(const KeyboardArgs& args, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    co_return co_await request_road(session, out, timeout, [&]() -> Built { return build(args.action); });
}

}  // namespace glasshand::cli::commands::keyboard
