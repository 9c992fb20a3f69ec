// A FIFO asynchronous mutex: the lock is granted in the order it was asked for, and an unlock hands
// it straight to the longest waiter (no barging). A wait that is cancelled before it is granted
// leaves the queue; a grant that races with the cancellation still delivers the guard, whose
// destruction releases the lock, so the mutex can never be left locked by an abandoned wait.
//
//   AsyncMutex m;
//   auto guard = co_await m.lock();          // released when `guard` is destroyed
//
//   AsyncLocked<std::optional<Thing>> slot;  // a value that can only be reached under its mutex
//   auto ref = co_await slot.lock();
//   if (*ref) (*ref)->use();
#pragma once

#include "glasshand_daemon/sync/detail.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace glasshand_daemon::sync {

class AsyncMutex {
    struct State;

public:
    // Ownership of the lock; movable, releases on destruction.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const noexcept { return state_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }

        void unlock() {
            if (auto s = std::move(state_)) release(s);
        }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex() : state_(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with (error_code, Guard); the error is operation_aborted when cancelled.
    template <class Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
            [state = state_](auto handler) {
                std::unique_lock lk(state->mutex);
                if (!state->locked) {
                    state->locked = true;
                    lk.unlock();
                    detail::AsyncWaiter<decltype(handler), boost::system::error_code, Guard> w(std::move(handler));
                    w.complete({}, Guard(state));
                    return;
                }
                detail::park_waiter<boost::system::error_code, Guard>(
                    std::move(handler), [&](auto waiter) { state->waiters.push_back(std::move(waiter)); },
                    [state](const detail::Waiter<boost::system::error_code, Guard>* w) {
                        std::unique_lock lk2(state->mutex);
                        auto it = std::find_if(state->waiters.begin(), state->waiters.end(),
                                               [w](const auto& p) { return p.get() == w; });
                        if (it == state->waiters.end()) return;
                        auto waiter = std::move(*it);
                        state->waiters.erase(it);
                        lk2.unlock();
                        waiter->complete(boost::asio::error::operation_aborted, Guard());
                    });
            },
            token);
    }

    boost::asio::awaitable<Guard> lock() { co_return co_await async_lock(boost::asio::use_awaitable); }

    std::optional<Guard> try_lock() {
        std::lock_guard lk(state_->mutex);
        if (state_->locked) return std::nullopt;
        state_->locked = true;
        return Guard(state_);
    }

    // For tests and diagnostics only: whether the lock is currently held.
    bool is_locked() const {
        std::lock_guard lk(state_->mutex);
        return state_->locked;
    }

private:
    struct State {
        std::mutex mutex;
        bool locked = false;
        std::deque<detail::WaiterPtr<boost::system::error_code, Guard>> waiters;
    };

    static void release(const std::shared_ptr<State>& s) {
        std::unique_lock lk(s->mutex);
        if (s->waiters.empty()) {
            s->locked = false;
            return;
        }
        auto next = std::move(s->waiters.front());
        s->waiters.pop_front();
        lk.unlock();
        next->complete({}, Guard(s));  // the lock passes straight to the next waiter
    }

    std::shared_ptr<State> state_;
};

// A value of type T that is reached only while holding its FIFO asynchronous mutex.
template <class T>
class AsyncLocked {
public:
    class Ref {
    public:
        Ref() = default;
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        T& get() const { return *value_; }
        explicit operator bool() const noexcept { return guard_.owns_lock(); }
        void unlock() {
            guard_.unlock();
            value_ = nullptr;
        }

    private:
        friend class AsyncLocked;
        Ref(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
        AsyncMutex::Guard guard_;
        T* value_ = nullptr;
    };

    AsyncLocked() = default;
    template <class... A>
    explicit AsyncLocked(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}

    boost::asio::awaitable<Ref> lock() {
        auto g = co_await mutex_.lock();
        co_return Ref(std::move(g), &value_);
    }

    std::optional<Ref> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Ref(std::move(*g), &value_);
    }

    AsyncMutex& mutex() { return mutex_; }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace glasshand_daemon::sync
