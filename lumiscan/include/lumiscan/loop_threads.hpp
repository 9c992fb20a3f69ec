// OpenCV's parallel loops on threads of our own.
//
// OpenCV runs its parallel loops (dnn inference, resizes) on the back-end it was built with; on
// Debian that is TBB, whose workers start more workers on their own threads and end the process
// when a thread cannot be started (an address-space or task limit). `LoopThreads` takes its place:
// its workers start once, a worker that cannot start is done without (down to running every loop
// in the caller), and nothing it runs throws on a thread of its own.
#pragma once

#include <opencv2/core/parallel/parallel_backend.hpp>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace lumiscan {

// Starts a joinable thread that runs `work(arg)` (which never throws); false when none could be
// started.
using ThreadStarter = std::function<bool(void* (*work)(void*), void* arg, pthread_t& thread)>;
// The starter LoopThreads uses by default: a 4 MiB stack, every signal blocked.
bool start_thread(void* (*work)(void*), void* arg, pthread_t& thread);

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

class LoopThreads final : public cv::parallel::ParallelForAPI {
public:
    // Up to `threads` threads run a loop: the caller and `threads - 1` workers, started by `start`
    // on first use. The default starter runs pthread_create.
    explicit LoopThreads(unsigned threads = usable_cpus(), ThreadStarter start = start_thread);
    ~LoopThreads() override;
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;

    // Runs body_callback over [0, tasks) in parts, on the caller and the workers, and returns once
    // every part has run. A loop started on a worker, or while another loop runs, runs whole in
    // its caller. What a part throws is thrown again here, once every part has ended.
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body_callback, void* callback_data) override;
    // 0 on any thread but the workers, which have 1 .. workers().
    int getThreadNum() const override;
    // The threads a loop runs on now: the caller and the workers that started, within the limit.
    int getNumThreads() const override;
    // Limits the threads of later loops (0 or less: all); returns the limit before.
    int setNumThreads(int threads) override;
    const char* getName() const override { return "glasshand"; }

    // Workers that started (they start with the first loop or the first getNumThreads()).
    unsigned workers() const;

private:
    struct Worker {
        LoopThreads* pool;
        unsigned index;
        pthread_t thread;
    };
    static void* worker_main(void* arg);
    void start_workers() const noexcept;
    void work(unsigned index) noexcept;
    void wait_for_workers() noexcept;
    void run_parts(std::int64_t threads) noexcept;

    const unsigned wanted_;
    ThreadStarter start_;
    mutable std::once_flag started_once_;
    mutable std::vector<Worker> workers_;  // sized once: a worker holds the address of its entry
    mutable std::atomic<unsigned> started_{0};
    std::atomic<int> limit_;

    // The loop under way. `ticket_` holds its number (high 32 bits), a closed flag and the workers
    // inside it (low bits): a worker enters only an open loop of the number it was woken for, and
    // the loop's fields stay until the caller has closed it and every worker has left.
    std::atomic<bool> busy_{false};
    std::uint32_t loop_number_ = 0;
    FN_parallel_for_body_cb_t body_ = nullptr;
    void* data_ = nullptr;
    std::int64_t tasks_ = 0;
    std::atomic<std::int64_t> next_{0};
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;  // the first part's that threw

    std::mutex sleep_mutex_;
    std::condition_variable work_ready_;
    std::condition_variable loop_left_;
    std::atomic<int> sleepers_{0};
    std::atomic<bool> caller_waits_{false};
    bool stopping_ = false;  // under sleep_mutex_
};

// Makes OpenCV run its parallel loops on one process-wide LoopThreads. Call it before any other
// OpenCV call, while no other thread uses OpenCV; later calls do nothing.
void use_own_loop_threads();

}  // namespace lumiscan
