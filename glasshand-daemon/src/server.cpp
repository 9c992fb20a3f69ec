// The daemon: start-up, the server loop with its six waits, and the orderly shutdown.
#include "glasshand_daemon/daemon.hpp"
#include "glasshand_daemon/run_server.hpp"

#include "glasshand_daemon/handlers.hpp"
#include "glasshand_daemon/ipc_server.hpp"
#include "glasshand_daemon/paths.hpp"
#include "session_files.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>

namespace glasshand_daemon {

namespace asio = boost::asio;
using glasshand_protocol::err;
using glasshand_protocol::Result;
using stream = asio::local::stream_protocol;

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// True when the peer of `socket` runs as our own user.
bool peer_is_our_user(stream::socket& socket, uid_t& peer_uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    peer_uid = cred.uid;
    return cred.uid == ::geteuid();
}

// Runs one client connection as a detached task on its own strand.
void spawn_connection(stream::socket socket, DaemonContext ctx) {
    auto strand = asio::make_strand(socket.get_executor());
    asio::co_spawn(
        strand,
        [socket = std::move(socket), ctx = std::move(ctx)]() mutable -> asio::awaitable<void> {
            uid_t uid = 0;
            if (!peer_is_our_user(socket, uid)) {
                spdlog::warn("Refused connection from uid {}", uid);
                co_return;
            }
            auto r = co_await handle_client(std::move(socket), std::move(ctx));
            if (!r) spdlog::error("Client handler error: {}", r.error());
        },
        [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                spdlog::error("Client handler error: {}", ex.what());
            }
        });
}

// What one branch of a loop round delivered.
struct Event {
    enum class Kind { none, accepted, accept_failed, rdp_dropped, shutdown, interrupt, tick, clipboard };
    Kind kind = Kind::none;
    std::optional<stream::socket> socket;
    boost::system::error_code ec;
    bool clipboard_message = false;
    std::string message;  // the IpcError text of a failed accept
    int signal = SIGINT;  // which signal an interrupt was
};

class Daemon {
public:
    Daemon(asio::any_io_executor workers, SessionFiles files, DaemonContext ctx, IpcServer server,
           sync::Receiver<sync::Notice> dropped_rx, sync::Receiver<sync::Notice> wake_rx,
           std::unique_ptr<asio::signal_set> signals, std::uint32_t fps)
        : workers_(std::move(workers)), files_(std::move(files)), ctx_(std::move(ctx)), server_(std::move(server)),
          rdp_dropped_rx_(std::move(dropped_rx)), loop_wake_rx_(std::move(wake_rx)), signals_(std::move(signals)),
          stream_fps_(fps) {}

    SessionFiles& files() { return files_; }

    asio::awaitable<void> run();
    asio::awaitable<void> shutdown();

private:
    asio::awaitable<Event> accept_branch();
    asio::awaitable<Event> dropped_branch();
    asio::awaitable<Event> shutdown_branch(sync::BroadcastReceiver<sync::Notice>& rx);
    asio::awaitable<Event> interrupt_branch();
    asio::awaitable<Event> tick_branch(std::chrono::steady_clock::time_point due);
    asio::awaitable<Event> clipboard_branch();
    asio::awaitable<void> frame_tick();
    asio::awaitable<void> forward_clipboard_change();

    asio::any_io_executor workers_;  // where connection tasks run (not the loop's strand)
    SessionFiles files_;
    DaemonContext ctx_;
    IpcServer server_;
    sync::Receiver<sync::Notice> rdp_dropped_rx_;
    sync::Receiver<sync::Notice> loop_wake_rx_;  // a viewer (client) or clipboard receiver appeared
    std::unique_ptr<asio::signal_set> signals_;
    std::uint32_t stream_fps_;
    std::chrono::steady_clock::time_point accept_retry_at_{};
};

asio::awaitable<Event> Daemon::accept_branch() {
    if (std::chrono::steady_clock::now() < accept_retry_at_) {
        // After a failed accept (for example out of descriptors), wait a little before retrying.
        asio::steady_timer t(co_await asio::this_coro::executor, accept_retry_at_);
        co_await t.async_wait(asio::use_awaitable);
    }
    auto accepted = co_await server_.accept(workers_);
    if (!accepted) {
        static const std::error_code aborted(boost::system::error_code(asio::error::operation_aborted));
        if (accepted.error().source() == aborted) co_return Event{};
        Event failed{Event::Kind::accept_failed};
        failed.message = accepted.error().message();
        co_return failed;
    }
    co_return Event{Event::Kind::accepted, std::move(accepted).value()};
}

asio::awaitable<Event> Daemon::dropped_branch() {
    auto [ec, notice] = co_await rdp_dropped_rx_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)notice;
    if (ec) co_return Event{};  // cancelled (the daemon keeps a sender, so it never closes)
    co_return Event{Event::Kind::rdp_dropped};
}

asio::awaitable<Event> Daemon::shutdown_branch(sync::BroadcastReceiver<sync::Notice>& rx) {
    auto [ec, notice, skipped] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)notice, (void)skipped;
    if (ec == asio::error::operation_aborted) co_return Event{};
    co_return Event{Event::Kind::shutdown};  // any other outcome ends the loop
}

asio::awaitable<Event> Daemon::interrupt_branch() {
    if (!signals_) co_return Event{Event::Kind::interrupt};  // the listener could not be installed
    auto [ec, signo] = co_await signals_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return Event{};
    Event ev{Event::Kind::interrupt};
    ev.signal = signo;
    co_return ev;
}

// The tick runs only while a viewer has clients. Otherwise the daemon sleeps until a wake notice
// (a viewer client joined, or the connect handler filled the viewer or clipboard slot) ends the
// round, so an idle daemon has no periodic wake-ups.
asio::awaitable<Event> Daemon::tick_branch(std::chrono::steady_clock::time_point due) {
    bool watched = false;
    {
        auto viewer = co_await ctx_.ws_server->lock();
        watched = *viewer && (*viewer)->has_clients();
    }
    if (!watched) {
        auto [ec, notice] = co_await loop_wake_rx_.async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec, (void)notice;
        co_return Event{};  // woken (or cancelled): the next round looks again
    }
    asio::steady_timer t(co_await asio::this_coro::executor, due);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Event{};
    co_return Event{Event::Kind::tick};
}

asio::awaitable<Event> Daemon::clipboard_branch() {
    auto slot = co_await ctx_.clipboard_changed_rx->lock();
    if (!*slot) {
        // Nothing to watch: wait until another branch wins the round. The lock is given back first,
        // so the connect handler can fill the slot while no tick breaks the rounds (it then sends
        // a wake notice).
        slot.unlock();
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Event{};
    }
    auto [ec, notice] = co_await (*slot)->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)notice;
    if (ec == asio::error::operation_aborted) co_return Event{};
    if (ec) {
        // The session that fed it has gone: empty the slot rather than see "closed" every round.
        slot->reset();
        co_return Event{Event::Kind::clipboard, std::nullopt, ec, false};
    }
    co_return Event{Event::Kind::clipboard, std::nullopt, {}, true};
}

asio::awaitable<void> Daemon::frame_tick() {
    {
        auto viewer = co_await ctx_.ws_server->lock();
        if (!*viewer || !(*viewer)->has_clients()) co_return;
    }
    rdp_session::DesktopImage image;
    {
        auto session = co_await ctx_.session->lock();
        if (!*session) co_return;
        image = (*session)->get_image_data();
    }
    auto viewer = co_await ctx_.ws_server->lock();
    if (*viewer) co_await (*viewer)->broadcast_frame(image.width, image.height, std::move(image.data));
}

asio::awaitable<void> Daemon::forward_clipboard_change() {
    auto viewer = co_await ctx_.ws_server->lock();
    if (*viewer) (*viewer)->broadcast_clipboard_changed();
}

asio::awaitable<void> Daemon::run() {
    auto ex = co_await asio::this_coro::executor;
    auto shutdown_rx = ctx_.shutdown_tx.subscribe();
    const auto period = std::chrono::milliseconds(frame_tick_period_ms(stream_fps_));
    const auto first_tick = std::chrono::steady_clock::now();
    auto next_tick = first_tick;
    std::mt19937 rng{std::random_device{}()};

    for (bool running = true; running;) {
        using Op = decltype(asio::co_spawn(ex, accept_branch(), asio::deferred));
        std::vector<Op> ops;
        const int start = std::uniform_int_distribution<int>(0, 5)(rng);
        for (int i = 0; i < 6; ++i) {
            switch ((start + i) % 6) {
                case 0: ops.push_back(asio::co_spawn(ex, accept_branch(), asio::deferred)); break;
                case 1: ops.push_back(asio::co_spawn(ex, dropped_branch(), asio::deferred)); break;
                case 2: ops.push_back(asio::co_spawn(ex, shutdown_branch(shutdown_rx), asio::deferred)); break;
                case 3: ops.push_back(asio::co_spawn(ex, interrupt_branch(), asio::deferred)); break;
                case 4: ops.push_back(asio::co_spawn(ex, tick_branch(next_tick), asio::deferred)); break;
                case 5: ops.push_back(asio::co_spawn(ex, clipboard_branch(), asio::deferred)); break;
            }
        }
        auto [order, errors, events] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                           .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)errors;
        // Every branch that delivered something is handled, the winner first, so nothing that was
        // already taken (a connection, a signal, a notice) is lost with a losing branch.
        for (std::size_t index : order) {
            Event& ev = events[index];
            switch (ev.kind) {
                case Event::Kind::none: break;
                case Event::Kind::accepted:
                    spawn_connection(std::move(*ev.socket), ctx_);
                    break;
                case Event::Kind::accept_failed:
                    spdlog::error("Failed to accept connection: {}", ev.message);
                    accept_retry_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                    break;
                case Event::Kind::rdp_dropped:
                    if (running) spdlog::info("RDP connection dropped, shutting down daemon");
                    running = false;
                    break;
                case Event::Kind::shutdown:
                    if (running) spdlog::info("Received shutdown request from client");
                    running = false;
                    break;
                case Event::Kind::interrupt:
                    if (running) {
                        if (ev.signal == SIGINT)
                            spdlog::info("Received Ctrl+C, cleaning up...");
                        else
                            spdlog::info("Received {}, cleaning up...", strsignal(ev.signal));
                    }
                    running = false;
                    break;
                case Event::Kind::tick: {
                    const auto now = std::chrono::steady_clock::now();
                    // The next multiple of the period after now: missed ticks are skipped.
                    next_tick = first_tick + ((now - first_tick) / period + 1) * period;
                    if (running) co_await frame_tick();
                    break;
                }
                case Event::Kind::clipboard:
                    if (ev.clipboard_message && running) co_await forward_clipboard_change();
                    break;
            }
        }
    }
    co_await shutdown();
}

asio::awaitable<void> Daemon::shutdown() {
    spdlog::info("Shutting down daemon...");
    server_.close();
    // A connect still in progress ends at once instead of holding the way out.
    rdp_session::abort_pending_connects();
    (void)co_await handlers::connect::end_session(ctx_);
    files_.remove_own_socket();
    files_.remove_own_pid_file();
    spdlog::info("Daemon shutdown complete");
}

}  // namespace

asio::awaitable<Result<void>> run_server(std::string session_name) {
    co_return co_await run_daemon(std::move(session_name), nullptr);
}

asio::awaitable<Result<void>> run_daemon(std::string session_name, std::function<void(DaemonContext&)> configure) {
    // A client that goes away must make our write fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto problem = check_session_name(session_name)) co_return err(*problem);

    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);

    // The signal listener is installed first, so a signal that arrives during start-up is kept.
    // Interrupt, termination and hang-up all end the daemon the same orderly way.
    std::unique_ptr<asio::signal_set> signals;
    {
        auto s = std::make_unique<asio::signal_set>(strand);
        boost::system::error_code ec;
        for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
            s->add(signo, ec);
            if (ec) break;
        }
        if (!ec) signals = std::move(s);
    }

    // Session directory (with its lock) and pid file.
    auto files = SessionFiles::create(session_name);
    if (!files) co_return err(files.error());
    if (auto r = files.value().write_pid_file(); !r) co_return err(r.error());

    // Socket: whatever a killed daemon left at the path is removed first.
    const std::string socket_path = files.value().socket_path();
    if (auto r = files.value().remove_stale_socket(); !r) co_return err(r.error());
    auto server = IpcServer::bind(socket_path, strand);
    if (!server) co_return err(server.error().message());
    files.value().remember_socket();
    spdlog::info("IPC server listening on {}", socket_path);

    auto ctx = DaemonContext::create(session_name, files.value().dir());
    ctx.shutdown_tx = sync::make_broadcast<sync::Notice>(1);
    auto [dropped_tx, dropped_rx] = sync::make_bounded_queue<sync::Notice>(1);
    ctx.rdp_dropped_tx = std::move(dropped_tx);
    auto [wake_tx, wake_rx] = sync::make_bounded_queue<sync::Notice>(1);
    ctx.loop_wake_tx = std::move(wake_tx);
    const std::uint32_t fps = get_stream_fps();
    spdlog::info("Daemon started for session '{}' at {}", session_name, quoted(socket_path));
    if (configure) configure(ctx);
    ctx.start_time = std::chrono::steady_clock::now();

    Daemon daemon(ex, std::move(files).value(), std::move(ctx), std::move(server).value(), std::move(dropped_rx),
                  std::move(wake_rx), std::move(signals), fps);
    // The loop runs on one strand, so its waits and their cancellation never race each other.
    co_await asio::co_spawn(strand, daemon.run(), asio::use_awaitable);
    // The sessions' own threads finish their teardown (and their last log lines) before the
    // process goes on to tear down logging and the libraries they use.
    if (!rdp_session::wait_for_session_threads(std::chrono::seconds(10)))
        spdlog::warn("An RDP session thread did not end in time");
    daemon.files().remove_own_directory();
    co_return glasshand_protocol::ok();
}

}  // namespace glasshand_daemon
