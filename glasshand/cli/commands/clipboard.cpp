/*
 * Declares `clipboard` with `get` and `set` subcommands, reads the matched one into a
 * `ClipboardArgs`, and sends the matching `ClipboardRequest` through `request_road`.
 */
#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli {

namespace gp = glasshand_protocol;
using namespace syntax;

argparse::Command ClipboardArgs::grammar() {
    return cmd("clipboard", "Clipboard operations", {},
               {cmd("get", "Get clipboard text"),
                cmd("set", "Set clipboard text", {positional("text", "TEXT", ValueType::Text, "Text to set")})});
}

ClipboardArgs ClipboardArgs::parse(const argparse::Matches& sub) {
    const Matches& a = need_sub(sub);
    // The grammar has only `get` and `set`, so any other name is `set`, whose text positional
    // `need_text` reads.
    if (a.name == "get") return ClipboardArgs{clipboard::Get{}};
    return ClipboardArgs{clipboard::Set{need_text(a, "text")}};
}

asio::awaitable<CommandResult> ClipboardArgs::run(ClipboardArgs args, Invocation inv) {
    using namespace commands;
    co_return co_await request_road(inv, [&]() -> Built {
        // A Set action carries its text; every other alternative is Get.
        if (auto* set = std::get_if<cli::clipboard::Set>(&args.action))
            return gp::Request(gp::ClipboardRequest(gp::ClipboardRequest::Set{set->text}));
        return gp::Request(gp::ClipboardRequest(gp::ClipboardRequest::Get{}));
    });
}

}  // namespace glasshand::cli
