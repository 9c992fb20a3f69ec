// OpenCV's parallel loops on LoopThreads: every part runs once, on threads of the pool's own, and a
// pool without workers runs everything in the caller with the same result.
#include "lumiscan/loop_threads.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace lumiscan {
namespace {

// A starter that lets `allowed` workers start and refuses the rest, as a task limit would.
ThreadStarter starting_at_most(unsigned allowed) {
    auto count = std::make_shared<std::atomic<unsigned>>(0);
    return [count, allowed](void* (*work)(void*), void* arg, pthread_t& thread) {
        if (count->fetch_add(1) >= allowed) return false;
        return start_thread(work, arg, thread);
    };
}

std::shared_ptr<LoopThreads> install(unsigned threads, ThreadStarter start = start_thread) {
    auto pool = std::make_shared<LoopThreads>(threads, std::move(start));
    cv::parallel::setParallelForBackend(pool, false);
    return pool;
}

// Which thread ran each index of a cv::parallel_for_, and the index that getThreadNum() gave it.
struct Ran {
    std::mutex mutex;
    std::vector<int> times;
    std::map<std::thread::id, std::set<int>> numbers;
    explicit Ran(int n) : times(static_cast<std::size_t>(n), 0) {}
};

// With `share`, a part waits (a bounded time) until a second thread has run one too, so that a
// worker that wakes late still shows in the record.
void run_loop(Ran& ran, int n, double stripes, bool share) {
    cv::parallel_for_(
        cv::Range(0, n),
        [&](const cv::Range& r) {
            std::unique_lock lk(ran.mutex);
            for (int i = r.start; i < r.end; ++i) ++ran.times[static_cast<std::size_t>(i)];
            ran.numbers[std::this_thread::get_id()].insert(cv::getThreadNum());
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (share && ran.numbers.size() < 2 && std::chrono::steady_clock::now() < limit) {
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                lk.lock();
            }
        },
        stripes);
}

TEST(LoopThreads, EveryPartRunsOnceOnThreadsThatStarted) {
    struct Case {
        const char* name;
        unsigned allowed;  // workers that may start of the 3 wanted
        unsigned workers;
    };
    for (const Case& c : {Case{"all start", 3, 3}, Case{"one starts", 1, 1}, Case{"none starts", 0, 0}}) {
        SCOPED_TRACE(c.name);
        auto pool = install(4, starting_at_most(c.allowed));
        EXPECT_EQ(pool->workers(), c.workers);
        EXPECT_EQ(cv::getNumThreads(), static_cast<int>(c.workers) + 1);
        for (double stripes : {-1.0, 4.0, 1000.0}) {
            Ran ran(1000);
            run_loop(ran, 1000, stripes, c.workers > 0);
            EXPECT_EQ(std::count(ran.times.begin(), ran.times.end(), 1), 1000);
            // Each thread has one index of its own, 0 for the caller, and only started ones ran.
            std::set<int> seen;
            for (const auto& [id, numbers] : ran.numbers) {
                ASSERT_EQ(numbers.size(), 1u);
                const int number = *numbers.begin();
                EXPECT_TRUE(seen.insert(number).second);
                EXPECT_EQ(number == 0, id == std::this_thread::get_id());
                EXPECT_LE(number, static_cast<int>(c.workers));
            }
            EXPECT_EQ(ran.numbers.size() > 1, c.workers > 0);
        }
    }
}

struct Count {
    std::atomic<int> outer{0}, inner{0};
    LoopThreads* pool;
};

void inner_part(int start, int end, void* data) { static_cast<Count*>(data)->inner += end - start; }

void outer_part(int start, int end, void* data) {
    auto* c = static_cast<Count*>(data);
    for (int i = start; i < end; ++i) {
        c->pool->parallel_for(10, inner_part, data);  // on a worker, or beside another caller's loop
        ++c->outer;
    }
}

TEST(LoopThreads, LoopsInsideLoopsAndSideBySideAreServed) {
    LoopThreads pool(4);
    ASSERT_EQ(pool.workers(), 3u);
    Count count{{}, {}, &pool};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) pool.parallel_for(16, outer_part, &count);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(count.outer.load(), 4 * 50 * 16);
    EXPECT_EQ(count.inner.load(), 4 * 50 * 16 * 10);
}

TEST(LoopThreads, WhatAPartThrowsReachesTheCallerAndTheNextLoopRuns) {
    LoopThreads pool(4);
    ASSERT_EQ(pool.workers(), 3u);
    std::atomic<int> ran{0};
    struct Data {
        std::atomic<int>* ran;
    } data{&ran};
    auto throwing = [](int start, int end, void* d) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *static_cast<Data*>(d)->ran += end - start;
        if (start <= 37 && 37 < end) throw std::runtime_error("part 37");
    };
    try {
        pool.parallel_for(100, throwing, &data);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 37");
    }
    EXPECT_EQ(ran.load(), 100);  // the other parts still ran, and had ended
    ran = 0;
    pool.parallel_for(
        100, [](int start, int end, void* d) { *static_cast<Data*>(d)->ran += end - start; }, &data);
    EXPECT_EQ(ran.load(), 100);
}

// The process's threads: id and name.
std::map<std::string, std::string> threads() {
    std::map<std::string, std::string> found;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return found;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::getline(comm, found[e->d_name]);
    }
    ::closedir(dir);
    return found;
}

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& entry : threads()) ids.insert(entry.first);
    return ids;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The trained models on a real screen: resizes and every network layer go through the back-end.
std::vector<testing::Recognised> read_screen(const OcrEngine& engine, const DecodedImage& screen) {
    return testing::recognise(engine, ImageSource::from_bytes(screen.rgb, screen.width, screen.height).value());
}

TEST(LoopThreads, WithoutWorkersTheScreenReadsTheSameAndOpenCvStartsNoThread) {
    auto det = Model::load_file(std::string(LUMISCAN_MODELS) + "/text-detection.onnx");
    auto rec = Model::load_file(std::string(LUMISCAN_MODELS) + "/text-recognition.onnx");
    ASSERT_TRUE(det.ok() && rec.ok());
    const auto engine = OcrEngine::create(std::move(det).value(), std::move(rec).value()).value();
    const auto screen = decode_png(read_file(std::string(LUMISCAN_MODELS) + "/evalset/win-small-1024.png")).value();

    // Only our workers start beside the threads there were: OpenCV's built-in back-end starts none.
    const auto before = thread_ids();
    auto pool = install(4);
    ASSERT_EQ(pool->workers(), 3u);
    const auto with_workers = read_screen(engine, screen);
    ASSERT_GE(with_workers.size(), 5u);
    std::vector<std::string> started;
    for (const auto& [id, name] : threads())
        if (!before.count(id)) started.push_back(name);
    EXPECT_EQ(started, std::vector<std::string>(3, "lumiscan-loop"));

    install(4, starting_at_most(0));
    EXPECT_EQ(read_screen(engine, screen), with_workers);
    EXPECT_EQ(threads().size(), before.size() + 3);  // the first pool's, still held
}

}  // namespace
}  // namespace lumiscan
