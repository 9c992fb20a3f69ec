/*
 * Handles the `automate` command: its grammar of sixteen subcommands, reading the matched
 * subcommand into an `AutomateAction` alternative, and mapping that alternative onto a protocol
 * `AutomateRequest`. `automate_action` dispatches on the matched level's name, and these names
 * must equal the `cmd` names in `grammar()`. `build` converts the free-text values for toggle
 * state, scroll direction, window action and wait state into protocol values. `run` passes `build`
 * to `request_road` as the way to produce the request.
 */
#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli::commands::automate {

namespace gp = glasshand_protocol;
namespace ca = cli::automate;
using AR = gp::AutomateRequest;

namespace {

// Matching is exact and case-sensitive; any other text gives nullopt, which `build` reports as an
// invalid request.
std::optional<gp::WindowAction> window_action(const std::string& text) {
    if (text == "list") return gp::WindowAction::list;
    if (text == "focus") return gp::WindowAction::focus;
    if (text == "maximize") return gp::WindowAction::maximize;
    if (text == "minimize") return gp::WindowAction::minimize;
    if (text == "restore") return gp::WindowAction::restore;
    if (text == "close") return gp::WindowAction::close;
    return std::nullopt;
}

// Any text other than "up", "left" or "right" maps to down, including "down" itself, "Up" and
// misspellings.
gp::AutomationScrollDirection scroll_direction(const std::string& text) {
    if (text == "up") return gp::AutomationScrollDirection::up;
    if (text == "left") return gp::AutomationScrollDirection::left;
    if (text == "right") return gp::AutomationScrollDirection::right;
    return gp::AutomationScrollDirection::down;
}

// Comparing an empty optional with a string literal yields false, so an absent state, like any
// unknown text, means visible.
gp::WaitState wait_state(const std::optional<std::string>& text) {
    if (text == "gone") return gp::WaitState::gone;
    if (text == "enabled") return gp::WaitState::enabled;
    return gp::WaitState::visible;
}

}  // namespace

// Every branch except Window always sets `op`. Window leaves it empty when the action text is
// unknown, and then an error is printed and 1 is returned instead of a request.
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
                // "1", "true" and "on" give true; any other given text, such as "off" or "yes",
                // gives false. An absent state stays nullopt, which by the help text means a plain
                // toggle.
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
                // The direction is converted only when given; an absent direction stays nullopt in
                // the request.
                if (a.direction) dir = scroll_direction(*a.direction);
                op = AR(AR::Scroll{a.selector, dir, a.amount, a.to_child});
            } else if constexpr (std::is_same_v<T, ca::Window>) {
                if (auto act = window_action(a.action)) op = AR(AR::Window{*act, a.selector});
            } else if constexpr (std::is_same_v<T, ca::Run>) {
                // An omitted `--process_timeout` becomes 10000 ms here, matching the grammar's
                // help text, because the grammar itself sets no default.
                op = AR(AR::Run{a.command, a.args, a.wait, a.hidden, a.process_timeout.value_or(10000)});
            } else if constexpr (std::is_same_v<T, ca::WaitFor>) {
                op = AR(AR::WaitFor{a.selector, a.timeout, wait_state(a.state)});
            } else if constexpr (std::is_same_v<T, ca::Status>) {
                op = AR(AR::Status{});
            }
        },
        action);
    // Only the Window branch can leave `op` empty, so `std::get<ca::Window>` holds the active
    // alternative here.
    if (!op) {
        out.print_error("invalid_request", "Unknown window action: " + std::get<ca::Window>(action).action);
        return 1;
    }
    return gp::Request(std::move(*op));
}

}  // namespace glasshand::cli::commands::automate

namespace glasshand::cli {

using namespace syntax;

namespace {

// The selector is a positional called without the trailing `false` that the optional positionals
// of `window` and `run` pass.
Arg selector_arg(std::string help = "Element selector") {
    return positional("selector", "SELECTOR", ValueType::Text, std::move(help));
}

// A name that matches no branch throws `MissingValue`, which `parse_command_line` turns into exit
// status 2.
AutomateAction automate_action(const Matches& s) {
    const std::string& op = s.name;
    using namespace automate;
    if (op == "snapshot")
        return Snapshot{s.flag("interactive"), s.flag("compact"), need_uint<std::uint32_t>(s, "depth"),
                        s.text("selector"), s.flag("focused")};
    if (op == "get") return Get{need_text(s, "selector"), s.text("property")};
    if (op == "focus") return Focus{need_text(s, "selector")};
    if (op == "click") return Click{need_text(s, "selector"), s.flag("double_click")};
    if (op == "select") return Select{need_text(s, "selector"), s.text("item")};
    if (op == "toggle") return Toggle{need_text(s, "selector"), s.text("state")};
    if (op == "expand") return Expand{need_text(s, "selector")};
    if (op == "collapse") return Collapse{need_text(s, "selector")};
    if (op == "context-menu") return ContextMenu{need_text(s, "selector")};
    if (op == "fill") return Fill{need_text(s, "selector"), need_text(s, "text")};
    if (op == "clear") return Clear{need_text(s, "selector")};
    if (op == "scroll")
        return Scroll{need_text(s, "selector"), s.text("direction"), opt_int<std::int32_t>(s, "amount"),
                      s.text("to_child")};
    if (op == "window") return Window{need_text(s, "action"), s.text("selector")};
    if (op == "run") {
        // `process_timeout` has no default, so it stays nullopt here and `build` fills in 10000.
        std::optional<std::uint64_t> pt = s.u64("process_timeout");
        return Run{need_text(s, "command"), s.texts("args"), s.flag("wait"), s.flag("hidden"), pt};
    }
    if (op == "wait-for")
        return WaitFor{need_text(s, "selector"), need_uint<std::uint64_t>(s, "timeout"), s.text("state")};
    if (op == "status") return Status{};
    throw MissingValue{"subcommand"};
}

}  // namespace

argparse::Command AutomateArgs::grammar() {
    // This optional positional takes every remaining argument: `run echo a b` yields command
    // "echo" and args ["a", "b"].
    Arg args = positional("args", "ARGS", ValueType::Text, "Command arguments", false);
    args.trailing = true;
    return cmd(
        "automate", "Windows UI Automation operations", {},
        {
            cmd("snapshot", "Take a snapshot of the accessibility tree",
                {flag("interactive", 'i', "Filter to interactive elements only (buttons, inputs, focusable)"),
                 flag("compact", 'c', "Compact mode - remove empty structural elements"),
                 with_short(
                     with_default(option("depth", "DEPTH", ValueType::U32, "Maximum tree depth (default: 10)"), "10"),
                     'd'),
                 with_short(option("selector", "SELECTOR", ValueType::Text,
                                   "Scope to a specific element (window, panel, etc.) via selector"),
                            's'),
                 flag("focused", 'f', "Start from the currently focused element")}),
            cmd("get", "Get element properties",
                {selector_arg(), option("property", "PROPERTY", ValueType::Text,
                                        "Property to retrieve (name, value, states, bounds, or all)")}),
            cmd("focus", "Set focus to an element", {selector_arg()}),
            cmd("click", "Click an element - for buttons, links, menu items",
                {selector_arg(), flag("double_click", 'd', "Use double-click instead of single click")}),
            cmd("select", "Select an element or item (SelectionItemPattern) - for list items, radio buttons",
                {selector_arg("Element selector (item directly, or container if --item is specified)"),
                 option("item", "ITEM", ValueType::Text, "Item name to select within container")}),
            cmd("toggle", "Toggle an element (TogglePattern) - for checkboxes",
                {selector_arg(),
                 option("state", "STATE", ValueType::Text, "Target state: on or off (omit to just toggle)")}),
            cmd("expand", "Expand an element (ExpandCollapsePattern) - for menus, tree items, combo boxes",
                {selector_arg()}),
            cmd("collapse", "Collapse an element (ExpandCollapsePattern)", {selector_arg()}),
            cmd("context-menu", "Open context menu for an element (Focus + Shift+F10)", {selector_arg()}),
            cmd("fill", "Clear and fill text in an element",
                {selector_arg(), positional("text", "TEXT", ValueType::Text, "Text to fill")}),
            cmd("clear", "Clear text from an element", {selector_arg()}),
            cmd("scroll", "Scroll an element",
                {selector_arg(),
                 option("direction", "DIRECTION", ValueType::Text, "Scroll direction (up, down, left, right)"),
                 option("amount", "AMOUNT", ValueType::I32, "Scroll amount"),
                 option("to_child", "TO_CHILD", ValueType::Text, "Child selector to scroll into view")}),
            cmd("window", "Window operations",
                {positional("action", "ACTION", ValueType::Text,
                            "Action: list, focus, maximize, minimize, restore, close"),
                 positional("selector", "SELECTOR", ValueType::Text, "Window selector (optional)", false)}),
            cmd("run", "Run a PowerShell command",
                {positional("command", "COMMAND", ValueType::Text, "Command to run"), args,
                 flag("wait", 0, "Wait for command to complete"), flag("hidden", 0, "Run with hidden window"),
                 option("process_timeout", "PROCESS_TIMEOUT", ValueType::U64,
                        "Process timeout in milliseconds when waiting (default: 10000)")}),
            cmd("wait-for", "Wait for an element to reach a state",
                {selector_arg(), option("timeout", "TIMEOUT", ValueType::U64, "Timeout in milliseconds"),
                 option("state", "STATE", ValueType::Text, "State to wait for (visible, enabled, gone)")}),
            cmd("status", "Get automation agent status"),
        });
}

// `need_sub` takes the matches of the subcommand chosen under `automate`.
AutomateArgs AutomateArgs::parse(const argparse::Matches& sub) { return AutomateArgs{automate_action(need_sub(sub))}; }

asio::awaitable<CommandResult> AutomateArgs::run(AutomateArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::automate;
    // The lambda builds the request only when `request_road` calls it. Errors from `build` go
    // through `inv.out`, so they follow the global `--json` choice.
    co_return co_await request_road(inv, [&]() -> Built { return build(args.action, inv.out); });
}

}  // namespace glasshand::cli
