// A one-shot reply channel: one value, sent once from any thread, received once.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   tx.send(reply);                      // false when the receiver has gone (or already sent)
//   auto r = co_await rx.receive();      // std::nullopt when the sender went away without sending
//
// Destroying the sender without sending completes the receiver with `closed`. Sending is thread-safe
// and never waits; the receiver's completion is posted to its own executor.
#pragma once

#include "glasshand_daemon/sync/detail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace glasshand_daemon::sync {

namespace detail {

template <class T>
class OneShotCore : public std::enable_shared_from_this<OneShotCore<T>> {
public:
    using RecvWaiter = WaiterPtr<boost::system::error_code, T>;

    bool send(T value) {
        RecvWaiter w;
        {
            std::lock_guard lk(mutex_);
            if (sent_ || sender_gone_ || receiver_gone_) return false;
            sent_ = true;
            if (waiter_) {
                w = std::move(waiter_);
            } else {
                value_ = std::move(value);
                return true;
            }
        }
        w->complete({}, std::move(value));
        return true;
    }

    void drop_sender() {
        RecvWaiter w;
        {
            std::lock_guard lk(mutex_);
            sender_gone_ = true;
            if (sent_) return;
            w = std::move(waiter_);
        }
        if (w) w->complete(SyncErrc::closed, T{});
    }

    void drop_receiver() {
        std::optional<T> dropped;
        std::lock_guard lk(mutex_);
        receiver_gone_ = true;
        dropped.swap(value_);
    }

    bool receiver_gone() const {
        std::lock_guard lk(mutex_);
        return receiver_gone_;
    }

    template <class Handler>
    void start_receive(Handler&& handler) {
        std::unique_lock lk(mutex_);
        if (value_) {
            T v = std::move(*value_);
            value_.reset();
            taken_ = true;
            lk.unlock();
            AsyncWaiter<std::decay_t<Handler>, boost::system::error_code, T>(std::forward<Handler>(handler))
                .complete({}, std::move(v));
            return;
        }
        if ((sender_gone_ && !sent_) || taken_ || (sent_ && !waiter_)) {
            lk.unlock();
            AsyncWaiter<std::decay_t<Handler>, boost::system::error_code, T>(std::forward<Handler>(handler))
                .complete(SyncErrc::closed, T{});
            return;
        }
        park_waiter<boost::system::error_code, T>(
            std::forward<Handler>(handler), [&](RecvWaiter w) { waiter_ = std::move(w); },
            [self = this->shared_from_this()](const Waiter<boost::system::error_code, T>* w) {
                std::unique_lock lk2(self->mutex_);
                if (!self->waiter_ || self->waiter_.get() != w) return;
                auto waiter = std::move(self->waiter_);
                lk2.unlock();
                waiter->complete(boost::asio::error::operation_aborted, T{});
            });
    }

    std::optional<T> try_take() {
        std::lock_guard lk(mutex_);
        if (!value_) return std::nullopt;
        taken_ = true;
        std::optional<T> v = std::move(value_);
        value_.reset();
        return v;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
    RecvWaiter waiter_;
    bool sent_ = false;
    bool taken_ = false;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            reset();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { reset(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Delivers the value; false when the receiver has gone. The sender is used up either way.
    bool send(T value) {
        auto c = std::move(core_);
        if (!c) return false;
        const bool delivered = c->send(std::move(value));
        c->drop_sender();
        return delivered;
    }

    // True when nobody will ever receive (the receiver was destroyed).
    bool is_closed() const { return !core_ || core_->receiver_gone(); }

    // Drops the sender without an answer: the receiver completes with `closed`.
    void reset() {
        if (auto c = std::move(core_)) c->drop_sender();
    }

private:
    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            reset();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { reset(); }

    void reset() {
        if (auto c = std::move(core_)) c->drop_receiver();
    }

    // Completes with (error_code, T): the value, `closed` (sender gone without sending), or
    // operation_aborted when cancelled (a later receive can still get the value).
    template <class Token>
    auto async_receive(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, T)>(
            [core = core_](auto handler) {
                if (!core) {
                    detail::AsyncWaiter<decltype(handler), boost::system::error_code, T>(std::move(handler))
                        .complete(SyncErrc::closed, T{});
                    return;
                }
                core->start_receive(std::move(handler));
            },
            token);
    }

    // The value, or std::nullopt when the sender went away without sending.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto [ec, value] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(value));
    }

    // Non-blocking: the value if it has arrived.
    std::optional<T> try_receive() { return core_ ? core_->try_take() : std::nullopt; }

private:
    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto core = std::make_shared<detail::OneShotCore<T>>();
    return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace glasshand_daemon::sync
