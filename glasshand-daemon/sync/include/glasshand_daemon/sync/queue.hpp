// Multi-producer, single-consumer queues: bounded (senders wait while it is full) and unbounded
// (sending never waits).
//
//   auto [tx, rx] = make_bounded_queue<Cmd>(32);
//   co_await tx.send(cmd);                 // false once the queue is closed
//   auto cmd = co_await rx.receive();      // std::nullopt once closed and drained
//
// Closing: the queue closes when the receiver is closed or destroyed (every later send fails and
// waiting senders are woken with `closed`), or when a sender calls close(). The receiver sees
// `closed` once the queue is closed, or every sender is gone, and the remaining items are taken.
//
// Foreign (non-asio) threads: every operation is thread-safe. A consumer thread outside asio uses
// try_receive() and installs a notification hook with set_notify(); the hook runs (on the thread
// that caused it, without the queue's lock held) after every push and when the queue closes or
// loses its last sender. Calls of the hook are serialised, and once set_notify() has returned the
// hook it replaced is neither running nor called again: the consumer may then free what the hook
// used (such as the event it signals). Senders waiting on a full queue are woken when a foreign
// consumer takes an item.
// blocking_send() lets a foreign thread wait for room; never call it on an asio thread.
#pragma once

#include "glasshand_daemon/sync/detail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace glasshand_daemon::sync {

enum class TrySend { sent, full, closed };

template <class T>
struct TryReceive {
    enum class Status { item, empty, closed };
    Status status = Status::empty;
    std::optional<T> item;

    bool has_item() const { return status == Status::item; }
    bool is_empty() const { return status == Status::empty; }
    bool is_closed() const { return status == Status::closed; }
};

namespace detail {

template <class T>
class QueueCore {
public:
    using RecvWaiter = WaiterPtr<boost::system::error_code, T>;
    using SendWaiter = WaiterPtr<boost::system::error_code>;

    explicit QueueCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // ---- sending side -------------------------------------------------------------------------

    void add_sender() {
        std::lock_guard lk(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::deque<RecvWaiter> woken;
        {
            std::lock_guard lk(mutex_);
            if (--senders_ != 0) return;
            if (items_.empty()) woken.swap(recv_waiters_);
        }
        for (auto& w : woken) w->complete(SyncErrc::closed, T{});
        notify();
    }

    template <class Handler>
    void start_send(T item, Handler&& handler) {
        std::unique_lock lk(mutex_);
        if (closed_) {
            lk.unlock();
            AsyncWaiter<std::decay_t<Handler>, boost::system::error_code>(std::forward<Handler>(handler))
                .complete(SyncErrc::closed);
            return;
        }
        if (has_room_locked()) {
            auto delivered = push_locked(std::move(item));
            lk.unlock();
            finish_push(std::move(delivered));
            AsyncWaiter<std::decay_t<Handler>, boost::system::error_code>(std::forward<Handler>(handler)).complete({});
            return;
        }
        auto pending = std::make_shared<PendingSend>();
        pending->item = std::move(item);
        PendingSend* raw_pending = pending.get();
        park_waiter<boost::system::error_code>(
            std::forward<Handler>(handler),
            [&](SendWaiter w) {
                pending->waiter = std::move(w);
                send_waiters_.push_back(std::move(pending));
            },
            [self = this->shared_from_core(), raw_pending](const Waiter<boost::system::error_code>*) {
                std::unique_lock lk2(self->mutex_);
                auto it = std::find_if(self->send_waiters_.begin(), self->send_waiters_.end(),
                                       [raw_pending](const auto& p) { return p.get() == raw_pending; });
                if (it == self->send_waiters_.end()) return;
                auto p = std::move(*it);
                self->send_waiters_.erase(it);
                lk2.unlock();
                p->waiter->complete(boost::asio::error::operation_aborted);
            });
    }

    TrySend try_send(T item) {
        std::unique_lock lk(mutex_);
        if (closed_) return TrySend::closed;
        if (!has_room_locked()) return TrySend::full;
        auto delivered = push_locked(std::move(item));
        lk.unlock();
        finish_push(std::move(delivered));
        return TrySend::sent;
    }

    bool blocking_send(T item) {
        std::unique_lock lk(mutex_);
        if (closed_) return false;
        if (has_room_locked()) {
            auto delivered = push_locked(std::move(item));
            lk.unlock();
            finish_push(std::move(delivered));
            return true;
        }
        auto waiter = std::make_shared<BlockingWaiter<boost::system::error_code>>();
        auto pending = std::make_shared<PendingSend>();
        pending->item = std::move(item);
        pending->waiter = waiter;
        send_waiters_.push_back(std::move(pending));
        lk.unlock();
        auto [ec] = waiter->wait();
        return !ec;
    }

    // ---- receiving side -----------------------------------------------------------------------

    template <class Handler>
    void start_receive(Handler&& handler) {
        std::unique_lock lk(mutex_);
        if (!items_.empty()) {
            T item = std::move(items_.front());
            items_.pop_front();
            auto refill = refill_locked();
            lk.unlock();
            if (refill) {
                refill->waiter->complete({});
                notify();
            }
            AsyncWaiter<std::decay_t<Handler>, boost::system::error_code, T>(std::forward<Handler>(handler))
                .complete({}, std::move(item));
            return;
        }
        if (closed_ || senders_ == 0) {
            lk.unlock();
            AsyncWaiter<std::decay_t<Handler>, boost::system::error_code, T>(std::forward<Handler>(handler))
                .complete(SyncErrc::closed, T{});
            return;
        }
        park_waiter<boost::system::error_code, T>(
            std::forward<Handler>(handler), [&](RecvWaiter w) { recv_waiters_.push_back(std::move(w)); },
            [self = shared_from_core()](const Waiter<boost::system::error_code, T>* w) {
                std::unique_lock lk2(self->mutex_);
                auto it = std::find_if(self->recv_waiters_.begin(), self->recv_waiters_.end(),
                                       [w](const auto& p) { return p.get() == w; });
                if (it == self->recv_waiters_.end()) return;
                auto waiter = std::move(*it);
                self->recv_waiters_.erase(it);
                lk2.unlock();
                waiter->complete(boost::asio::error::operation_aborted, T{});
            });
    }

    TryReceive<T> try_receive() {
        std::unique_lock lk(mutex_);
        if (!items_.empty()) {
            TryReceive<T> r{TryReceive<T>::Status::item, std::move(items_.front())};
            items_.pop_front();
            auto refill = refill_locked();
            lk.unlock();
            if (refill) {
                refill->waiter->complete({});
                notify();
            }
            return r;
        }
        if (closed_ || senders_ == 0) return {TryReceive<T>::Status::closed, std::nullopt};
        return {TryReceive<T>::Status::empty, std::nullopt};
    }

    // Replaces the hook; waits while the old one runs on another thread.
    void set_notify(std::function<void()> hook) {
        std::function<void()> replaced;
        std::lock_guard lk(notify_mutex_);
        replaced = std::exchange(notify_, std::move(hook));
    }

    // Closes the queue for sending; queued items stay receivable unless `drop_items`.
    void close(bool drop_items) {
        std::deque<std::shared_ptr<PendingSend>> senders;
        std::deque<RecvWaiter> receivers;
        std::deque<T> dropped;
        bool was_closed = false;
        {
            std::lock_guard lk(mutex_);
            was_closed = closed_;
            closed_ = true;
            senders.swap(send_waiters_);
            if (drop_items) dropped.swap(items_);
            if (items_.empty()) receivers.swap(recv_waiters_);
        }
        for (auto& p : senders) p->waiter->complete(SyncErrc::closed);
        for (auto& w : receivers) w->complete(SyncErrc::closed, T{});
        if (!was_closed) notify();
        // `dropped` is destroyed here, outside the lock (items may own one-shot senders whose
        // destruction wakes their receivers).
    }

    bool is_closed() const {
        std::lock_guard lk(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lk(mutex_);
        return items_.size();
    }

    void set_self(const std::shared_ptr<QueueCore>& self) { self_ = self; }

private:
    struct PendingSend {
        T item{};
        SendWaiter waiter;
    };

    std::shared_ptr<QueueCore> shared_from_core() { return self_.lock(); }

    bool has_room_locked() const {
        return !recv_waiters_.empty() || (items_.size() < capacity_ && send_waiters_.empty());
    }

    // Puts `item` in the queue or hands it to a parked receiver (returned for completion).
    std::optional<std::pair<RecvWaiter, T>> push_locked(T item) {
        if (!recv_waiters_.empty()) {
            auto w = std::move(recv_waiters_.front());
            recv_waiters_.pop_front();
            return std::make_pair(std::move(w), std::move(item));
        }
        items_.push_back(std::move(item));
        return std::nullopt;
    }

    void finish_push(std::optional<std::pair<RecvWaiter, T>> delivered) {
        if (delivered) delivered->first->complete({}, std::move(delivered->second));
        notify();
    }

    // Runs the hook, if one is installed. The hook's own lock (recursive: a hook may use the queue)
    // is held while it runs, so set_notify() never returns while the hook it replaced runs, and a
    // push that raced set_notify(nullptr) finds no hook to call.
    void notify() {
        std::lock_guard lk(notify_mutex_);
        // A copy runs, so a hook that replaces itself is not destroyed while it runs.
        if (auto hook = notify_) hook();
    }

    // After an item was taken: moves the oldest waiting sender's item into the queue.
    std::shared_ptr<PendingSend> refill_locked() {
        if (send_waiters_.empty() || items_.size() >= capacity_) return nullptr;
        auto p = std::move(send_waiters_.front());
        send_waiters_.pop_front();
        items_.push_back(std::move(p->item));
        return p;
    }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<T> items_;
    std::deque<std::shared_ptr<PendingSend>> send_waiters_;
    std::deque<RecvWaiter> recv_waiters_;
    std::size_t senders_ = 0;
    bool closed_ = false;
    std::recursive_mutex notify_mutex_;  // taken before mutex_, never after it
    std::function<void()> notify_;
    std::weak_ptr<QueueCore> self_;
};

template <class T>
std::shared_ptr<QueueCore<T>> make_core(std::size_t capacity) {
    auto core = std::make_shared<QueueCore<T>>(capacity);
    core->set_self(core);
    return core;
}

// Sender handle shared by both queue kinds: copies count as senders.
template <class T>
class SenderBase {
public:
    SenderBase() = default;
    explicit SenderBase(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {
        if (core_) core_->add_sender();
    }
    SenderBase(const SenderBase& other) : SenderBase(other.core_) {}
    SenderBase(SenderBase&& other) noexcept : core_(std::move(other.core_)) {}
    SenderBase& operator=(const SenderBase& other) {
        if (this != &other) *this = SenderBase(other);
        return *this;
    }
    SenderBase& operator=(SenderBase&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SenderBase() { reset(); }

    // Drops this handle (the queue closes for the receiver when the last one goes).
    void reset() {
        if (auto c = std::move(core_)) c->drop_sender();
    }
    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Closes the whole queue for every sender; queued items stay receivable.
    void close() {
        if (core_) core_->close(false);
    }
    bool is_closed() const { return !core_ || core_->is_closed(); }

    // Non-blocking send from any thread.
    TrySend try_send(T item) { return core_ ? core_->try_send(std::move(item)) : TrySend::closed; }

protected:
    std::shared_ptr<QueueCore<T>> core_;
};

}  // namespace detail

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Completes with (error_code, T): an item, `closed`, or operation_aborted when cancelled.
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

    // The next item, or std::nullopt once the queue is closed and drained.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto [ec, item] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(item));
    }

    TryReceive<T> try_receive() {
        if (!core_) return {TryReceive<T>::Status::closed, std::nullopt};
        return core_->try_receive();
    }

    void set_notify(std::function<void()> hook) {
        if (core_) core_->set_notify(std::move(hook));
    }

    // Closes the queue from the receiving side; queued items can still be taken.
    void close() {
        if (core_) core_->close(false);
    }

    std::size_t size() const { return core_ ? core_->size() : 0; }

    // Destroys the receiving side: the queue closes and queued items are dropped.
    void reset() {
        if (auto c = std::move(core_)) {
            c->set_notify(nullptr);
            c->close(true);
        }
    }

private:
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    // Completes with (error_code): success once queued, `closed` when the queue is closed,
    // operation_aborted when cancelled while waiting for room (the item is then dropped).
    template <class Token>
    auto async_send(T item, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [core = this->core_](auto handler, T value) {
                if (!core) {
                    detail::AsyncWaiter<decltype(handler), boost::system::error_code>(std::move(handler))
                        .complete(SyncErrc::closed);
                    return;
                }
                core->start_send(std::move(value), std::move(handler));
            },
            token, std::move(item));
    }

    // Waits for room; true once queued, false when the queue is closed.
    boost::asio::awaitable<bool> send(T item) {
        auto [ec] = co_await async_send(std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
        co_return !ec;
    }

    // For foreign (non-asio) threads: blocks until queued (true) or closed (false).
    bool blocking_send(T item) { return this->core_ && this->core_->blocking_send(std::move(item)); }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    // Never waits; thread-safe. False when the queue is closed.
    bool send(T item) { return this->try_send(std::move(item)) == TrySend::sent; }
};

template <class T>
std::pair<BoundedSender<T>, Receiver<T>> make_bounded_queue(std::size_t capacity) {
    auto core = detail::make_core<T>(capacity);
    return {BoundedSender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> make_unbounded_queue() {
    auto core = detail::make_core<T>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace glasshand_daemon::sync
