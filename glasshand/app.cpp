#include "app.hpp"

#include <glasshand_protocol/overloaded.hpp>

namespace glasshand {

namespace commands = cli::commands;

// The command table: one row per command. std::visit over the overload set is exhaustive, so a
// command without its row does not compile.
boost::asio::awaitable<commands::CommandResult> run(cli::Cli cli) {
    const Output out(cli.json);
    const std::string& s = cli.session;
    const std::uint64_t t = cli.timeout;
    const std::uint16_t stream_port = cli.stream_port;
    co_return co_await std::visit(
        glasshand_protocol::Overloaded{
            [&](cli::ConnectArgs& a) { return commands::connect::run(a, s, out, t, stream_port); },
            [&](cli::Disconnect&) { return commands::disconnect::run(s, out, t); },
            [&](cli::ScreenshotArgs& a) { return commands::screenshot::run(a, s, out, t); },
            [&](cli::MouseArgs& a) { return commands::mouse::run(a, s, out, t); },
            [&](cli::KeyboardArgs& a) { return commands::keyboard::run(a, s, out, t); },
            [&](cli::ScrollArgs& a) { return commands::scroll::run(a, s, out, t); },
            [&](cli::ClipboardArgs& a) { return commands::clipboard::run(a, s, out, t); },
            [&](cli::DriveArgs& a) { return commands::drive::run(a, s, out, t); },
            [&](cli::AutomateArgs& a) { return commands::automate::run(a, s, out, t); },
            [&](cli::LocateArgs& a) { return commands::locate::run(a, s, out, t); },
            [&](cli::SessionArgs& a) { return commands::session::run(a, s, out, t); },
            [&](cli::WaitArgs& a) { return commands::wait::run(a.ms); },
            [&](cli::ViewArgs& a) { return commands::view::run(a, out); },
        },
        cli.command);
}

}  // namespace glasshand
