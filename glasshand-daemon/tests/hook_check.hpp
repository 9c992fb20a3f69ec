// A check for wake-up hooks that a consumer installs on a shared object (a queue, a channel state)
// and later removes before it frees what the hook uses (e.g. the event the hook signals).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace glasshand_daemon::testing {

// `install(hook)` installs a hook; `trigger()` makes the object call it (on the calling thread);
// `remove()` is what the consumer does before freeing the hook's resources. Checks that remove()
// does not return while a call of the hook runs, and that no call starts after it returned, also
// with producers triggering the hook all the while.
inline void expect_no_hook_call_after_removal(const std::function<void(std::function<void()>)>& install,
                                              const std::function<void()>& trigger,
                                              const std::function<void()>& remove) {
    using namespace std::chrono_literals;
    // 1. A hook call in progress: remove() waits for it.
    {
        std::atomic<bool> removed{false};
        std::atomic<bool> first{true};
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> late{0};
        install([&] {
            if (removed) ++late;
            if (first.exchange(false)) {
                entered.set_value();
                released.wait();
            }
        });
        std::thread producer(trigger);
        entered.get_future().wait();
        std::thread consumer([&] {
            remove();
            removed = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(removed.load()) << "the hook was removed while a call of it was still running";
        release.set_value();
        producer.join();
        consumer.join();
        EXPECT_EQ(late.load(), 0);
    }
    // 2. Producers race the removal: no call may start once it has returned.
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> removed{false};
        std::atomic<bool> stop{false};
        std::atomic<int> late{0};
        install([&] {
            if (removed) ++late;
        });
        std::vector<std::thread> producers;
        for (int i = 0; i < 3; ++i)
            producers.emplace_back([&] {
                while (!stop) trigger();
            });
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
        remove();
        removed = true;
        std::this_thread::sleep_for(200us);
        stop = true;
        for (auto& p : producers) p.join();
        ASSERT_EQ(late.load(), 0) << "round " << round;
    }
}

}  // namespace glasshand_daemon::testing
