#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::keyboard {

namespace gp = glasshand_protocol;

gp::Request build(const KeyboardAction& action) {
    if (auto* t = std::get_if<cli::keyboard::Type>(&action)) return gp::Request(gp::KeyboardRequest(gp::KeyboardRequest::Type{t->text}));
    // Key names are resolved by the daemon.
    return gp::Request(gp::KeyboardRequest(gp::KeyboardRequest::Press{std::get<cli::keyboard::Press>(action).keys}));
}

std::uint64_t answer_timeout(const KeyboardAction& action, std::uint64_t timeout) {
    const auto* t = std::get_if<cli::keyboard::Type>(&action);
    if (!t) return timeout;
    // The daemon types one character every 100 ms and answers after the last one: the wait covers
    // that pacing on top of the time-out, so a long text is not reported as timed out (and typed
    // twice by a caller that retries).
    std::uint64_t characters = 0;
    for (unsigned char c : t->text) characters += (c & 0xC0) != 0x80;
    const std::uint64_t pacing = characters * kTypingPaceMs;
    return timeout > UINT64_MAX - pacing ? UINT64_MAX : timeout + pacing;
}

asio::awaitable<CommandResult> run(const KeyboardArgs& args, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    timeout = answer_timeout(args.action, timeout);
    co_return co_await request_road(session, out, timeout, [&]() -> Built { return build(args.action); });
}

}  // namespace glasshand::cli::commands::keyboard
