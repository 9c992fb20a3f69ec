#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::scroll {

namespace gp = glasshand_protocol;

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

asio::awaitable<CommandResult> run(const ScrollArgs& args, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    co_return co_await request_road(session, out, timeout, [&]() -> Built { return build(args.direction); });
}

}  // namespace glasshand::cli::commands::scroll
