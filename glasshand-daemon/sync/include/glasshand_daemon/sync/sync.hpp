// All asynchronous primitives, plus small helpers for pauses and plain locked values.
#pragma once

#include "glasshand_daemon/sync/async_mutex.hpp"
#include "glasshand_daemon/sync/broadcast.hpp"
#include "glasshand_daemon/sync/oneshot.hpp"
#include "glasshand_daemon/sync/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>

namespace glasshand_daemon::sync {

// Suspends the calling coroutine for `d` without holding a thread.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// A value behind a plain (blocking, short-held) lock: `Locked<T>` with std::mutex, or
// `Locked<T, std::shared_mutex>` for a reader-writer lock.
template <class T, class Mutex = std::mutex>
struct Locked {
    mutable Mutex mutex;
    T value{};
};

}  // namespace glasshand_daemon::sync
