#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli::commands::keyboard {

namespace gp = glasshand_protocol;

gp::Request build(const KeyboardAction& action) {
    if (auto* t = std::get_if<cli::keyboard::Type>(&action))
        return gp::Request(gp::KeyboardRequest(gp::KeyboardRequest::Type{t->text}));
    // Key names are resolved by the daemon.
    return gp::Request(gp::KeyboardRequest(gp::KeyboardRequest::Press{std::get<cli::keyboard::Press>(action).keys}));
}

std::uint64_t answer_timeout(const KeyboardAction& action, std::uint64_t timeout) {
    const auto* t = std::get_if<cli::keyboard::Type>(&action);
    if (!t) return timeout;
    // The daemon types one character per pace and answers after the last one: the wait covers that
    // pacing on top of the time-out, so a long text is not reported as timed out (and typed twice by
    // a caller that retries).
    std::uint64_t characters = 0;
    for (unsigned char c : t->text) characters += (c & 0xC0) != 0x80;
    const auto pace = static_cast<std::uint64_t>(gp::kTypingPace.count());
    const std::uint64_t pacing = characters > UINT64_MAX / pace ? UINT64_MAX : characters * pace;
    return timeout > UINT64_MAX - pacing ? UINT64_MAX : timeout + pacing;
}

}  // namespace glasshand::cli::commands::keyboard

namespace glasshand::cli {

using namespace syntax;

argparse::Command KeyboardArgs::grammar() {
    return cmd("keyboard", "Keyboard operations", {},
               {cmd("type", "Type a text string", {positional("text", "TEXT", ValueType::Text, "Text to type")}),
                cmd("press", R"(Press a key combination (e.g., "ctrl+c", "alt+tab") or single key (e.g., "enter"))",
                    {positional("keys", "KEYS", ValueType::Text, "Key combination or single key")})});
}

KeyboardArgs KeyboardArgs::parse(const argparse::Matches& sub) {
    const Matches& a = need_sub(sub);
    if (a.name == "type") return KeyboardArgs{keyboard::Type{need_text(a, "text")}};
    return KeyboardArgs{keyboard::Press{need_text(a, "keys")}};
}

asio::awaitable<CommandResult> KeyboardArgs::run(KeyboardArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::keyboard;
    inv.timeout = answer_timeout(args.action, inv.timeout);
    co_return co_await request_road(inv, [&]() -> Built { return build(args.action); });
}

}  // namespace glasshand::cli
