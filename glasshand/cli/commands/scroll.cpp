/*
 * The `scroll` command, from the command line to a daemon request. `grammar()` builds four
 * subcommands (up, down, left, right) that share one argument list: an optional amount with a
 * default of 3 and a repeatable `--at X Y`. `parse()` turns the chosen subcommand's name into a
 * direction kind, reads the amount and gathers every `--at` value into one flat list. `run()`
 * hands `build()` to `request_road`, and `build()` turns the parsed direction into a
 * `ScrollRequest`.
 */
#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli::commands::scroll {

namespace gp = glasshand_protocol;

// Maps each CLI direction kind one to one onto the protocol's direction and copies the amount
// unchanged.
gp::Request build(const ScrollDirection& d) {
    gp::ScrollRequest req;
    switch (d.kind) {
        case ScrollDirection::Kind::Up: req.direction = gp::ScrollDirection::up; break;
        case ScrollDirection::Kind::Down: req.direction = gp::ScrollDirection::down; break;
        case ScrollDirection::Kind::Left: req.direction = gp::ScrollDirection::left; break;
        case ScrollDirection::Kind::Right: req.direction = gp::ScrollDirection::right; break;
    }
    req.amount = d.amount;
    // A position only for exactly one --at; otherwise the daemon picks it.
    if (d.at && d.at->size() == 2) {
        req.x = (*d.at)[0];
        req.y = (*d.at)[1];
    }
    return gp::Request(req);
}

}  // namespace glasshand::cli::commands::scroll

namespace glasshand::cli {

using namespace syntax;

argparse::Command ScrollArgs::grammar() {
    auto args = [] {
        Arg at = option("at", "X", ValueType::U16, "Position to scroll at (x y)");
        at.value_names = {"X", "Y"};
        // Being repeatable, two `--at` options yield four values in one list, and `build` then
        // sets no position.
        at.repeatable = true;
        return std::vector<Arg>{
            with_default(positional("amount", "AMOUNT", ValueType::U32, "Amount to scroll", false), "3"), at};
    };
    return cmd("scroll", "Scroll operations", {},
               {cmd("up", "Scroll up", args()), cmd("down", "Scroll down", args()), cmd("left", "Scroll left", args()),
                cmd("right", "Scroll right", args())});
}

ScrollArgs ScrollArgs::parse(const argparse::Matches& sub) {
    const Matches& a = need_sub(sub);
    ScrollDirection d;
    // Any name other than up, down or left becomes Right; the grammar offers only the four.
    d.kind = a.name == "up"     ? ScrollDirection::Kind::Up
             : a.name == "down" ? ScrollDirection::Kind::Down
             : a.name == "left" ? ScrollDirection::Kind::Left
                                : ScrollDirection::Kind::Right;
    d.amount = need_uint<std::uint32_t>(a, "amount");
    if (a.has("at")) {
        std::vector<std::uint16_t> at;
        // The grammar declares U16 values, so each u64 reading is narrowed to the type the request
        // carries.
        for (std::uint64_t v : a.u64s("at")) at.push_back(static_cast<std::uint16_t>(v));
        d.at = std::move(at);
    }
    return ScrollArgs{d};
}

asio::awaitable<CommandResult> ScrollArgs::run(ScrollArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::scroll;
    // The lambda captures `args` by reference; `args` lives in this coroutine's frame, so it
    // outlasts the awaited call.
    co_return co_await request_road(inv, [&]() -> Built { return build(args.direction); });
}

}  // namespace glasshand::cli
