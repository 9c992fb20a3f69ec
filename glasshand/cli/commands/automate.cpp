#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::automate {

namespace gp = glasshand_protocol;
namespace ca = cli::automate;
using AR = gp::AutomateRequest;

namespace {

std::optional<gp::WindowAction> window_action(const std::string& text) {
    if (text == "list") return gp::WindowAction::list;
    if (text == "focus") return gp::WindowAction::focus;
    if (text == "maximize") return gp::WindowAction::maximize;
    if (text == "minimize") return gp::WindowAction::minimize;
    if (text == "restore") return gp::WindowAction::restore;
    if (text == "close") return gp::WindowAction::close;
    return std::nullopt;
}

gp::AutomationScrollDirection scroll_direction(const std::string& text) {
    if (text == "up") return gp::AutomationScrollDirection::up;
    if (text == "left") return gp::AutomationScrollDirection::left;
    if (text == "right") return gp::AutomationScrollDirection::right;
    return gp::AutomationScrollDirection::down;
}

gp::WaitState wait_state(const std::optional<std::string>& text) {
    if (text == "gone") return gp::WaitState::gone;
    if (text == "enabled") return gp::WaitState::enabled;
    return gp::WaitState::visible;
}

}  // namespace

Built build(const AutomateAction& action, const Output& out) {
    std::optional<AR> op;
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, ca::Snapshot>) {
                op = AR(AR::Snapshot{a.interactive, a.compact, a.depth, a.selector, a.focused});
            } else if constexpr (std::is_same_v<T, ca::Get>) {
                op = AR(AR::Get{a.selector, a.property});
            } else if constexpr (std::is_same_v<T, ca::Focus>) {
                op = AR(AR::Focus{a.selector});
            } else if constexpr (std::is_same_v<T, ca::Click>) {
                op = AR(AR::Click{a.selector, a.double_click});
            } else if constexpr (std::is_same_v<T, ca::Select>) {
                op = AR(AR::Select{a.selector, a.item});
            } else if constexpr (std::is_same_v<T, ca::Toggle>) {
                std::optional<bool> state;
                if (a.state) state = *a.state == "1" || *a.state == "true" || *a.state == "on";
                op = AR(AR::Toggle{a.selector, state});
            } else if constexpr (std::is_same_v<T, ca::Expand>) {
                op = AR(AR::Expand{a.selector});
            } else if constexpr (std::is_same_v<T, ca::Collapse>) {
                op = AR(AR::Collapse{a.selector});
            } else if constexpr (std::is_same_v<T, ca::ContextMenu>) {
                op = AR(AR::ContextMenu{a.selector});
            } else if constexpr (std::is_same_v<T, ca::Fill>) {
                op = AR(AR::Fill{a.selector, a.text});
            } else if constexpr (std::is_same_v<T, ca::Clear>) {
                op = AR(AR::Clear{a.selector});
            } else if constexpr (std::is_same_v<T, ca::Scroll>) {
                std::optional<gp::AutomationScrollDirection> dir;
                if (a.direction) dir = scroll_direction(*a.direction);
                op = AR(AR::Scroll{a.selector, dir, a.amount, a.to_child});
            } else if constexpr (std::is_same_v<T, ca::Window>) {
                if (auto act = window_action(a.action)) op = AR(AR::Window{*act, a.selector});
            } else if constexpr (std::is_same_v<T, ca::Run>) {
                op = AR(AR::Run{a.command, a.args, a.wait, a.hidden, a.process_timeout.value_or(10000)});
            } else if constexpr (std::is_same_v<T, ca::WaitFor>) {
                op = AR(AR::WaitFor{a.selector, a.timeout, wait_state(a.state)});
            } else if constexpr (std::is_same_v<T, ca::Status>) {
                op = AR(AR::Status{});
            }
        },
        action);
    if (!op) {
        out.print_error("invalid_request", "Unknown window action: " + std::get<ca::Window>(action).action);
        return 1;
    }
    return gp::Request(std::move(*op));
}

asio::awaitable<CommandResult> run(const AutomateArgs& args, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    co_return co_await request_road(session, out, timeout, [&]() -> Built { return build(args.action, out); });
}

}  // namespace glasshand::cli::commands::automate
