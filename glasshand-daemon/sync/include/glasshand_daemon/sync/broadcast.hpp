// A broadcast queue: every receiver sees every message sent after it subscribed, as long as it
// keeps up. The queue keeps the last `capacity` messages; a receiver that falls further behind
// skips the oldest ones and learns how many it lost (the lag count) with the next message.
//
//   auto tx = make_broadcast<Frame>(16);
//   auto rx = tx.subscribe();
//   tx.send(frame);                                        // number of receivers, 0 when none
//   auto [ec, frame, skipped] = co_await rx.async_receive(as_tuple(use_awaitable));
//
// receive completes with (error_code, T value, uint64_t skipped): success with the next message and
// the number of messages skipped right before it, or `closed` once every sender is gone and the
// receiver has taken everything still kept. Sending never waits and is thread-safe.
#pragma once

#include "glasshand_daemon/sync/detail.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace glasshand_daemon::sync {

// Declared ahead so that BroadcastSender::subscribe can name the receiver type before the receiver
// class is defined.
template <class T>
class BroadcastReceiver;

namespace detail {

// The state shared by all senders and receivers of one queue. Receive cancellations capture it
// through shared_from_this, so it outlives every handle while a cancellable receive is parked.
template <class T>
class BroadcastCore : public std::enable_shared_from_this<BroadcastCore<T>> {
public:
    using RecvWaiter = WaiterPtr<boost::system::error_code, T, std::uint64_t>;

    // A capacity of 0 is raised to 1, so each sent message stays kept at least until the next
    // send.
    explicit BroadcastCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    struct Cursor {
        // Each receiver's cursor starts at next_seq_ when it subscribes, so messages sent before
        // that are never seen.
        std::uint64_t next = 0;  // sequence number of the next message this receiver wants
    };

    void add_sender() {
        std::lock_guard lk(mutex_);
        ++senders_;
    }

    // Only the last sender's departure wakes parked receivers. A receiver is parked only when it
    // has nothing left to take, so `closed` is the right answer for each of them. The completions
    // run after the lock is released.
    void drop_sender() {
        std::vector<Parked> woken;
        {
            std::lock_guard lk(mutex_);
            if (--senders_ != 0) return;
            woken.swap(parked_);
        }
        for (auto& p : woken) p.waiter->complete(SyncErrc::closed, T{}, 0);
    }

    std::shared_ptr<Cursor> subscribe() {
        std::lock_guard lk(mutex_);
        ++receivers_;
        auto c = std::make_shared<Cursor>();
        c->next = next_seq_;
        return c;
    }

    // Parked receives of this cursor complete with `closed`. Other receivers' waits stay parked.
    void unsubscribe(const Cursor* cursor) {
        std::vector<Parked> dropped;
        {
            std::lock_guard lk(mutex_);
            --receivers_;
            for (auto it = parked_.begin(); it != parked_.end();) {
                if (it->cursor.get() == cursor) {
                    dropped.push_back(std::move(*it));
                    it = parked_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& p : dropped) p.waiter->complete(SyncErrc::closed, T{}, 0);
    }

    // With capacity 2, sending sequences 0, 1 and 2 leaves the buffer holding 1 and 2 with
    // next_seq_ at 3. Every parked receiver is woken, because each had taken everything and now
    // has at least this message.
    std::size_t send(T value) {
        std::vector<Parked> woken;
        std::size_t receivers = 0;
        {
            std::lock_guard lk(mutex_);
            receivers = receivers_;
            if (receivers == 0) return 0;  // nobody listens: the message is not kept
            buffer_.push_back(std::move(value));
            ++next_seq_;
            if (buffer_.size() > capacity_) buffer_.pop_front();
            woken.swap(parked_);
        }
        // Delivery happens outside the lock; deliver takes the lock again for each receiver.
        for (auto& p : woken) deliver(p);
        return receivers;
    }

    // The order matters. Kept messages are taken first, `closed` is reported only once there is
    // nothing left, and otherwise the handler is parked. That order lets a receiver drain
    // everything still kept after the last sender has gone.
    template <class Handler>
    void start_receive(std::shared_ptr<Cursor> cursor, Handler&& handler) {
        std::unique_lock lk(mutex_);
        T value{};
        std::uint64_t skipped = 0;
        if (take_locked(*cursor, value, skipped)) {
            lk.unlock();
            AsyncWaiter<std::decay_t<Handler>, boost::system::error_code, T, std::uint64_t>(
                std::forward<Handler>(handler))
                .complete({}, std::move(value), skipped);
            return;
        }
        if (senders_ == 0) {
            lk.unlock();
            AsyncWaiter<std::decay_t<Handler>, boost::system::error_code, T, std::uint64_t>(
                std::forward<Handler>(handler))
                .complete(SyncErrc::closed, T{}, 0);
            return;
        }
        park_waiter<boost::system::error_code, T, std::uint64_t>(
            std::forward<Handler>(handler),
            [&](RecvWaiter w) {
                parked_.push_back({std::move(w), cursor});
            },
            [self = this->shared_from_this()](const Waiter<boost::system::error_code, T, std::uint64_t>* w) {
                std::unique_lock lk2(self->mutex_);
                for (auto it = self->parked_.begin(); it != self->parked_.end(); ++it) {
                    if (it->waiter.get() != w) continue;
                    auto p = std::move(*it);
                    self->parked_.erase(it);
                    lk2.unlock();
                    p.waiter->complete(boost::asio::error::operation_aborted, T{}, 0);
                    return;
                }
            });
    }

    std::size_t receiver_count() const {
        std::lock_guard lk(mutex_);
        return receivers_;
    }

private:
    struct Parked {
        RecvWaiter waiter;
        std::shared_ptr<Cursor> cursor;
    };

    // `skipped` is only written when the cursor has fallen behind, so callers start it at 0.
    // Example: next_seq_ 10 and buffer size 4 give oldest 6. A cursor at 3 gets skipped 3, takes
    // buffer[0] (sequence 6) and moves on to 7.
    bool take_locked(Cursor& c, T& value, std::uint64_t& skipped) {
        const std::uint64_t oldest = next_seq_ - buffer_.size();
        if (c.next < oldest) {
            skipped = oldest - c.next;
            c.next = oldest;
        }
        if (c.next >= next_seq_) return false;
        value = buffer_[static_cast<std::size_t>(c.next - oldest)];
        ++c.next;
        return true;
    }

    void deliver(Parked& p) {
        std::unique_lock lk(mutex_);
        T value{};
        std::uint64_t skipped = 0;
        if (take_locked(*p.cursor, value, skipped)) {
            lk.unlock();
            p.waiter->complete({}, std::move(value), skipped);
            return;
        }
        parked_.push_back(std::move(p));  // nothing new for it after all (cannot normally happen)
    }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    // Holds sequences next_seq_ - size through next_seq_ - 1.
    std::deque<T> buffer_;
    std::uint64_t next_seq_ = 0;
    // Counts live BroadcastSender handles sharing this core, not threads.
    std::size_t senders_ = 0;
    std::size_t receivers_ = 0;
    std::vector<Parked> parked_;
};

}  // namespace detail

template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    // Every sender handle with a core is counted; a default-constructed sender counts for nothing
    // and sends nothing.
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
        if (core_) core_->add_sender();
    }
    // A copy is a new counted sender, made through the counting constructor.
    BroadcastSender(const BroadcastSender& o) : BroadcastSender(o.core_) {}
    // A move keeps the count unchanged, because the source is left without a core.
    BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
    BroadcastSender& operator=(const BroadcastSender& o) {
        // Copy assignment builds a counted temporary and move-assigns it, which drops this
        // handle's previous sender first.
        if (this != &o) *this = BroadcastSender(o);
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& o) noexcept {
        if (this != &o) {
            reset();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~BroadcastSender() { reset(); }

    // Moving core_ out first means a second reset or the destructor drops nothing more.
    void reset() {
        if (auto c = std::move(core_)) c->drop_sender();
    }

    // Sends to every current receiver; returns their number (0: nobody listens, nothing kept).
    std::size_t send(T value) { return core_ ? core_->send(std::move(value)) : 0; }

    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const { return core_ ? core_->receiver_count() : 0; }

private:
    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            reset();
            core_ = std::move(o.core_);
            cursor_ = std::move(o.cursor_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { reset(); }

    void reset() {
        // The cursor is still set here, so unsubscribe can match this receiver's parked waits
        // before the cursor is released.
        if (auto c = std::move(core_)) c->unsubscribe(cursor_.get());
        cursor_.reset();
    }

    // Completes with (error_code, T, std::uint64_t skipped).
    template <class Token>
    auto async_receive(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, T, std::uint64_t)>(
            [core = core_, cursor = cursor_](auto handler) {
                // A default-constructed or reset receiver completes with `closed` at once, with no
                // message and no lag.
                if (!core) {
                    detail::AsyncWaiter<decltype(handler), boost::system::error_code, T, std::uint64_t>(
                        std::move(handler))
                        .complete(SyncErrc::closed, T{}, 0);
                    return;
                }
                core->start_receive(cursor, std::move(handler));
            },
            token);
    }

private:
    friend class BroadcastSender<T>;
    // core_ is declared before cursor_, so it is already set when cursor_ subscribes. Subscribing
    // here counts the receiver before any later send.
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
        : core_(std::move(core)), cursor_(core_->subscribe()) {}

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::shared_ptr<typename detail::BroadcastCore<T>::Cursor> cursor_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    // A sender without a core yields an empty receiver, whose receives complete with `closed`.
    if (!core_) return {};
    return BroadcastReceiver<T>(core_);
}

// Creates the sending side; receivers come from subscribe().
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
    // The returned sender is the core's first counted sender; the queue closes once it and all its
    // copies are gone.
    return BroadcastSender<T>(std::make_shared<detail::BroadcastCore<T>>(capacity));
}

}  // namespace glasshand_daemon::sync
