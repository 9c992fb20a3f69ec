// The command line of `glasshand`: the parse result and its grammar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/argparse.hpp"
#include "glasshand_protocol/result.hpp"
#include "glasshand_util/version.hpp"
#include "output.hpp"

namespace glasshand::cli {

using glasshand_util::kVersion;

// The exit status of a command that ended normally, or the error that the entry point logs before
// exiting with status 1.
using CommandResult = glasshand_protocol::Result<int>;

// What every command gets beside its own arguments: the global options, and where it prints.
struct Invocation {
    std::string session = "default";
    Output out{false};
    std::uint64_t timeout = 30000;
    std::uint16_t stream_port = 0;
};

// A command's row: its part of the grammar, the parser of its matches and its body. All three are
// defined in cli/commands/<command>.cpp; the command line visits the `Commands` variant with them.
#define GLASSHAND_COMMAND(ARGS)                          \
    static argparse::Command grammar();                  \
    static ARGS parse(const argparse::Matches& matches); \
    static boost::asio::awaitable<CommandResult> run(ARGS args, Invocation inv)

struct ConnectArgs {
    std::string host;
    std::uint16_t port = 3389;
    std::string username;
    std::optional<std::string> password;
    bool password_stdin = false;
    std::optional<std::string> domain;
    std::uint16_t width = 1280;
    std::uint16_t height = 800;
    std::vector<std::string> drives;
    bool enable_win_automation = false;
    GLASSHAND_COMMAND(ConnectArgs);
};

struct Disconnect {
    GLASSHAND_COMMAND(Disconnect);
};

struct ScreenshotArgs {
    std::string output;
    std::string format;
    GLASSHAND_COMMAND(ScreenshotArgs);
};

namespace mouse {
struct Click {
    std::uint16_t x = 0, y = 0;
};
struct RightClick {
    std::uint16_t x = 0, y = 0;
};
struct DoubleClick {
    std::uint16_t x = 0, y = 0;
};
struct Move {
    std::uint16_t x = 0, y = 0;
};
struct Drag {
    std::uint16_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
}  // namespace mouse
using MouseAction = std::variant<mouse::Click, mouse::RightClick, mouse::DoubleClick, mouse::Move, mouse::Drag>;
struct MouseArgs {
    MouseAction action;
    GLASSHAND_COMMAND(MouseArgs);
};

namespace keyboard {
struct Type {
    std::string text;
};
struct Press {
    std::string keys;
};
}  // namespace keyboard
using KeyboardAction = std::variant<keyboard::Type, keyboard::Press>;
struct KeyboardArgs {
    KeyboardAction action;
    GLASSHAND_COMMAND(KeyboardArgs);
};

// The direction subcommands of `scroll` (not the protocol's direction type).
struct ScrollDirection {
    enum class Kind { Up, Down, Left, Right };
    Kind kind = Kind::Down;
    std::uint32_t amount = 3;
    std::optional<std::vector<std::uint16_t>> at;
};
struct ScrollArgs {
    ScrollDirection direction;
    GLASSHAND_COMMAND(ScrollArgs);
};

namespace clipboard {
struct Get {};
struct Set {
    std::string text;
};
}  // namespace clipboard
using ClipboardAction = std::variant<clipboard::Get, clipboard::Set>;
struct ClipboardArgs {
    ClipboardAction action;
    GLASSHAND_COMMAND(ClipboardArgs);
};

namespace drive {
struct List {};
}  // namespace drive
using DriveAction = std::variant<drive::List>;
struct DriveArgs {
    DriveAction action;
    GLASSHAND_COMMAND(DriveArgs);
};

namespace automate {
struct Snapshot {
    bool interactive = false;
    bool compact = false;
    std::uint32_t depth = 10;
    std::optional<std::string> selector;
    bool focused = false;
};
struct Get {
    std::string selector;
    std::optional<std::string> property;
};
struct Focus {
    std::string selector;
};
struct Click {
    std::string selector;
    bool double_click = false;
};
struct Select {
    std::string selector;
    std::optional<std::string> item;
};
struct Toggle {
    std::string selector;
    std::optional<std::string> state;
};
struct Expand {
    std::string selector;
};
struct Collapse {
    std::string selector;
};
struct ContextMenu {
    std::string selector;
};
struct Fill {
    std::string selector;
    std::string text;
};
struct Clear {
    std::string selector;
};
struct Scroll {
    std::string selector;
    std::optional<std::string> direction;
    std::optional<std::int32_t> amount;
    std::optional<std::string> to_child;
};
struct Window {
    std::string action;
    std::optional<std::string> selector;
};
struct Run {
    std::string command;
    std::vector<std::string> args;
    bool wait = false;
    bool hidden = false;
    std::optional<std::uint64_t> process_timeout;
};
struct WaitFor {
    std::string selector;
    std::uint64_t timeout = 30000;
    std::optional<std::string> state;
};
struct Status {};
}  // namespace automate
using AutomateAction = std::variant<automate::Snapshot, automate::Get, automate::Focus, automate::Click,
                                    automate::Select, automate::Toggle, automate::Expand, automate::Collapse,
                                    automate::ContextMenu, automate::Fill, automate::Clear, automate::Scroll,
                                    automate::Window, automate::Run, automate::WaitFor, automate::Status>;
struct AutomateArgs {
    AutomateAction action;
    GLASSHAND_COMMAND(AutomateArgs);
};

struct LocateArgs {
    std::optional<std::string> text;
    bool pattern = false;
    bool case_sensitive = false;
    bool all = false;
    GLASSHAND_COMMAND(LocateArgs);
};

namespace session {
struct List {};
struct Info {};
struct Daemon {};
}  // namespace session
using SessionAction = std::variant<session::List, session::Info, session::Daemon>;
struct SessionArgs {
    SessionAction action;
    GLASSHAND_COMMAND(SessionArgs);
};

struct WaitArgs {
    std::uint64_t ms = 0;
    GLASSHAND_COMMAND(WaitArgs);
};
struct ViewArgs {
    std::uint16_t port = 9224;
    bool port_given = false;  // --port on the command line (it must name the running viewer's port)
    GLASSHAND_COMMAND(ViewArgs);
};

// The command table: one row per command, in the order help lists them.
using Commands = std::variant<ConnectArgs, Disconnect, ScreenshotArgs, MouseArgs, KeyboardArgs, ScrollArgs,
                              ClipboardArgs, DriveArgs, AutomateArgs, LocateArgs, SessionArgs, WaitArgs, ViewArgs>;

struct Cli {
    std::string session = "default";
    bool json = false;
    std::uint64_t timeout = 30000;
    std::uint16_t stream_port = 0;
    Commands command;

    // The global options as every command takes them.
    Invocation invocation() const;

    // Parses the process arguments; prints and ends the process on a usage
    // error (status 2) and on a help or version request (status 0).
    static Cli parse(int argc, char** argv);
};

// The whole grammar as a parser table: the global options and every command's row.
argparse::Command grammar();

// Testable core of Cli::parse: either the parsed record or how to end.
std::variant<Cli, argparse::ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                          const argparse::EnvLookup& env);

}  // namespace glasshand::cli
