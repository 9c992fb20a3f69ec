/*
 * Tests the asynchronous primitives (async mutex, bounded and unbounded queues, broadcast and
 * one-shot channels) by driving coroutines through run_async, with plain std::thread workers where
 * cross-thread behaviour matters. Order-sensitive tests use short timer pauses (yield_a_bit) so
 * spawned coroutines reach their waiting point before the next step, and eventually() to poll for
 * detached work to finish. Cancellation is tested by racing an operation against a timer with the
 * || operator, which cancels the loser. Each such test then checks that nothing was lost, granted
 * or closed by the cancelled wait. Foreign-thread tests pair try_receive or blocking_send with the
 * queue's notify hook.
 */
#include "glasshand_daemon/sync/sync.hpp"

#include "hook_check.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using glasshand_daemon::testing::run_async;
namespace gs = glasshand_daemon::sync;

namespace {

// A real 1 ms timer wait, not just a post, gives spawned coroutines, possibly on other threads,
// time to run up to their next suspension.
asio::awaitable<void> yield_a_bit() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
}

// Waits until `pred()` holds, polling; fails the test after a generous limit.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred) {
    // At most 20000 polls of about 1 ms each, so the limit is roughly 20 seconds plus timer slack;
    // the final pred() value is returned so callers can co_return it as the verdict.
    for (int i = 0; i < 20000 && !pred(); ++i) co_await yield_a_bit();
    co_return pred();
}

}  // namespace

// ---- AsyncMutex ---------------------------------------------------------------------------------

TEST(AsyncMutex, GrantsTheLockInRequestOrder) {
    // The outer coroutine holds the mutex while spawning eight waiters one at a time; releasing it
    // must then hand the lock along in spawn order.
    auto order = run_async([]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto m = std::make_shared<gs::AsyncMutex>();
        auto seen = std::make_shared<std::vector<int>>();
        auto first = co_await m->lock();
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 8; ++i) {
            asio::co_spawn(
                ex,
                [m, seen, done, i]() -> asio::awaitable<void> {
                    auto g = co_await m->lock();
                    seen->push_back(i);
                    // Pausing while still holding the guard keeps the later waiters queued, so the
                    // observed order comes from the mutex's wait queue rather than from scheduling
                    // luck.
                    co_await yield_a_bit();
                    ++*done;
                },
                asio::detached);
            co_await yield_a_bit();  // make sure waiter i has queued before i + 1
        }
        first.unlock();
        // The result of eventually is not checked here; if the waiters stall, the returned vector
        // is short and the EXPECT_EQ below reports it.
        co_await eventually([&] { return done->load() == 8; });
        co_return *seen;
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, CancelledWaitLeavesTheQueueAndTheMutexUsable) {
    auto ok = run_async([]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        gs::AsyncMutex m;
        auto held = co_await m.lock();
        asio::steady_timer timeout(ex, 20ms);
        // The lock wait loses against the timer and is cancelled.
        auto r = co_await (m.async_lock(asio::use_awaitable) || timeout.async_wait(asio::use_awaitable));
        if (r.index() != 1) co_return false;
        held.unlock();
        // If the cancelled waiter had still been queued, unlocking would have granted it the lock
        // and is_locked would be true here.
        if (m.is_locked()) co_return false;  // the cancelled waiter must not have received the lock
        auto again = co_await m.lock();
        co_return again.owns_lock();
    });
    EXPECT_TRUE(ok);
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    constexpr int kTasks = 16, kRounds = 200;
    auto result = run_async(
        []() -> asio::awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            auto m = std::make_shared<gs::AsyncLocked<int>>();
            auto inside = std::make_shared<std::atomic<int>>(0);
            auto overlap = std::make_shared<std::atomic<bool>>(false);
            auto done = std::make_shared<std::atomic<int>>(0);
            for (int t = 0; t < kTasks; ++t) {
                asio::co_spawn(
                    asio::make_strand(ex),
                    [=]() -> asio::awaitable<void> {
                        for (int i = 0; i < kRounds; ++i) {
                            auto ref = co_await m->lock();
                            // Any nonzero value before the increment means another task was inside
                            // the critical section at the same time.
                            if (inside->fetch_add(1) != 0) *overlap = true;
                            int v = *ref;
                            // Yielding between the read and the write widens the window in which
                            // broken exclusion would lose an increment, leaving the total below 16
                            // × 200 = 3200.
                            std::this_thread::yield();
                            *ref = v + 1;
                            inside->fetch_sub(1);
                        }
                        ++*done;
                    },
                    asio::detached);
            }
            co_await eventually([&] { return done->load() == kTasks; });
            auto ref = co_await m->lock();
            // -1 can never equal the expected 3200, so an overlap fails the test even if the count
            // happened to come out right.
            co_return *overlap ? -1 : *ref;
        },
        4);
    EXPECT_EQ(result, kTasks * kRounds);
}

// ---- bounded queue ------------------------------------------------------------------------------

TEST(BoundedQueue, SenderWaitsWhileFullAndItemsKeepTheirOrder) {
    auto r = run_async([]() -> asio::awaitable<std::pair<bool, std::vector<int>>> {
        auto ex = co_await asio::this_coro::executor;
        // Capacity 2: the sends of 1 and 2 complete at once, and try_send(99) reports full without
        // queueing, so 99 must never appear in the output.
        auto [tx, rx] = gs::make_bounded_queue<int>(2);
        EXPECT_TRUE(co_await tx.send(1));
        EXPECT_TRUE(co_await tx.send(2));
        EXPECT_EQ(tx.try_send(99), gs::TrySend::full);
        auto third_sent = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(
            ex,
            [tx = tx, third_sent]() mutable -> asio::awaitable<void> {
                co_await tx.send(3);
                *third_sent = true;
            },
            asio::detached);
        co_await yield_a_bit();
        co_await yield_a_bit();
        // After two pauses the spawned send of 3 should still be parked; taking item 1 lets
        // refill_locked move 3 into the queue and complete that send, so third_sent is expected
        // true by the end.
        const bool waited = !third_sent->load();
        std::vector<int> got;
        for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.receive());
        co_return std::make_pair(waited && third_sent->load(), got);
    });
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedQueue, CancelledReceiveLosesNothing) {
    // A receive that loses a race against a timer must not swallow the next item.
    auto got = run_async([]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = gs::make_bounded_queue<int>(4);
        // Each of the five receives parks on the empty queue and is cancelled by its 1 ms timer; a
        // parked waiter left behind would be handed item 7 by push_locked and the output would
        // lose it.
        for (int i = 0; i < 5; ++i) {
            asio::steady_timer t(ex, 1ms);
            auto r = co_await (rx.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
            EXPECT_EQ(r.index(), 1u);
        }
        // With capacity 4 and no receiver waiting, both sends complete immediately into the queue.
        co_await tx.send(7);
        co_await tx.send(8);
        std::vector<int> out;
        out.push_back(*co_await rx.receive());
        out.push_back(*co_await rx.receive());
        co_return out;
    });
    EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

TEST(BoundedQueue, ClosingFromEitherSide) {
    struct Case {
        const char* name;
        int how;  // 0: last sender dropped, 1: receiver close(), 2: sender close(), 3: receiver destroyed
    };
    for (Case c : {Case{"senders dropped", 0}, Case{"receiver close", 1}, Case{"sender close", 2},
                   Case{"receiver destroyed", 3}}) {
        SCOPED_TRACE(c.name);
        auto r = run_async([c]() -> asio::awaitable<std::pair<std::vector<int>, bool>> {
            auto [tx, rx] = gs::make_bounded_queue<int>(4);
            co_await tx.send(1);
            // The copy counts as a second sender, so in case 0 both handles must be reset before
            // the receiver sees closed, and in case 2 closing through the copy closes the queue
            // for tx as well.
            auto tx2 = tx;
            switch (c.how) {
                case 0:
                    tx.reset();
                    tx2.reset();
                    break;
                case 1: rx.close(); break;
                case 2: tx2.close(); break;
                // reset() closes the queue with its items dropped, so item 1 is destroyed, and the
                // now-empty Receiver completes its first receive with closed at once.
                case 3: rx.reset(); break;
            }
            std::vector<int> drained;
            while (auto v = co_await rx.receive()) drained.push_back(*v);
            // tx is empty only in case 0, where send_ok is false without sending; in every other
            // case the send reaches a closed queue and must fail at once.
            bool send_ok = tx ? co_await tx.send(5) : false;
            co_return std::make_pair(drained, send_ok);
        });
        // queued items survive every close but the receiver's destruction; sending fails afterwards
        EXPECT_EQ(r.first, c.how == 3 ? std::vector<int>{} : std::vector<int>{1});
        EXPECT_FALSE(r.second);
    }
}

TEST(BoundedQueue, ClosingWakesWaitingSenders) {
    auto r = run_async([]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        // Capacity 1 with one item already queued makes the spawned send of 2 park; rx.close()
        // then completes it with closed, so result becomes 0, never 1.
        auto [tx, rx] = gs::make_bounded_queue<int>(1);
        co_await tx.send(1);
        auto result = std::make_shared<std::atomic<int>>(-1);
        asio::co_spawn(
            ex, [tx = tx, result]() mutable -> asio::awaitable<void> { *result = (co_await tx.send(2)) ? 1 : 0; },
            asio::detached);
        co_await yield_a_bit();
        rx.close();
        co_return co_await eventually([&] { return result->load() == 0; });
    });
    EXPECT_TRUE(r);
}

TEST(BoundedQueue, ForeignConsumerThreadWithNotifyHook) {
    // A non-asio consumer thread drains with try_receive, woken by the notify hook; asio senders that
    // wait on the full queue are woken by its takes; close() from the consumer fails later sends.
    constexpr int kItems = 500;
    std::vector<int> consumed;
    // Four slots for 500 items means asio senders keep parking and must be woken by the consumer's
    // try_receive, which refills from the oldest pending send.
    auto [tx, rx] = gs::make_bounded_queue<int>(4);
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    // The hook runs on the pushing thread without the queue lock and only sets a flag; the
    // consumer drains until empty after each signal, so several pushes collapsing into one signal
    // lose no items.
    rx.set_notify([&] {
        std::lock_guard lk(m);
        signalled = true;
        cv.notify_one();
    });
    // rx is moved into the thread's callable; it is destroyed when that callable is, which resets
    // the receiving side if the loop returned early.
    std::thread consumer([&, rx = std::move(rx)]() mutable {
        for (;;) {
            {
                std::unique_lock lk(m);
                cv.wait(lk, [&] { return signalled; });
                signalled = false;
            }
            for (;;) {
                auto r = rx.try_receive();
                if (r.has_item()) {
                    consumed.push_back(*r.item);
                    if (consumed.size() == kItems) {
                        // Closing from the consumer makes the asio side observe is_closed and its
                        // next send fail.
                        rx.close();
                        return;
                    }
                    continue;
                }
                // closed is reported only once the queue is empty and either closed or without
                // senders, so no queued item is skipped.
                if (r.is_closed()) return;
                break;
            }
        }
    });
    auto after_close = run_async(
        [tx = std::move(tx)]() mutable -> asio::awaitable<bool> {
            for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await tx.send(i));
            // wait for the consumer to close the queue, then a send must fail fast
            co_await eventually([&] { return tx.is_closed(); });
            // On a closed queue start_send completes immediately with closed, so this returns
            // false instead of waiting for room.
            co_return co_await tx.send(kItems);
        },
        2);
    consumer.join();
    EXPECT_FALSE(after_close);
    ASSERT_EQ(consumed.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(consumed[i], i);
}

TEST(BoundedQueue, BlockingSendFromForeignThread) {
    auto [tx, rx] = gs::make_bounded_queue<int>(1);
    std::thread producer([tx = std::move(tx)]() mutable {
        // With a single slot, blocking_send parks a BlockingWaiter until the asio receive takes an
        // item and refills from it; when the thread ends, tx, the only sender, is dropped, which
        // ends the receive loop.
        for (int i = 0; i < 50; ++i) tx.blocking_send(i);
    });
    auto got = run_async([rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await rx.receive()) out.push_back(*v);
        co_return out;
    });
    producer.join();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

// A foreign consumer removes its hook before freeing what the hook uses (the session loop closes
// the event its hook signals): no call of the old hook may still run or start after that.
TEST(BoundedQueue, NoNotifyHookRunsOnceRemoved) {
    std::optional<gs::BoundedSender<int>> tx;
    std::optional<gs::Receiver<int>> rx;
    glasshand_daemon::testing::expect_no_hook_call_after_removal(
        [&](std::function<void()> hook) {
            // A capacity of 1 << 20 keeps try_send from ever reporting full in practice, so each
            // call pushes and runs the hook.
            auto [t, r] = gs::make_bounded_queue<int>(1 << 20);
            tx.emplace(std::move(t));
            rx.emplace(std::move(r));
            rx->set_notify(std::move(hook));
        },
        [&] { (void)tx->try_send(1); },
        [&] {
            // set_notify(nullptr) blocks on the hook lock while a call is running, and later
            // pushes find no hook, so after it returns nothing the test hook uses may be called.
            rx->set_notify(nullptr);
            rx->close();
        });
}

// ---- unbounded queue ----------------------------------------------------------------------------

TEST(UnboundedQueue, SendsFromManyThreadsAllArriveInPerThreadOrder) {
    constexpr int kThreads = 4, kPer = 1000;
    auto [tx, rx] = gs::make_unbounded_queue<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, tx = tx]() mutable {
            for (int i = 0; i < kPer; ++i) EXPECT_TRUE(tx.send({t, i}));
        });
    tx.reset();  // the threads hold their own copies
    auto got = run_async([rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<std::pair<int, int>>> {
        std::vector<std::pair<int, int>> out;
        while (auto v = co_await rx.receive()) out.push_back(*v);
        co_return out;  // ends once every thread's sender is gone
    });
    for (auto& th : threads) th.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kPer));
    std::vector<int> next(kThreads, 0);
    // Threads interleave arbitrarily, but each thread's values must arrive as 0, 1, 2 and so on,
    // since a single lock orders all pushes.
    for (auto [t, i] : got) EXPECT_EQ(i, next[t]++);
}

TEST(UnboundedQueue, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = gs::make_unbounded_queue<int>();
    EXPECT_TRUE(tx.send(1));
    // Resetting the receiver closes the queue, so the still-live sender's next send gets closed
    // from try_send and returns false.
    rx.reset();
    EXPECT_FALSE(tx.send(2));
    EXPECT_TRUE(tx.is_closed());
}

// ---- broadcast ----------------------------------------------------------------------------------

TEST(Broadcast, EveryReceiverGetsEveryMessageAndLaggardsLearnTheLag) {
    auto r = run_async([]() -> asio::awaitable<std::vector<std::string>> {
        auto tx = gs::make_broadcast<int>(3);
        EXPECT_EQ(tx.send(0), 0u);  // nobody listens: not kept
        auto fast = tx.subscribe();
        auto slow = tx.subscribe();
        std::vector<std::string> log;
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(tx.send(i), 2u);
            // fast takes each message right after it is sent, so its skip count is expected to
            // stay 0.
            auto [ec, v, skipped] = co_await fast.async_receive(asio::as_tuple(asio::use_awaitable));
            log.push_back("fast " + std::to_string(v) + "/" + std::to_string(skipped));
        }
        // slow kept only the last 3 (3, 4, 5): it learns that 2 were lost
        for (int i = 0; i < 3; ++i) {
            auto [ec, v, skipped] = co_await slow.async_receive(asio::as_tuple(asio::use_awaitable));
            log.push_back("slow " + std::to_string(v) + "/" + std::to_string(skipped));
        }
        auto late = tx.subscribe();  // only sees later messages
        tx.send(6);
        auto [ec, v, skipped] = co_await late.async_receive(asio::as_tuple(asio::use_awaitable));
        log.push_back("late " + std::to_string(v) + "/" + std::to_string(skipped));
        // With the only sender gone, late's next receive is expected to complete with closed
        // rather than wait.
        tx.reset();
        auto [ec2, v2, s2] = co_await late.async_receive(asio::as_tuple(asio::use_awaitable));
        log.push_back(ec2 == gs::SyncErrc::closed ? "late closed" : "late open");
        co_return log;
    });
    EXPECT_EQ(r, (std::vector<std::string>{"fast 1/0", "fast 2/0", "fast 3/0", "fast 4/0", "fast 5/0", "slow 3/2",
                                           "slow 4/0", "slow 5/0", "late 6/0", "late closed"}));
}

TEST(Broadcast, WaitingReceiverIsWokenBySendFromAnotherThread) {
    auto got = run_async(
        []() -> asio::awaitable<int> {
            auto tx = gs::make_broadcast<int>(1);
            auto rx = tx.subscribe();
            std::thread t([tx]() mutable {
                // The sleep lets the receive park first, so the test covers waking a waiting
                // receiver from another thread rather than finding a value already present.
                std::this_thread::sleep_for(5ms);
                tx.send(42);
            });
            auto [ec, v, skipped] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
            t.join();
            co_return ec ? -1 : v;
        },
        2);
    EXPECT_EQ(got, 42);
}

// ---- one-shot -----------------------------------------------------------------------------------

TEST(OneShot, Outcomes) {
    struct Case {
        const char* name;
        int how;  // 0 send before receive, 1 send later from a foreign thread, 2 sender dropped unsent
    };
    for (Case c : {Case{"send first", 0}, Case{"foreign thread", 1}, Case{"dropped", 2}}) {
        SCOPED_TRACE(c.name);
        auto got = run_async(
            [c]() -> asio::awaitable<std::optional<std::string>> {
                auto [tx, rx] = gs::make_oneshot<std::string>();
                std::thread t;
                if (c.how == 0) {
                    EXPECT_TRUE(tx.send("hello"));
                } else if (c.how == 1) {
                    t = std::thread([tx = std::move(tx)]() mutable {
                        std::this_thread::sleep_for(5ms);
                        tx.send("from thread");
                    });
                } else {
                    // Dropping the sender unsent must end the receive with nullopt instead of
                    // leaving it waiting.
                    tx.reset();
                }
                auto v = co_await rx.receive();
                if (t.joinable()) t.join();
                co_return v;
            },
            2);
        // Indexed by c.how, matching the three cases listed above.
        const std::optional<std::string> expected[] = {"hello", "from thread", std::nullopt};
        EXPECT_EQ(got, expected[c.how]);
    }
}

TEST(OneShot, SendFailsWhenReceiverIsGone) {
    auto [tx, rx] = gs::make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, CancelledReceiveKeepsTheValueForALaterReceive) {
    auto got = run_async([]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = gs::make_oneshot<int>();
        asio::steady_timer t(ex, 1ms);
        // The receive loses to the timer; the value sent afterwards must still reach a fresh
        // receive, so the cancelled wait may neither consume nor close the channel.
        auto r = co_await (rx.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        tx.send(5);
        co_return (co_await rx.receive()).value_or(-1);
    });
    EXPECT_EQ(got, 5);
}
