// Shared machinery of the asynchronous primitives: the error codes they complete with and the
// type-erased waiter that parks a completion handler until a producer (on any thread) or a
// cancellation completes it.
//
// Completion rule: a waiter is completed exactly once, never while a primitive's lock is held, and
// always by posting to the handler's associated executor (never inline on the completing thread),
// so a foreign thread that sends never runs asio handlers. The cancellation slot is cleared on that
// executor, just before the handler runs.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace glasshand_daemon::sync {

enum class SyncErrc {
    closed = 1,  // the other side of a queue or one-shot has gone, or the queue was closed
};

class SyncCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "glasshand.sync"; }
    std::string message(int ev) const override {
        switch (static_cast<SyncErrc>(ev)) {
            case SyncErrc::closed: return "channel closed";
        }
        return "unknown sync error";
    }
};

inline const boost::system::error_category& sync_category() {
    static const SyncCategory category;
    return category;
}

inline boost::system::error_code make_error_code(SyncErrc e) { return {static_cast<int>(e), sync_category()}; }

}  // namespace glasshand_daemon::sync

template <>
struct boost::system::is_error_code_enum<glasshand_daemon::sync::SyncErrc> : std::true_type {};

namespace glasshand_daemon::sync {

// An empty message (notices such as "shutdown requested" or "clipboard changed").
struct Notice {
    bool operator==(const Notice&) const = default;
};

namespace detail {

// A parked operation waiting for its result.
template <class... Args>
class Waiter {
public:
    virtual ~Waiter() = default;
    // Delivers the result. Called at most once, without any primitive lock held.
    virtual void complete(Args... args) = 0;
};

template <class... Args>
using WaiterPtr = std::shared_ptr<Waiter<Args...>>;

// Waiter for an asio completion handler.
template <class Handler, class... Args>
class AsyncWaiter final : public Waiter<Args...> {
public:
    explicit AsyncWaiter(Handler handler)
        : handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, boost::asio::system_executor()),
                                    boost::asio::execution::outstanding_work.tracked)) {}

    void complete(Args... args) override {
        auto ex = work_;
        boost::asio::post(ex, [h = std::move(handler_), values = std::make_tuple(std::move(args)...)]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::apply(std::move(h), std::move(values));
        });
    }

private:
    using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler, boost::asio::system_executor>>(),
        boost::asio::execution::outstanding_work.tracked))>;

    Handler handler_;
    WorkExecutor work_;
};

// Waiter for a plain (non-asio) thread that blocks until the result arrives.
template <class... Args>
class BlockingWaiter final : public Waiter<Args...> {
public:
    void complete(Args... args) override { promise_.set_value(std::make_tuple(std::move(args)...)); }
    std::tuple<Args...> wait() { return promise_.get_future().get(); }

private:
    std::promise<std::tuple<Args...>> promise_;
};

// Removes `w` from a container of waiter pointers; true when it was there.
template <class Container, class W>
bool remove_waiter(Container& waiters, const W* w) {
    auto it = std::find_if(waiters.begin(), waiters.end(), [w](const auto& p) { return p.get() == w; });
    if (it == waiters.end()) return false;
    waiters.erase(it);
    return true;
}

// Parks `handler` as an AsyncWaiter and, when the handler has a cancellation slot, arranges for
// `on_cancel(waiter_pointer)` to run on cancellation (only while the waiter still exists). `on_cancel` must take the
// primitive's lock, remove the waiter if it is still parked and complete it with the aborted result. `park(waiter_ptr)`
// stores the waiter; it runs with the caller's lock held.
template <class... Args, class Handler, class Park, class OnCancel>
void park_waiter(Handler&& handler, Park&& park, OnCancel on_cancel) {
    using H = std::decay_t<Handler>;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<AsyncWaiter<H, Args...>>(std::forward<Handler>(handler));
    std::weak_ptr<Waiter<Args...>> weak = waiter;
    park(WaiterPtr<Args...>(waiter));
    if (slot.is_connected()) {
        slot.assign([on_cancel = std::move(on_cancel), weak](boost::asio::cancellation_type type) mutable {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto w = weak.lock()) on_cancel(w.get());
        });
    }
}

}  // namespace detail
}  // namespace glasshand_daemon::sync
