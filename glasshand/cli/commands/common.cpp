/*
 * Carries every command that talks to the daemon along one path. request_road first has
 * reach_daemon check the session name and directories, check liveness and connect through
 * SessionManager. It then calls the command's build callback, sends one request through send, and
 * either prints a failed answer or hands a successful one to the command's render. Each stage can
 * stop early, either with an exit status whose message was already printed or with an error result
 * that carries the message. send watches SIGINT only when it is given a non-empty note.
 */
#include <signal.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands/commands.hpp"
#include "glasshand_util/paths.hpp"
#include "session_manager.hpp"

namespace glasshand::cli::commands {

namespace gp = glasshand_protocol;

// The checks run in order: name, then base directory, then session directory. The first refusal
// prints its error and returns 1, so the later checks are skipped; nullopt means all three passed.
std::optional<int> check_session_files(const std::string& session, const Output& out) {
    if (auto why = glasshand_util::check_session_name(session)) {
        out.print_error("invalid_session", *why);
        return 1;
    }
    if (auto why = glasshand_util::check_base_dir()) {
        out.print_error("unsafe_base_dir", *why);
        return 1;
    }
    if (auto why = glasshand_util::check_session_dir(session)) {
        out.print_error("unsafe_session_dir", *why);
        return 1;
    }
    return std::nullopt;
}

namespace {

// The liveness check and a connection to a healthy daemon; the exit status when a failure was
// printed.
asio::awaitable<gp::Result<std::variant<IpcClient, int>>> reach_daemon(const std::string& session, const Output& out,
                                                                       bool live_check) {
    // The file checks run before SessionManager is constructed, so a refused session name never
    // reaches it.
    if (auto refused = check_session_files(session, out)) co_return std::variant<IpcClient, int>(*refused);
    SessionManager manager(session);
    // With live_check off, a daemon that is not alive does not stop the command; the session is
    // left to ensure_daemon.
    if (live_check && !manager.is_daemon_alive()) {
        out.print_error("daemon_not_running", "No daemon running for this session");
        co_return std::variant<IpcClient, int>(1);
    }
    auto client = co_await manager.ensure_daemon();
    if (!client.ok()) co_return gp::err(client.error());
    co_return std::variant<IpcClient, int>(std::move(client).value());
}

// Sends `request` and waits for its answer within `timeout`. With a `note`, an interrupt ends the
// wait too, and a client that stops waiting adds the note to its error.
asio::awaitable<gp::Result<gp::Response>> send(IpcClient& client, const gp::Request& request, std::uint64_t timeout,
                                               std::string note) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Without a note the plain send is awaited and no signal_set is created here.
    if (note.empty()) co_return co_await client.send(request, timeout);
    asio::signal_set interrupt(co_await asio::this_coro::executor, SIGINT);
    // The || operator races the send against SIGINT and cancels whichever has not finished; the
    // variant's index tells which one won (0 for the answer, 1 for the interrupt).
    auto result = co_await (client.send(request, timeout) || interrupt.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return gp::err("Interrupted. " + note);
    auto response = std::get<0>(std::move(result));
    // Only the time-out error gets the note appended; any other transport error passes through
    // unchanged.
    if (!response.ok() && response.error() == IpcClient::kTimedOut)
        co_return gp::err(std::string(IpcClient::kTimedOut) + ". " + note);
    co_return response;
}

}  // namespace

asio::awaitable<CommandResult> request_road(const Invocation& inv, const std::function<Built()>& build,
                                            RoadOptions options, const Render& render) {
    auto reached = co_await reach_daemon(inv.session, inv.out, options.live_check);
    if (!reached.ok()) co_return gp::err(reached.error());
    // A refusal that was already printed (bad files or no live daemon) ends the command with its
    // status before build runs.
    if (auto* status = std::get_if<int>(&reached.value())) co_return *status;
    IpcClient client = std::get<IpcClient>(std::move(reached).value());

    // build runs only after the daemon is reached, so its own checks print after
    // daemon_not_running, never before it.
    Built built = build();
    if (auto* status = std::get_if<int>(&built)) co_return *status;
    // An empty note makes send skip the SIGINT watch.
    std::string note = options.unfinished_note ? options.unfinished_note(inv.session) : std::string();
    auto response = co_await send(client, std::get<gp::Request>(built), inv.timeout, std::move(note));
    if (!response.ok()) co_return gp::err(response.error());
    const gp::Response& answer = response.value();
    // A failed answer is printed here and never reaches render, so render only ever sees
    // successful answers.
    if (!answer.success) {
        inv.out.print_response(answer);
        co_return options.exit_zero_on_failure ? 0 : 1;
    }
    if (render) co_return render(answer);
    inv.out.print_response(answer);
    co_return 0;
}

}  // namespace glasshand::cli::commands
