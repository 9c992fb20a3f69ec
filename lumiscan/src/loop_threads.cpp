#include "lumiscan/loop_threads.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace lumiscan {

namespace {

// The loop ticket: its number, the closed flag, how many workers it takes and how many are in.
constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
constexpr unsigned kCapShift = 16;
constexpr std::uint64_t kCountMask = 0xffff;
constexpr unsigned kMaxThreads = 0x7fff;  // what the 15 bits of the cap hold, plus the caller

std::uint32_t number_of(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket >> 32); }
std::uint64_t count_of(std::uint64_t ticket) { return ticket & kCountMask; }
std::uint64_t cap_of(std::uint64_t ticket) { return (ticket >> kCapShift) & 0x7fff; }

// A loop's parts come one after another with a little of the caller's own work between them:
// a thread that has run out of parts looks for the next loop this long before it sleeps. Sleeping
// at once would put a wake-up (tens of microseconds) in front of every part.
constexpr auto kSpin = std::chrono::microseconds(200);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until `done()` holds or kSpin has passed; true when it holds. Between rounds it lets
// other threads run, so a busy machine loses little to the spinning.
template <typename Done>
bool spin_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            pause();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
        ::sched_yield();
    }
}

thread_local const LoopThreads* tls_pool = nullptr;  // the pool whose worker this thread is
thread_local int tls_index = 0;

constexpr std::size_t kWorkerStack = std::size_t{4} << 20;

}  // namespace

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

bool start_thread(void* (*work)(void*), void* arg, pthread_t& thread) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, kWorkerStack);
    // Signals go to the daemon's own threads, never to a worker in the middle of a loop.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const bool started = ::pthread_create(&thread, &attr, work, arg) == 0;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::pthread_attr_destroy(&attr);
    return started;
}

LoopThreads::LoopThreads(unsigned threads, ThreadStarter start)
    : wanted_(std::clamp(threads, 1u, kMaxThreads)), start_(std::move(start)), limit_(static_cast<int>(wanted_)) {}

LoopThreads::~LoopThreads() {
    {
        std::lock_guard lk(sleep_mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (unsigned i = 0; i < started_.load(); ++i) ::pthread_join(workers_[i].thread, nullptr);
}

void* LoopThreads::worker_main(void* arg) {
    auto* worker = static_cast<Worker*>(arg);
    ::pthread_setname_np(::pthread_self(), "lumiscan-loop");
    worker->pool->work(worker->index);
    return nullptr;
}

void LoopThreads::start_workers() const noexcept {
    try {
        std::call_once(started_once_, [this] {
            workers_.resize(wanted_ - 1);
            auto* self = const_cast<LoopThreads*>(this);
            for (unsigned i = 0; i + 1 < wanted_; ++i) {
                workers_[i].pool = self;
                workers_[i].index = i + 1;
                // One that cannot start is done without, and so are the rest: loops run on fewer.
                if (!start_ || !start_(&worker_main, &workers_[i], workers_[i].thread)) break;
                started_.store(i + 1);
            }
        });
    } catch (...) {
        // No room for the workers' list, or no thread at all: loops run in their callers.
    }
}

unsigned LoopThreads::workers() const {
    start_workers();
    return started_.load();
}

int LoopThreads::getThreadNum() const { return tls_pool == this ? tls_index : 0; }

int LoopThreads::getNumThreads() const {
    return std::min(limit_.load(std::memory_order_relaxed), static_cast<int>(workers()) + 1);
}

int LoopThreads::setNumThreads(int threads) {
    const int wanted = static_cast<int>(wanted_);
    return limit_.exchange(threads <= 0 ? wanted : std::min(threads, wanted));
}

void LoopThreads::run_parts(std::int64_t threads) noexcept {
    const std::int64_t tasks = tasks_;
    for (;;) {
        std::int64_t start = next_.load(std::memory_order_relaxed);
        if (start >= tasks) return;
        // Large parts first and smaller ones towards the end, so threads finish close together.
        const std::int64_t size = std::max<std::int64_t>(1, (tasks - start) / (2 * threads));
        start = next_.fetch_add(size, std::memory_order_relaxed);
        if (start >= tasks) return;
        const std::int64_t end = std::min(tasks, start + size);
        try {
            body_(static_cast<int>(start), static_cast<int>(end), data_);
        } catch (...) {
            if (!failed_.exchange(true)) error_ = std::current_exception();
        }
    }
}

void LoopThreads::work(unsigned index) noexcept {
    tls_pool = this;
    tls_index = static_cast<int>(index);
    std::uint32_t seen = 0;  // the number of the last loop this worker has looked at
    for (;;) {
        std::uint64_t t = ticket_.load(std::memory_order_acquire);
        if (number_of(t) == seen) {
            const bool found = spin_until([&] {
                t = ticket_.load(std::memory_order_acquire);
                return number_of(t) != seen;
            });
            if (!found) {
                std::unique_lock lk(sleep_mutex_);
                sleepers_.fetch_add(1);
                while (!stopping_ && number_of(t = ticket_.load()) == seen) work_ready_.wait(lk);
                sleepers_.fetch_sub(1);
                if (stopping_) return;
            }
        }
        seen = number_of(t);
        bool entered = false;
        while (!entered && !(t & kClosed) && number_of(t) == seen && count_of(t) < cap_of(t))
            entered = ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire);
        if (!entered) continue;  // closed, full, or a newer loop: looked at again from the top

        run_parts(static_cast<std::int64_t>(cap_of(t)) + 1);

        const std::uint64_t left = ticket_.fetch_sub(1) - 1;
        if (count_of(left) == 0 && (left & kClosed) && caller_waits_.load()) {
            std::lock_guard lk(sleep_mutex_);
            loop_left_.notify_all();
        }
    }
}

void LoopThreads::wait_for_workers() noexcept {
    if (spin_until([this] { return count_of(ticket_.load(std::memory_order_acquire)) == 0; })) return;
    caller_waits_.store(true);
    {
        std::unique_lock lk(sleep_mutex_);
        while (count_of(ticket_.load()) != 0) loop_left_.wait(lk);
    }
    caller_waits_.store(false);
}

void LoopThreads::parallel_for(int tasks, FN_parallel_for_body_cb_t body_callback, void* callback_data) {
    if (tasks <= 0) return;
    const int threads = std::min(getNumThreads(), tasks);
    // A loop inside one of ours, or beside another, runs in its caller: the workers are taken.
    if (threads <= 1 || tls_pool == this || busy_.exchange(true, std::memory_order_acquire)) {
        body_callback(0, tasks, callback_data);
        return;
    }
    body_ = body_callback;
    data_ = callback_data;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    error_ = nullptr;
    if (++loop_number_ == 0) loop_number_ = 1;  // 0 is the number no worker has seen yet
    const std::uint64_t cap = static_cast<std::uint64_t>(threads - 1);
    ticket_.store((std::uint64_t{loop_number_} << 32) | (cap << kCapShift));
    if (sleepers_.load() > 0) {
        std::lock_guard lk(sleep_mutex_);
        work_ready_.notify_all();
    }

    run_parts(threads);

    // Closed: no worker enters any more; the loop's fields stay until the last one has left.
    if (count_of(ticket_.fetch_or(kClosed)) != 0) wait_for_workers();
    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    busy_.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

void use_own_loop_threads() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the life of the process: OpenCV drops its own reference at exit, and joining a
        // worker then could wait for a loop of a thread that exit does not wait for.
        static auto* threads = new std::shared_ptr<cv::parallel::ParallelForAPI>(std::make_shared<LoopThreads>());
        // The thread count is not handed over: that would make OpenCV set up its built-in back-end.
        cv::parallel::setParallelForBackend(*threads, false);
    });
}

}  // namespace lumiscan
