// The daemon's server loop in this process with a stand-in session and viewer: what the connect
// hands the viewer (the daemon's frame rate, the session's clipboard notices), a loop that never
// calls the viewer, the RDP-dropped notice and the teardown on every way out.
#include "glasshand_daemon/daemon.hpp"
#include "glasshand_daemon/paths.hpp"

#include "fake_session.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace rs = glasshand_daemon::rdp_session;
using glasshand_daemon::testing::Client;
using glasshand_daemon::testing::FakeSessionOptions;
using glasshand_daemon::testing::FakeSessionRecord;
using glasshand_daemon::testing::wait_until;

namespace {

// Records what the daemon does with its viewer. The viewer's own work (frames, clipboard
// announcements) is the viewer's business: the daemon only starts it, hands it the clipboard
// notices and stops it.
class FakeViewer : public glasshand_daemon::WsServerHandle {
public:
    std::atomic<int> calls{0};  // has_clients, broadcast_frame, broadcast_clipboard_changed
    std::atomic<int> stops{0};
    std::mutex mutex;
    // What the daemon started it with. The executor is only noted: it belongs to the daemon's
    // io_context, which is gone before the test drops the viewer.
    std::optional<glasshand_daemon::ViewerConfig> config;
    bool executor_given = false;
    std::optional<glasshand_daemon::sync::Receiver<glasshand_daemon::sync::Notice>> notices;

    bool has_clients() override {
        ++calls;
        return true;
    }
    asio::awaitable<void> broadcast_frame(std::uint16_t, std::uint16_t, std::vector<std::uint8_t>) override {
        ++calls;
        co_return;
    }
    void broadcast_clipboard_changed() override { ++calls; }
    void forward_clipboard_changes(glasshand_daemon::sync::Receiver<glasshand_daemon::sync::Notice> rx) override {
        std::lock_guard lk(mutex);
        notices = std::move(rx);
    }
    void stop() override { ++stops; }

    // Takes one notice from the queue the daemon handed over: true when there was one.
    bool take_notice() {
        std::lock_guard lk(mutex);
        return notices && notices->try_receive().has_item();
    }
};

// What the stand-in connector handed out.
struct Connected {
    std::mutex mutex;
    std::optional<glasshand_daemon::sync::BoundedSender<glasshand_daemon::sync::Notice>> drop_notifier;
    rs::SharedStateHandle shared;
    std::shared_ptr<FakeSessionRecord> record = std::make_shared<FakeSessionRecord>();
};

// Runs the daemon of `name` on a 3-thread io_context until it ends.
class InProcessDaemon {
public:
    InProcessDaemon(std::string name, std::shared_ptr<FakeViewer> viewer, std::shared_ptr<Connected> connected,
                    std::function<void(glasshand_daemon::DaemonContext&)> extra = nullptr)
        : name_(std::move(name)) {
        auto configure = [viewer, connected, extra](glasshand_daemon::DaemonContext& ctx) {
            ctx.features.viewer = true;  // the stand-in below
            ctx.viewer_starter = [viewer](const glasshand_daemon::ViewerConfig& config,
                                          std::shared_ptr<glasshand_daemon::SessionSlot>)
                -> glasshand_protocol::Result<std::shared_ptr<glasshand_daemon::WsServerHandle>> {
                std::lock_guard lk(viewer->mutex);
                viewer->config = config;
                viewer->executor_given = static_cast<bool>(config.executor);
                viewer->config->executor = {};
                return viewer;
            };
            ctx.connector =
                [connected](glasshand_daemon::ConnectParams p) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
                auto ex = co_await asio::this_coro::executor;
                FakeSessionOptions o;
                o.host = p.host;
                o.requested_width = p.width;
                o.requested_height = p.height;
                o.image_width = 40;
                o.image_height = 30;
                auto session = glasshand_daemon::testing::make_fake_session(ex, o, connected->record);
                std::lock_guard lk(connected->mutex);
                connected->drop_notifier = p.drop_notifier;
                connected->shared = session.shared();
                co_return session;
            };
            if (extra) extra(ctx);
        };
        done_ = asio::co_spawn(ctx_, glasshand_daemon::run_daemon(name_, configure), asio::use_future);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~InProcessDaemon() {
        if (done_.valid() && done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            Client c(socket_path());
            c.request(R"({"type":"shutdown"})");
        }
        for (auto& t : threads_) t.join();
        glasshand_daemon::cleanup_session(name_);
    }
    std::string socket_path() const { return glasshand_daemon::get_socket_path(name_).string(); }
    std::filesystem::path dir() const { return glasshand_daemon::get_session_dir(name_); }
    bool ready() {
        return wait_until([&] { return Client(socket_path()).ok(); });
    }
    // Waits for the daemon to end; true when it ended with success.
    bool finished() {
        if (done_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
        return done_.get().ok();
    }

private:
    std::string name_;
    asio::io_context ctx_;
    std::future<glasshand_protocol::Result<void>> done_;
    std::vector<std::thread> threads_;
};

std::string name_for(const char* tag) { return std::string("gh-loop-") + tag + "-" + std::to_string(::getpid()); }

const char* kConnect =
    R"({"type":"connect","host":"h","port":3389,"username":"u","password":"p","width":800,"height":600,"stream_port":5555})";

}  // namespace

// The connect starts the viewer at the daemon's frame rate (not the request's) and hands it the
// session's clipboard notices; a drop of the connection ends the daemon.
TEST(ServerLoop, ConnectFeedsTheViewerAndRdpDropEndsTheDaemon) {
    ::setenv("GLASSHAND_STREAM_FPS", "200", 1);
    auto viewer = std::make_shared<FakeViewer>();
    auto connected = std::make_shared<Connected>();
    InProcessDaemon d(name_for("feed"), viewer, connected);
    ASSERT_TRUE(d.ready());
    Client c(d.socket_path());
    auto reply =
        c.request(R"({"type":"connect","host":"h","port":3389,"username":"u","password":"p","width":800,"height":600,)"
                  R"("stream_port":5555,"stream_fps":7,"stream_quality":55})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"success":true,"data":{"type":"connected","host":"h","width":800,"height":600}})");
    {
        std::lock_guard lk(viewer->mutex);
        ASSERT_TRUE(viewer->config.has_value());
        EXPECT_EQ(viewer->config->port, 5555);
        EXPECT_EQ(viewer->config->fps, 200u);
        EXPECT_EQ(viewer->config->quality, 55);
        EXPECT_TRUE(viewer->executor_given);
    }

    // A remote clipboard change goes down the queue the viewer was handed.
    EXPECT_FALSE(viewer->take_notice());
    {
        std::lock_guard lk(connected->mutex);
        auto& clip = connected->shared->value.clipboard->value;
        ASSERT_TRUE(clip.clipboard_changed_tx.has_value());
        EXPECT_TRUE(clip.clipboard_changed_tx->send({}));
    }
    EXPECT_TRUE(viewer->take_notice());

    // The connection drops on its own: the daemon ends and removes its directory.
    {
        std::lock_guard lk(connected->mutex);
        ASSERT_TRUE(connected->drop_notifier.has_value());
        EXPECT_EQ(connected->drop_notifier->try_send({}), glasshand_daemon::sync::TrySend::sent);
    }
    EXPECT_TRUE(d.finished());
    EXPECT_FALSE(std::filesystem::exists(d.dir()));
    ::unsetenv("GLASSHAND_STREAM_FPS");
}

// The loop has no part in the viewer's work: with a viewer running (and claiming clients) and a
// fast frame rate, the daemon never asks it anything, and requests are still served.
TEST(ServerLoop, TheLoopNeverCallsTheViewer) {
    ::setenv("GLASSHAND_STREAM_FPS", "200", 1);  // a 5 ms tick, were the loop ticking
    auto viewer = std::make_shared<FakeViewer>();
    auto connected = std::make_shared<Connected>();
    InProcessDaemon d(name_for("hands-off"), viewer, connected);
    ASSERT_TRUE(d.ready());
    Client c(d.socket_path());
    ASSERT_EQ(c.request(kConnect),
              std::optional<std::string>(
                  R"({"success":true,"data":{"type":"connected","host":"h","width":800,"height":600}})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 60 ticks' worth
    EXPECT_EQ(c.request(R"({"type":"ping"})"),
              std::optional<std::string>(R"({"success":true,"data":{"type":"pong"}})"));
    EXPECT_EQ(viewer->calls.load(), 0);
    EXPECT_EQ(viewer->stops.load(), 0);
    ::unsetenv("GLASSHAND_STREAM_FPS");
}

TEST(ServerLoop, ShutdownDisconnectsTheSessionAndDisconnectStopsTheViewer) {
    auto viewer = std::make_shared<FakeViewer>();
    auto connected = std::make_shared<Connected>();
    InProcessDaemon d(name_for("stop"), viewer, connected);
    ASSERT_TRUE(d.ready());
    Client c(d.socket_path());
    ASSERT_TRUE(c.request(kConnect));
    // A second connect keeps the running viewer (the fake starter would hand out the same one).
    EXPECT_EQ(c.request(R"({"type":"disconnect"})"),
              std::optional<std::string>(R"({"success":true,"data":{"type":"ok"}})"));
    EXPECT_EQ(viewer->stops.load(), 1);
    ASSERT_TRUE(wait_until([&] { return connected->record->shutdowns == 1; }));
    ASSERT_TRUE(c.request(kConnect));
    EXPECT_EQ(c.request(R"({"type":"shutdown"})"),
              std::optional<std::string>(R"({"success":true,"data":{"type":"ok"}})"));
    EXPECT_TRUE(d.finished());
    // The session of the second connect was told to shut down (not dropped) on the way out.
    EXPECT_TRUE(wait_until([&] { return connected->record->shutdowns == 2; }));
    EXPECT_FALSE(std::filesystem::exists(d.dir()));
}

// A second daemon for the same session refuses to start and leaves the first one reachable.
TEST(ServerLoop, SecondDaemonForTheSameSessionIsRefused) {
    auto viewer = std::make_shared<FakeViewer>();
    auto connected = std::make_shared<Connected>();
    InProcessDaemon d(name_for("single"), viewer, connected);
    ASSERT_TRUE(d.ready());
    asio::io_context io;
    auto second = asio::co_spawn(io, glasshand_daemon::run_daemon(name_for("single"), nullptr), asio::use_future);
    io.run();
    auto r = second.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Another daemon is already running for session '" + name_for("single") + "'");
    Client c(d.socket_path());
    EXPECT_EQ(c.request(R"({"type":"ping"})"),
              std::optional<std::string>(R"({"success":true,"data":{"type":"pong"}})"));
    EXPECT_TRUE(std::filesystem::exists(d.dir() / "pid"));
}

// Every way a session ends goes through the same teardown: the viewer is stopped, automation is
// cleaned up (its directory removed) and the session is told to shut down.
TEST(ServerLoop, EveryWayOutStopsTheViewerAndCleansAutomationUp) {
    enum class Way { disconnect, shutdown, interrupt, dropped };
    for (Way way : {Way::disconnect, Way::shutdown, Way::interrupt, Way::dropped}) {
        SCOPED_TRACE(static_cast<int>(way));
        const std::string name = name_for("teardown") + "-" + std::to_string(static_cast<int>(way));
        auto viewer = std::make_shared<FakeViewer>();
        auto connected = std::make_shared<Connected>();
        auto automation_dir = std::make_shared<std::filesystem::path>();
        InProcessDaemon d(name, viewer, connected, [name, automation_dir](glasshand_daemon::DaemonContext& ctx) {
            // The connect leaves automation as a connect with it does: enabled, its directory on disk.
            auto slot = ctx.automation;
            ctx.connector = [name, automation_dir, slot, inner = ctx.connector](
                                glasshand_daemon::ConnectParams p) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
                {
                    auto state = co_await slot->lock();
                    *state =
                        glasshand_daemon::automation::AutomationState::create(glasshand_daemon::get_session_dir(name));
                    state->enabled = true;
                    std::filesystem::create_directories(state->dir / "scripts");
                    std::ofstream(state->dir / "scripts" / "agent.ps1") << "# agent";
                    *automation_dir = state->dir;
                }
                co_return co_await inner(std::move(p));
            };
        });
        ASSERT_TRUE(d.ready());
        Client c(d.socket_path());
        ASSERT_TRUE(c.request(kConnect));
        ASSERT_TRUE(std::filesystem::exists(*automation_dir));
        switch (way) {
            case Way::disconnect:
                EXPECT_EQ(c.request(R"({"type":"disconnect"})"),
                          std::optional<std::string>(R"({"success":true,"data":{"type":"ok"}})"));
                break;
            case Way::shutdown:
                c.request(R"({"type":"shutdown"})");
                EXPECT_TRUE(d.finished());
                break;
            case Way::interrupt:
                ::kill(::getpid(), SIGINT);
                EXPECT_TRUE(d.finished());
                break;
            case Way::dropped: {
                std::lock_guard lk(connected->mutex);
                ASSERT_TRUE(connected->drop_notifier.has_value());
                connected->drop_notifier->try_send({});
                break;
            }
        }
        if (way == Way::dropped) {
            EXPECT_TRUE(d.finished());
        }
        EXPECT_EQ(viewer->stops.load(), 1);
        EXPECT_FALSE(std::filesystem::exists(*automation_dir));
        EXPECT_TRUE(wait_until([&] { return connected->record->shutdowns == 1; }));
    }
}
