/*
 * Maps each parsed mouse subcommand onto the matching protocol MouseRequest alternative and sends
 * it through request_road with the default options. The grammar gives every subcommand U16
 * coordinates, and parse picks the CLI action by subcommand name. Grammar, parse and build must
 * therefore list the same five actions.
 */
#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli::commands::mouse {

namespace gp = glasshand_protocol;

gp::Request build(const MouseAction& action) {
    // std::visit with one if constexpr branch per action: each CLI type maps one-to-one onto the
    // protocol type with the same coordinates. Adding a MouseAction alternative needs a matching
    // branch here.
    gp::MouseRequest req = std::visit(
        [](const auto& a) -> gp::MouseRequest {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, cli::mouse::Click>) return gp::MouseRequest::Click{a.x, a.y};
            if constexpr (std::is_same_v<T, cli::mouse::RightClick>) return gp::MouseRequest::RightClick{a.x, a.y};
            if constexpr (std::is_same_v<T, cli::mouse::DoubleClick>) return gp::MouseRequest::DoubleClick{a.x, a.y};
            if constexpr (std::is_same_v<T, cli::mouse::Move>) return gp::MouseRequest::Move{a.x, a.y};
            if constexpr (std::is_same_v<T, cli::mouse::Drag>) return gp::MouseRequest::Drag{a.x1, a.y1, a.x2, a.y2};
        },
        action);
    return gp::Request(std::move(req));
}

}  // namespace glasshand::cli::commands::mouse

namespace glasshand::cli {

using namespace syntax;

argparse::Command MouseArgs::grammar() {
    // A factory, so each of the four single-point subcommands gets its own fresh x and y
    // arguments.
    auto xy = [] {
        return std::vector<Arg>{positional("x", "X", ValueType::U16, "X coordinate"),
                                positional("y", "Y", ValueType::U16, "Y coordinate")};
    };
    return cmd("mouse", "Mouse operations", {},
               {
                   cmd("click", "Left click at position", xy()),
                   cmd("right-click", "Right click at position", xy()),
                   cmd("double-click", "Double click at position", xy()),
                   cmd("move", "Move cursor to position", xy()),
                   cmd("drag", "Drag from one position to another",
                       {positional("x1", "X1", ValueType::U16, "Start X coordinate"),
                        positional("y1", "Y1", ValueType::U16, "Start Y coordinate"),
                        positional("x2", "X2", ValueType::U16, "End X coordinate"),
                        positional("y2", "Y2", ValueType::U16, "End Y coordinate")}),
               });
}

MouseArgs MouseArgs::parse(const argparse::Matches& sub) {
    const Matches& a = need_sub(sub);
    // A templated lambda that builds any point type from x and y. It is called with an explicit
    // template argument because Point cannot be deduced from its arguments.
    auto at = [&a]<typename Point>() {
        return Point{need_uint<std::uint16_t>(a, "x"), need_uint<std::uint16_t>(a, "y")};
    };
    if (a.name == "click") return MouseArgs{at.operator()<mouse::Click>()};
    if (a.name == "right-click") return MouseArgs{at.operator()<mouse::RightClick>()};
    if (a.name == "double-click") return MouseArgs{at.operator()<mouse::DoubleClick>()};
    if (a.name == "move") return MouseArgs{at.operator()<mouse::Move>()};
    // Any other name falls through to drag, which relies on the grammar allowing only these five
    // subcommands; drag reads x1, y1, x2 and y2.
    return MouseArgs{mouse::Drag{need_uint<std::uint16_t>(a, "x1"), need_uint<std::uint16_t>(a, "y1"),
                                 need_uint<std::uint16_t>(a, "x2"), need_uint<std::uint16_t>(a, "y2")}};
}

asio::awaitable<CommandResult> MouseArgs::run(MouseArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::mouse;
    co_return co_await request_road(inv, [&]() -> Built { return build(args.action); });
}

}  // namespace glasshand::cli
