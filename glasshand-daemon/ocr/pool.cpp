#include "glasshand_daemon/ocr/service.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace glasshand_daemon::ocr {

boost::asio::any_io_executor executor() {
    // Two locate requests may recognise at once; the pipeline spreads each over the cores itself.
    // Never destroyed: a recognition still running at exit must not be joined from a static destructor.
    static auto* pool = new boost::asio::thread_pool(2);
    return pool->get_executor();
}

bool Jobs::enter() {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    ++running_;
    return true;
}

bool Jobs::leave(const std::function<void()>& hand_back) {
    std::lock_guard lk(mutex_);
    struct CountedOut {  // also when `hand_back` throws
        Jobs& jobs;
        ~CountedOut() {
            --jobs.running_;
            jobs.left_.notify_all();
        }
    } counted_out{*this};
    const bool handed = !given_up_ && hand_back;
    if (handed) hand_back();
    return handed;
}

std::size_t Jobs::running() const {
    std::lock_guard lk(mutex_);
    return running_;
}

bool Jobs::close_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mutex_);
    closed_ = true;
    const bool all_left = left_.wait_for(lk, limit, [this] { return running_ == 0; });
    given_up_ = !all_left;
    return all_left;
}

namespace {

// The recognitions running now and when memory may go back.
struct Activity {
    std::mutex mutex;
    std::size_t running = 0;
    std::uint64_t started = 0;  // recognitions ever started: a release that one overtook is void
    std::chrono::milliseconds delay{2000};
    std::atomic<std::uint64_t> releases{0};
};

Activity& activity() {
    static auto* a = new Activity;  // never destroyed: a release timer may fire during exit
    return *a;
}

}  // namespace

RecognitionScope::RecognitionScope(std::shared_ptr<const OcrService> service) : service_(std::move(service)) {
    auto& a = activity();
    std::lock_guard lk(a.mutex);
    ++a.running;
    ++a.started;
}

RecognitionScope::~RecognitionScope() {
    auto& a = activity();
    std::unique_lock lk(a.mutex);
    if (--a.running > 0 || !service_) return;
    const auto started = a.started;
    const auto delay = a.delay;
    lk.unlock();
    // Nothing thrown here may leave a destructor, nor reach the pool that runs the release: either
    // would end the daemon. Without the release, the memory stays until the next recognition's end.
    try {
        auto timer = std::make_shared<boost::asio::steady_timer>(executor(), delay);
        timer->async_wait([timer, started, service = service_](const boost::system::error_code& ec) {
            if (ec) return;
            try {
                auto& now = activity();
                {
                    std::lock_guard guard(now.mutex);
                    if (now.running > 0 || now.started != started) return;  // another recognition came meanwhile
                }
                // Networks in use stay, so a recognition that starts right now loses nothing.
                service->release_memory();
                malloc_trim(0);
                ++now.releases;
                spdlog::debug("OCR idle: working memory given back");
            } catch (...) {
                spdlog::warn("OCR idle: working memory not given back");
            }
        });
    } catch (...) {
        spdlog::warn("OCR idle: working memory not given back");
    }
}

void set_release_delay(std::chrono::milliseconds delay) {
    auto& a = activity();
    std::lock_guard lk(a.mutex);
    a.delay = delay;
}

std::uint64_t memory_releases() { return activity().releases.load(); }

}  // namespace glasshand_daemon::ocr
