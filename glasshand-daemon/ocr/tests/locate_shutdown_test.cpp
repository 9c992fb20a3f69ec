// A daemon told to end while a locate request is being recognised: the end waits until the
// recognition has stopped and handed its answer back, since the daemon's I/O context goes as soon as
// the daemon has ended (the real daemon's runtime is stopped and destroyed when run_server returns).
#include "locate_support.hpp"
#include "test_client.hpp"

#include "glasshand_daemon/ocr/service.hpp"
#include "glasshand_daemon/paths.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace gd = glasshand_daemon;
using gd::testing::Client;
using gd::testing::Desktop;
using gd::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// Holds both threads of the OCR pool until released (at the latest when it goes), so that a
// recognition handed to the pool waits in its queue meanwhile.
class PoolHold {
public:
    PoolHold() {
        for (int i = 0; i < 2; ++i) asio::post(gd::ocr::executor(), [released = released_] { released.wait(); });
    }
    ~PoolHold() { release(); }
    void release() {
        if (!done_) release_.set_value();
        done_ = true;
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool done_ = false;
};

// run_daemon on a context of its own, which goes away (like the real daemon's runtime) once
// end_runtime() is called.
class Runtime {
public:
    explicit Runtime(int threads) : guard_(io_->get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
    }
    ~Runtime() { end(); }
    asio::io_context& io() { return *io_; }
    void end() {
        if (!io_) return;
        guard_.reset();
        io_->stop();
        for (auto& t : threads_) t.join();
        io_.reset();
    }

private:
    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

TEST(LocateAtDaemonEnd, SigtermWaitsForTheRecognitionUnderWayAndEndsInOrder) {
    const std::string name = "gh-ocr-end-" + std::to_string(::getpid());
    Desktop desktop(1920, 1080);  // a full desktop of text lines
    for (int top = 20; top + 16 < 1080; top += 40) desktop.bars(20, top, 60);
    std::shared_ptr<gd::ocr::Jobs> jobs;
    auto configure = [&](gd::DaemonContext& ctx) {
        jobs = ctx.ocr_jobs;
        gd::testing::put_desktop(ctx, desktop);
    };
    PoolHold hold;
    auto runtime = std::make_unique<Runtime>(3);
    auto ended = asio::co_spawn(runtime->io(), gd::run_daemon(name, configure), asio::use_future);
    const std::string socket = gd::get_socket_path(name).string();
    ASSERT_TRUE(wait_until([&] { return Client(socket).ok(); }));

    Client client(socket);
    ASSERT_TRUE(client.send(R"({"type":"locate","text":"","pattern":false,"ignore_case":false,"all":true})"
                            "\n"));
    ASSERT_TRUE(wait_until([&] { return jobs && jobs->running() == 1; }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // The daemon has left its loop (its socket has gone), but does not end before the recognition.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(socket); }));
    // Meanwhile the session says that its daemon is ending, so that clients wait for the end.
    std::ifstream marker(gd::get_ending_path(name));
    std::string marked;
    EXPECT_TRUE(std::getline(marker, marked));
    EXPECT_EQ(marked, std::to_string(::getpid()));
    const bool ended_first = ended.wait_for(2s) == std::future_status::ready;
    if (ended_first) runtime->end();  // as the real daemon's runtime does once the daemon has ended
    hold.release();
    ASSERT_FALSE(ended_first) << "the daemon ended while a recognition was still under way";

    // The recognition stops at once and its client gets an answer.
    EXPECT_EQ(client.read_line(),
              std::optional<std::string>(R"({"success":false,"error":{"code":"internal_error",)"
                                         R"("message":"Locate cancelled: the daemon is shutting down"}})"));
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    const auto result = ended.get();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    EXPECT_EQ(jobs->running(), 0u);
    runtime->end();
    // No recognition starts after the end.
    EXPECT_FALSE(jobs->enter());
    gd::cleanup_session(name);
}

}  // namespace
