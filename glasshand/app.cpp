#include "app.hpp"

#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace glasshand {

namespace commands = cli::commands;

boost::asio::awaitable<commands::CommandResult> run(cli::Cli cli) {
    Output out(cli.json);
    const std::string& s = cli.session;
    const std::uint64_t t = cli.timeout;
    auto& c = cli.command;
    if (auto* a = std::get_if<cli::ConnectArgs>(&c)) co_return co_await commands::connect::run(*a, s, out, t, cli.stream_port);
    if (std::holds_alternative<cli::Disconnect>(c)) co_return co_await commands::disconnect::run(s, out, t);
    if (auto* a = std::get_if<cli::ScreenshotArgs>(&c)) co_return co_await commands::screenshot::run(*a, s, out, t);
    if (auto* a = std::get_if<cli::MouseArgs>(&c)) co_return co_await commands::mouse::run(*a, s, out, t);
    if (auto* a = std::get_if<cli::KeyboardArgs>(&c)) co_return co_await commands::keyboard::run(*a, s, out, t);
    if (auto* a = std::get_if<cli::ScrollArgs>(&c)) co_return co_await commands::scroll::run(*a, s, out, t);
    if (auto* a = std::get_if<cli::ClipboardArgs>(&c)) co_return co_await commands::clipboard::run(*a, s, out, t);
    if (auto* a = std::get_if<cli::DriveArgs>(&c)) co_return co_await commands::drive::run(*a, s, out, t);
    if (auto* a = std::get_if<cli::AutomateArgs>(&c)) co_return co_await commands::automate::run(*a, s, out, t);
    if (auto* a = std::get_if<cli::LocateArgs>(&c)) co_return co_await commands::locate::run(*a, s, out, t);
    if (auto* a = std::get_if<cli::SessionArgs>(&c)) {
        // The daemon role checks the name itself; `session list` needs none.
        if (std::holds_alternative<cli::session::Daemon>(a->action)) {
            if (auto refused = commands::check_session_files(s, out)) co_return *refused;
        }
        co_return co_await commands::session::run(*a, s, out, t);
    }
    if (auto* a = std::get_if<cli::WaitArgs>(&c)) co_return co_await commands::wait::run(a->ms);
    co_return co_await commands::view::run(std::get<cli::ViewArgs>(c), out);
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
