// The daemon: start-up, the server loop with its waits (accept, RDP dropped, shutdown, interrupt),
// and the orderly shutdown. The live viewer runs on its own tasks; the loop knows nothing of it.
#include "glasshand_daemon/daemon.hpp"
#include "glasshand_daemon/run_server.hpp"

#include "glasshand_daemon/handlers.hpp"
#include "glasshand_daemon/ipc_server.hpp"
#include "glasshand_daemon/ocr/service.hpp"
#include "glasshand_daemon/paths.hpp"
#include "glasshand_daemon/process_setup.hpp"
#include "session_files.hpp"

#include <glasshand_protocol/json.hpp>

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
    enum class Kind { none, accepted, accept_failed, rdp_dropped, shutdown, interrupt };
    Kind kind = Kind::none;
    std::optional<stream::socket> socket;
    std::string message;  // the IpcError text of a failed accept
    int signal = SIGINT;  // which signal an interrupt was
};

class Daemon {
public:
    Daemon(asio::any_io_executor workers, SessionFiles files, DaemonContext ctx, IpcServer server,
           sync::Receiver<sync::Notice> dropped_rx, std::unique_ptr<asio::signal_set> signals)
        : workers_(std::move(workers)),
          files_(std::move(files)),
          ctx_(std::move(ctx)),
          server_(std::move(server)),
          rdp_dropped_rx_(std::move(dropped_rx)),
          signals_(std::move(signals)) {}

    SessionFiles& files() { return files_; }

    asio::awaitable<void> run();
    asio::awaitable<void> shutdown();

private:
    asio::awaitable<Event> accept_branch();
    asio::awaitable<Event> dropped_branch();
    asio::awaitable<Event> shutdown_branch(sync::BroadcastReceiver<sync::Notice>& rx);
    asio::awaitable<Event> interrupt_branch();

    asio::any_io_executor workers_;  // where connection tasks run (not the loop's strand)
    SessionFiles files_;
    DaemonContext ctx_;
    IpcServer server_;
    sync::Receiver<sync::Notice> rdp_dropped_rx_;
    std::unique_ptr<asio::signal_set> signals_;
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

asio::awaitable<void> Daemon::run() {
    auto ex = co_await asio::this_coro::executor;
    auto shutdown_rx = ctx_.shutdown_tx.subscribe();
    std::mt19937 rng{std::random_device{}()};
    constexpr int kBranches = 4;

    for (bool running = true; running;) {
        using Op = decltype(asio::co_spawn(ex, accept_branch(), asio::deferred));
        std::vector<Op> ops;
        // The branch looked at first changes at random every round, so none starves.
        const int start = std::uniform_int_distribution<int>(0, kBranches - 1)(rng);
        for (int i = 0; i < kBranches; ++i) {
            switch ((start + i) % kBranches) {
                case 0: ops.push_back(asio::co_spawn(ex, accept_branch(), asio::deferred)); break;
                case 1: ops.push_back(asio::co_spawn(ex, dropped_branch(), asio::deferred)); break;
                case 2: ops.push_back(asio::co_spawn(ex, shutdown_branch(shutdown_rx), asio::deferred)); break;
                case 3: ops.push_back(asio::co_spawn(ex, interrupt_branch(), asio::deferred)); break;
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
                case Event::Kind::accepted: spawn_connection(std::move(*ev.socket), ctx_); break;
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
            }
        }
    }
    co_await shutdown();
}

asio::awaitable<void> Daemon::shutdown() {
    spdlog::info("Shutting down daemon...");
    // Marked before the socket goes: a client that finds no socket knows that this end may take a
    // while (the waits after the loop) and waits for it.
    if (auto marked = files_.write_ending_marker(); !marked) spdlog::warn("{}", marked.error());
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
    for (const std::string& problem : prepare_daemon_process()) spdlog::warn("{}", problem);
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
    ctx.stream_fps = get_stream_fps();
    spdlog::info("Daemon started for session '{}' at {}", session_name, glasshand_protocol::json::quoted(socket_path));
    if (configure) configure(ctx);
    ctx.start_time = std::chrono::steady_clock::now();

    const auto ocr_jobs = ctx.ocr_jobs;
    Daemon daemon(ex, std::move(files).value(), std::move(ctx), std::move(server).value(), std::move(dropped_rx),
                  std::move(signals));
    // The loop runs on one strand, so its waits and their cancellation never race each other.
    co_await asio::co_spawn(strand, daemon.run(), asio::use_awaitable);
    // The end's two bounded waits (together glasshand_util::kDaemonEndWaitsLimit, which clients wait
    // for once the daemon is marked ending).
    // Recognitions still under way stop at their next check; each hands its answer back to this
    // I/O context, which must still be there to take it.
    if (!ocr_jobs->close_and_wait(glasshand_util::kDaemonEndWaitLimit))
        spdlog::warn("An OCR recognition did not end in time");
    // The sessions' own threads finish their teardown (and their last log lines) before the
    // process goes on to tear down logging and the libraries they use.
    if (!rdp_session::wait_for_session_threads(glasshand_util::kDaemonEndWaitLimit))
        spdlog::warn("An RDP session thread did not end in time");
    daemon.files().remove_own_directory();
    co_return glasshand_protocol::ok();
}

}  // namespace glasshand_daemon
