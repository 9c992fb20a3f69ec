#include "cli/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace glasshand::cli {

using argparse::Arg;
using argparse::Command;
using argparse::Matches;
using argparse::ValueType;

namespace {

// Small builders that keep the tables below readable.
Arg option(std::string id, std::string value_name, ValueType type, std::string help) {
    Arg a;
    a.long_name = id;
    for (char& c : a.long_name)
        if (c == '_') c = '-';
    a.id = std::move(id);
    a.value_names = {std::move(value_name)};
    a.type = type;
    a.help = std::move(help);
    return a;
}

Arg flag(std::string id, char short_name, std::string help) {
    Arg a = option(std::move(id), "", ValueType::Text, std::move(help));
    a.value_names.clear();
    a.short_name = short_name;
    return a;
}

Arg positional(std::string id, std::string value_name, ValueType type, std::string help, bool required = true) {
    Arg a;
    a.id = std::move(id);
    a.value_names = {std::move(value_name)};
    a.type = type;
    a.help = std::move(help);
    a.required = required;
    return a;
}

Arg with_short(Arg a, char s) {
    a.short_name = s;
    return a;
}
Arg with_default(Arg a, std::string d) {
    a.default_value = std::move(d);
    return a;
}
Arg secret(Arg a) {
    a.secret = true;
    return a;
}

Arg with_env(Arg a, std::string e) {
    a.env = std::move(e);
    return a;
}
Arg required(Arg a) {
    a.required = true;
    return a;
}
Arg global(Arg a) {
    a.global = true;
    return a;
}

Command cmd(std::string name, std::string about, std::vector<Arg> args = {}, std::vector<Command> subs = {}) {
    Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    c.subcommand_required = !subs.empty();
    c.subcommands = std::move(subs);
    return c;
}

Arg selector_arg(std::string help = "Element selector") {
    return positional("selector", "SELECTOR", ValueType::Text, std::move(help));
}

Command connect_command() {
    Arg drive = option("drives", "PATH:NAME", ValueType::Text,
                       "Map local directories as drives (format: /path:DriveName, can be specified multiple times)");
    drive.long_name = "drive";
    drive.repeatable = true;
    return cmd("connect", "Connect to an RDP server",
               {
                   required(with_env(option("host", "HOST", ValueType::Text,
                                            "Server hostname or IP (or set GLASSHAND_HOST)"),
                                     "GLASSHAND_HOST")),
                   with_env(with_default(option("port", "PORT", ValueType::U16, "Server port (or set GLASSHAND_PORT)"),
                                         "3389"),
                            "GLASSHAND_PORT"),
                   required(with_short(with_env(option("username", "USERNAME", ValueType::Text,
                                                       "Username (or set GLASSHAND_USERNAME)"),
                                                "GLASSHAND_USERNAME"),
                                       'u')),
                   secret(with_short(with_env(option("password", "PASSWORD", ValueType::Text,
                                                     "Password (or set GLASSHAND_PASSWORD, or use --password-stdin)"),
                                              "GLASSHAND_PASSWORD"),
                                     'p')),
                   flag("password_stdin", 0, "Read password from stdin (more secure than command line)"),
                   with_short(option("domain", "DOMAIN", ValueType::Text, "Domain"), 'd'),
                   with_default(option("width", "WIDTH", ValueType::U16, "Desktop width"), "1280"),
                   with_default(option("height", "HEIGHT", ValueType::U16, "Desktop height"), "800"),
                   drive,
                   flag("enable_win_automation", 0,
                        "Enable Windows UI Automation (requires automation agent on remote host)"),
               });
}

Command mouse_command() {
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

Command scroll_command() {
    auto args = [] {
        Arg at = option("at", "X", ValueType::U16, "Position to scroll at (x y)");
        at.value_names = {"X", "Y"};
        at.repeatable = true;
        return std::vector<Arg>{
            with_default(positional("amount", "AMOUNT", ValueType::U32, "Amount to scroll", false), "3"), at};
    };
    return cmd("scroll", "Scroll operations", {},
               {cmd("up", "Scroll up", args()), cmd("down", "Scroll down", args()),
                cmd("left", "Scroll left", args()), cmd("right", "Scroll right", args())});
}

Command automate_command() {
    Arg args = positional("args", "ARGS", ValueType::Text, "Command arguments", false);
    args.trailing = true;
    return cmd(
        "automate", "Windows UI Automation operations", {},
        {
            cmd("snapshot", "Take a snapshot of the accessibility tree",
                {flag("interactive", 'i', "Filter to interactive elements only (buttons, inputs, focusable)"),
                 flag("compact", 'c', "Compact mode - remove empty structural elements"),
                 with_short(with_default(option("depth", "DEPTH", ValueType::U32, "Maximum tree depth (default: 10)"),
                                         "10"),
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
                {selector_arg(), option("direction", "DIRECTION", ValueType::Text, "Scroll direction (up, down, left, right)"),
                 option("amount", "AMOUNT", ValueType::I32, "Scroll amount"),
                 option("to_child", "TO_CHILD", ValueType::Text, "Child selector to scroll into view")}),
            cmd("window", "Window operations",
                {positional("action", "ACTION", ValueType::Text, "Action: list, focus, maximize, minimize, restore, close"),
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

}  // namespace

argparse::Command grammar() {
    Command root = cmd(
        "glasshand", "CLI tool for AI agents to control Windows Remote Desktop sessions",
        {
            with_env(with_default(option("session", "SESSION", ValueType::Text, "Session name"), "default"),
                     "GLASSHAND_SESSION"),
            global(flag("json", 0, "Output in JSON format for AI consumption")),
            global(with_default(option("timeout", "TIMEOUT", ValueType::U64, "Command timeout in milliseconds"), "30000")),
            global(with_env(with_default(option("stream_port", "STREAM_PORT", ValueType::U16,
                                                "WebSocket streaming port (0 = disabled, enables browser viewer for debugging)"),
                                         "0"),
                            "GLASSHAND_STREAM_PORT")),
        },
        {
            connect_command(),
            cmd("disconnect", "Disconnect from RDP and close the session"),
            cmd("screenshot", "Take a screenshot",
                {with_short(with_default(option("output", "OUTPUT", ValueType::Text, "Save to file path"),
                                         "./screenshot.png"),
                            'o'),
                 with_default(option("format", "FORMAT", ValueType::Text, "Image format"), "png")}),
            mouse_command(),
            cmd("keyboard", "Keyboard operations", {},
                {cmd("type", "Type a text string", {positional("text", "TEXT", ValueType::Text, "Text to type")}),
                 cmd("press", R"(Press a key combination (e.g., "ctrl+c", "alt+tab") or single key (e.g., "enter"))",
                     {positional("keys", "KEYS", ValueType::Text, "Key combination or single key")})}),
            scroll_command(),
            cmd("clipboard", "Clipboard operations", {},
                {cmd("get", "Get clipboard text"),
                 cmd("set", "Set clipboard text", {positional("text", "TEXT", ValueType::Text, "Text to set")})}),
            cmd("drive", "Drive mapping operations", {},
                {cmd("list", "List mapped drives (drives are configured at connect time with --drive)")}),
            automate_command(),
            cmd("locate", "OCR-based text location (find text on screen)",
                {[] {
                     Arg t = positional("text", "TEXT", ValueType::Text,
                                        "Text to search for on screen (searches within full lines)");
                     t.required_unless = "all";
                     return t;
                 }(),
                 flag("pattern", 'p', "Use pattern matching (glob-style: * and ?)"),
                 flag("case_sensitive", 'c', "Case-sensitive matching (default is case-insensitive)"),
                 flag("all", 'a', "Return all text lines on screen (ignores search text)")}),
            cmd("session", "Session management", {},
                {cmd("list", "List active sessions"), cmd("info", "Get current session info"),
                 cmd("daemon", "Run as background daemon for this session (starts automatically on connect)")}),
            cmd("wait", "Wait for specified milliseconds",
                {positional("ms", "MS", ValueType::U64, "Milliseconds to wait")}),
            cmd("view", "Open the web viewer in a browser",
                {with_default(option("port", "PORT", ValueType::U16, "WebSocket streaming port to connect to"), "9224")}),
        });
    root.version = kVersion;
    return root;
}

namespace {

struct MissingValue {
    std::string id;
};

std::string need_text(const Matches& m, const std::string& id) {
    auto t = m.text(id);
    if (!t) throw MissingValue{id};
    return *t;
}
template <typename T>
T need_uint(const Matches& m, const std::string& id) {
    auto v = m.u64(id);
    if (!v) throw MissingValue{id};
    return static_cast<T>(*v);
}
template <typename T>
std::optional<T> opt_int(const Matches& m, const std::string& id) {
    auto v = m.i64(id);
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}
const Matches& need_sub(const Matches& m) {
    if (!m.sub) throw MissingValue{"subcommand"};
    return *m.sub;
}

template <typename Point>
Point xy(const Matches& m) {
    return Point{need_uint<std::uint16_t>(m, "x"), need_uint<std::uint16_t>(m, "y")};
}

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
        std::optional<std::uint64_t> pt = s.u64("process_timeout");
        return Run{need_text(s, "command"), s.texts("args"), s.flag("wait"), s.flag("hidden"), pt};
    }
    if (op == "wait-for")
        return WaitFor{need_text(s, "selector"), need_uint<std::uint64_t>(s, "timeout"), s.text("state")};
    if (op == "status") return Status{};
    throw MissingValue{"subcommand"};
}

Commands command_of(const Matches& sub) {
    const std::string& name = sub.name;
    if (name == "connect") {
        ConnectArgs c;
        c.host = need_text(sub, "host");
        c.port = need_uint<std::uint16_t>(sub, "port");
        c.username = need_text(sub, "username");
        c.password = sub.text("password");
        c.password_stdin = sub.flag("password_stdin");
        c.domain = sub.text("domain");
        c.width = need_uint<std::uint16_t>(sub, "width");
        c.height = need_uint<std::uint16_t>(sub, "height");
        c.drives = sub.texts("drives");
        c.enable_win_automation = sub.flag("enable_win_automation");
        return c;
    }
    if (name == "disconnect") return Disconnect{};
    if (name == "screenshot") return ScreenshotArgs{need_text(sub, "output"), need_text(sub, "format")};
    if (name == "mouse") {
        const Matches& a = need_sub(sub);
        if (a.name == "click") return MouseArgs{xy<mouse::Click>(a)};
        if (a.name == "right-click") return MouseArgs{xy<mouse::RightClick>(a)};
        if (a.name == "double-click") return MouseArgs{xy<mouse::DoubleClick>(a)};
        if (a.name == "move") return MouseArgs{xy<mouse::Move>(a)};
        return MouseArgs{mouse::Drag{need_uint<std::uint16_t>(a, "x1"), need_uint<std::uint16_t>(a, "y1"),
                                     need_uint<std::uint16_t>(a, "x2"), need_uint<std::uint16_t>(a, "y2")}};
    }
    if (name == "keyboard") {
        const Matches& a = need_sub(sub);
        if (a.name == "type") return KeyboardArgs{keyboard::Type{need_text(a, "text")}};
        return KeyboardArgs{keyboard::Press{need_text(a, "keys")}};
    }
    if (name == "scroll") {
        const Matches& a = need_sub(sub);
        ScrollDirection d;
        d.kind = a.name == "up"     ? ScrollDirection::Kind::Up
                 : a.name == "down" ? ScrollDirection::Kind::Down
                 : a.name == "left" ? ScrollDirection::Kind::Left
                                    : ScrollDirection::Kind::Right;
        d.amount = need_uint<std::uint32_t>(a, "amount");
        if (a.has("at")) {
            std::vector<std::uint16_t> at;
            for (std::uint64_t v : a.u64s("at")) at.push_back(static_cast<std::uint16_t>(v));
            d.at = std::move(at);
        }
        return ScrollArgs{d};
    }
    if (name == "clipboard") {
        const Matches& a = need_sub(sub);
        if (a.name == "get") return ClipboardArgs{clipboard::Get{}};
        return ClipboardArgs{clipboard::Set{need_text(a, "text")}};
    }
    if (name == "drive") {
        need_sub(sub);
        return DriveArgs{drive::List{}};
    }
    if (name == "automate") return AutomateArgs{automate_action(need_sub(sub))};
    if (name == "locate") return LocateArgs{sub.text("text"), sub.flag("pattern"), sub.flag("case_sensitive"), sub.flag("all")};
    if (name == "session") {
        const Matches& a = need_sub(sub);
        if (a.name == "list") return SessionArgs{session::List{}};
        if (a.name == "info") return SessionArgs{session::Info{}};
        return SessionArgs{session::Daemon{}};
    }
    if (name == "wait") return WaitArgs{need_uint<std::uint64_t>(sub, "ms")};
    return ViewArgs{need_uint<std::uint16_t>(sub, "port")};
}

}  // namespace

std::variant<Cli, argparse::ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                          const argparse::EnvLookup& env) {
    auto parsed = argparse::parse(grammar(), args, env);
    if (auto* exit = std::get_if<argparse::ParseExit>(&parsed)) return *exit;
    const Matches& top = std::get<Matches>(parsed);
    try {
        Cli cli;
        cli.session = need_text(top, "session");
        cli.json = top.flag("json");
        cli.timeout = need_uint<std::uint64_t>(top, "timeout");
        cli.stream_port = need_uint<std::uint16_t>(top, "stream_port");
        cli.command = command_of(need_sub(top));
        return cli;
    } catch (const MissingValue& m) {
        return argparse::ParseExit{2, "", "error: missing value for '" + m.id + "'\n"};
    }
}

namespace {
void write_all(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}
}  // namespace

Cli Cli::parse(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto env = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    auto result = parse_command_line(args, env);
    if (auto* exit = std::get_if<argparse::ParseExit>(&result)) {
        write_all(STDOUT_FILENO, exit->out);
        write_all(STDERR_FILENO, exit->err);
        std::_Exit(exit->code);
    }
    return std::get<Cli>(std::move(result));
}

}  // namespace glasshand::cli
