// Entry point of `glasshand`: one asynchronous runtime, one command.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "app.hpp"

int main(int argc, char** argv) {
    // A reader that goes away must not kill the client: writes then fail quietly.
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<boost::asio::io_context> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }

    glasshand::install_logging();
    glasshand::cli::Cli cli = glasshand::cli::Cli::parse(argc, argv);

    int exit_code = 1;
    auto body = [&cli, &exit_code]() -> boost::asio::awaitable<void> {
        auto result = co_await glasshand::run(std::move(cli));
        if (!result.ok()) {
            // Only the outermost message is shown.
            spdlog::error("{}", result.error());
            exit_code = 1;
        } else {
            exit_code = result.value();
        }
    };
    boost::asio::co_spawn(*runtime, body(), [&](std::exception_ptr failure) {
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
        runtime->stop();
    });

    // Worker threads serve I/O and timers beside the main thread.
    unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&] { runtime->run(); });
    runtime->run();
    for (auto& t : threads) t.join();
    spdlog::shutdown();
    std::fflush(stdout);
    return exit_code;
}
