// Helpers for running coroutines in tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <utility>
#include <vector>

namespace glasshand_daemon::testing {

// Runs the awaitable made by `make()` on a fresh io_context with `threads` threads and returns its
// result (rethrowing its exception).
template <class Make>
auto run_async(Make make, int threads = 1) {
    boost::asio::io_context ctx(threads);
    auto fut = boost::asio::co_spawn(ctx, make(), boost::asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    ctx.run();
    for (auto& t : pool) t.join();
    return fut.get();
}

}  // namespace glasshand_daemon::testing
