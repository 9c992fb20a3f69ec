// Runs one session's daemon in this process, like `glasshand --session NAME session daemon`:
//   glasshand_daemon_runner NAME
// Exit status 0 after a clean shutdown, 1 when start-up fails. Logs to stdout (SPDLOG_LEVEL).
#include "glasshand_daemon/run_server.hpp"
#include "glasshand_util/secret.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SESSION\n", argv[0]);
        return 2;
    }
    spdlog::set_pattern("[%Y-%m-%dT%H:%M:%S.%e] %^%l%$ %v");
    spdlog::set_level(spdlog::level::err);
    spdlog::cfg::load_env_levels();
    // Bound at start, as the daemon role of the executable is.
    if (auto why = glasshand_util::restart_with_immediate_binding(argv))
        spdlog::warn("Symbols are bound lazily: {}", *why);

    boost::asio::io_context ctx;
    int rc = 1;
    boost::asio::co_spawn(ctx, glasshand_daemon::run_server(argv[1]),
                          [&](std::exception_ptr e, glasshand_protocol::Result<void> r) {
                              if (e) {
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) {
                                      spdlog::error("{}", ex.what());
                                  }
                              } else if (!r) {
                                  spdlog::error("{}", r.error());
                              } else {
                                  rc = 0;
                              }
                              ctx.stop();
                          });
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ctx.run(); });
    ctx.run();
    for (auto& t : workers) t.join();
    return rc;
}
