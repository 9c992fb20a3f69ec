// The entry point of the daemon library: what `glasshand --session NAME session daemon` runs.
#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include <glasshand_util/daemon_library.hpp>
#include <glasshand_util/process_main.hpp>
#include <glasshand_util/ready.hpp>

#include "glasshand_daemon/ocr/service.hpp"
#include "glasshand_daemon/run_server.hpp"

namespace {

boost::asio::awaitable<int> run_daemon(std::string session) {
    auto result = co_await glasshand_daemon::run_server(std::move(session));
    if (!result.ok()) {
        spdlog::error("{}", result.error());
        co_return 1;
    }
    co_return 0;
}

}  // namespace

GLASSHAND_DAEMON_EXPORT int glasshand_daemon_main(const char* session_name) {
    try {
        // The pipe of the client that started us, if any: told once the socket listens.
        glasshand_util::ready::adopt_from_environment();
        glasshand_util::install_logging();
        // Before any other thread runs, and so before OpenCV's first loop.
        glasshand_daemon::ocr::use_own_loop_threads();
        const std::string session = session_name ? session_name : "";
        // (The coroutine is a named function: GCC cannot emit a coroutine lambda inside an extern "C"
        // function.)
        // Connections are served in parallel on a few worker threads.
        const unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
        return glasshand_util::run_on_runtime([&session] { return run_daemon(session); }, workers);
    } catch (const std::exception& e) {
        spdlog::error("{}", e.what());
    } catch (...) {
        spdlog::error("unknown failure");
    }
    return 1;
}
