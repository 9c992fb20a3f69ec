#include "app.hpp"

#include <cstdlib>

#include <glasshand_protocol/overloaded.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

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

std::optional<int> log_level_from_env(const std::string& value) {
    std::optional<int> level;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::string directive = value.substr(start, end - start);
        // Directives for named loggers do not apply: this program logs without names.
        if (directive.find('=') == std::string::npos && !directive.empty()) {
            std::string lower;
            for (char ch : directive) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            static const std::pair<const char*, spdlog::level::level_enum> kNames[] = {
                {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
                {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
                {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
            for (const auto& [name, lvl] : kNames)
                if (lower == name) level = static_cast<int>(lvl);
        }
        start = end + 1;
    }
    return level;
}

void install_logging() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("", sink);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    logger->set_level(spdlog::level::err);
    logger->flush_on(spdlog::level::trace);
    if (const char* env = std::getenv("SPDLOG_LEVEL")) {
        if (auto level = log_level_from_env(env)) logger->set_level(static_cast<spdlog::level::level_enum>(*level));
    }
    spdlog::set_default_logger(logger);
}

}  // namespace glasshand
