/*
 * Shared process startup. It reads a log level from an SPDLOG_LEVEL-style string, fills any closed
 * descriptor among 0 to 2, and installs an unnamed stdout logger. run_on_runtime runs an awaitable
 * body on a Boost.Asio io_context served by the calling thread plus extra workers. It returns the
 * body's result, or 1 when the body throws, once every thread has returned from run.
 */
#include "glasshand_util/process_main.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "glasshand_util/text.hpp"

namespace glasshand_util {

std::optional<int> log_level_from_env(const std::string& value) {
    std::optional<int> level;
    std::size_t start = 0;
    // Using <= visits an empty final directive after a trailing comma; start then becomes size + 1
    // and the loop ends, and an empty string is handled the same way.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        const std::string directive = value.substr(start, end - start);
        // Directives for named loggers do not apply: this program logs without names.
        if (directive.find('=') == std::string::npos && !directive.empty()) {
            const std::string lower = to_lower_ascii(directive);
            static const std::pair<const char*, spdlog::level::level_enum> kNames[] = {
                // clang-format off
                {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
                {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
                {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
            // clang-format on
            for (const auto& [name, lvl] : kNames)
                if (lower == name) level = static_cast<int>(lvl);
        }
        start = end + 1;
    }
    // The last recognised bare level wins: "info,app=trace,debug" gives debug, and a string with
    // no recognised level yields nullopt.
    return level;
}

void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Skips open descriptors, and also any fcntl failure other than EBADF.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, which is `fd`: the ones below it are open by now.
        const int held = ::open("/dev/null", O_PATH);
        // A descriptor that lands on another number is closed again, so only the standard slot is
        // kept.
        if (held >= 0 && held != fd) ::close(held);
    }
}

void install_logging() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("", sink);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    // Only errors are logged by default; SPDLOG_LEVEL can raise or lower this.
    logger->set_level(spdlog::level::err);
    // Trace is the lowest level, so every message is flushed at once.
    logger->flush_on(spdlog::level::trace);
    if (const char* env = std::getenv("SPDLOG_LEVEL")) {
        if (auto level = log_level_from_env(env)) logger->set_level(static_cast<spdlog::level::level_enum>(*level));
    }
    spdlog::set_default_logger(logger);
}

int run_on_runtime(const std::function<boost::asio::awaitable<int>()>& body, unsigned workers) {
    std::optional<boost::asio::io_context> runtime;
    try {
        // The io_context is built inside try so that a construction failure aborts with a message
        // on stderr.
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }

    int exit_code = 1;
    // The body's result is stored through a reference, which stays valid because run_on_runtime
    // does not return until every run() call has ended.
    auto wrapped = [&]() -> boost::asio::awaitable<void> { exit_code = co_await body(); };
    boost::asio::co_spawn(*runtime, wrapped(), [&](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                spdlog::error("{}", e.what());
            } catch (...) {
                spdlog::error("unknown failure");
            }
            exit_code = 1;
        }
        // Stopping makes every run() call return, in the workers too, even while other handlers
        // are still queued.
        runtime->stop();
    });

    // Worker threads serve I/O and timers beside the calling thread.
    std::vector<std::thread> threads;
    // With workers = 0 only the calling thread runs the context.
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&] { runtime->run(); });
    runtime->run();
    for (auto& t : threads) t.join();
    return exit_code;
}

}  // namespace glasshand_util
