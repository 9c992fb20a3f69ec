#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::mouse {

namespace gp = glasshand_protocol;

gp::Request build(const MouseAction& action) {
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

asio::awaitable<CommandResult> run(const MouseArgs& args, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    co_return co_await request_road(session, out, timeout, [&]() -> Built { return build(args.action); });
}

}  // namespace glasshand::cli::commands::mouse
