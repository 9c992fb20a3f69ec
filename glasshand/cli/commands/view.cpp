#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"
#include "glasshand_util/viewer_access.hpp"
#include "process.hpp"
#include "session_manager.hpp"

namespace glasshand::cli::commands::view {

namespace gp = glasshand_protocol;

std::string no_viewer_warning(std::uint16_t port) {
    return "Warning: no glasshand viewer answers on port " + std::to_string(port) +
           " (it runs on the --stream-port of `glasshand connect`; the port may be taken by another program)";
}

std::optional<glasshand_util::ViewerAccess> running_viewer(const std::string& session, std::string& error) {
    error.clear();
    if (!SessionManager(session).is_daemon_alive()) return std::nullopt;
    return glasshand_util::read_viewer_access(glasshand_util::get_viewer_access_path(session), error);
}

namespace {

using tcp = asio::ip::tcp;

// Asks 127.0.0.1:port for the viewer's page and returns what came back (at most 64 KiB).
asio::awaitable<std::string> fetch_page(glasshand_util::ViewerAccess access) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), access.port), asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return std::string();
    const std::string request = "GET /?token=" + access.token +
                                " HTTP/1.1\r\nHost: " + glasshand_util::viewer_host(access) +
                                "\r\nConnection: close\r\n\r\n";
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) co_return std::string();
    std::string reply(64 * 1024, '\0');
    auto [read_ec, n] = co_await asio::async_read(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)read_ec;  // end of stream is the normal end
    reply.resize(n);
    co_return reply;
}

}  // namespace

asio::awaitable<bool> viewer_answers(glasshand_util::ViewerAccess access) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(3));
    auto outcome = co_await (fetch_page(std::move(access)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return false;
    const std::string& reply = std::get<0>(outcome);
    const bool page =
        reply.starts_with("HTTP/1.1 200 ") && reply.find("<title>glasshand Viewer</title>") != std::string::npos;
    const bool not_found = reply.starts_with("HTTP/1.1 404 ") && reply.ends_with("\r\n\r\nViewer is not enabled.\r\n");
    co_return page || not_found;
}

namespace {

// How long `view` waits for the URL opener. Without a desktop to hand the page to, xdg-open runs
// the browser itself and ends only when the browser does: an opener still running by then has
// started the browser, which is left running.
constexpr std::chrono::seconds kOpenerWait{5};

// The desktop's URL opener: runs it on `target`, detached from this process and its terminal, and
// waits for its exit status for kOpenerWait at most.
asio::awaitable<gp::Result<void>> open_url(const std::string& target) {
#ifdef __APPLE__
    const std::string opener = "open";
#else
    const std::string opener = "xdg-open";
#endif
    // The opener (and the browser it starts) has no business with the RDP password.
    auto child = start_detached({opener, target}, {"GLASSHAND_PASSWORD"}, kOpenerWait);
    if (!child.ok()) co_return gp::err(opener + ": " + child.error());
    // The report comes by kOpenerWait; this bound only keeps a lost one from holding the client.
    const auto give_up = std::chrono::steady_clock::now() + 2 * kOpenerWait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        if (auto outcome = child.value().outcome()) {
            if (!outcome->ok()) co_return gp::err(opener + ": " + outcome->error());
            const DetachedOutcome& seen = outcome->value();
            if (seen.state == DetachedOutcome::State::running) co_return gp::ok();
            if (seen.state == DetachedOutcome::State::exited && seen.code == 0) co_return gp::ok();
            if (seen.state == DetachedOutcome::State::exited)
                co_return gp::err(opener + " exited with status " + std::to_string(seen.code));
            co_return gp::err(opener + " was ended by signal " + std::to_string(seen.code));
        }
        if (std::chrono::steady_clock::now() >= give_up) co_return gp::err(opener + ": its start was not reported");
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

}  // namespace glasshand::cli::commands::view

namespace glasshand::cli {

using namespace syntax;

argparse::Command ViewArgs::grammar() {
    return cmd("view", "Open the web viewer in a browser",
               {with_default(option("port", "PORT", ValueType::U16,
                                    "WebSocket streaming port to connect to (only the running viewer's, the default)"),
                             "9224")});
}

ViewArgs ViewArgs::parse(const argparse::Matches& sub) {
    return ViewArgs{need_uint<std::uint16_t>(sub, "port"), sub.source("port") == argparse::Source::CommandLine};
}

asio::awaitable<CommandResult> ViewArgs::run(ViewArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::view;
    const Output& out = inv.out;
    if (auto refused = check_session_files(inv.session, out)) co_return *refused;
    // The viewer of this session: its port, its host name and its token (the URL without the token
    // opens nothing).
    std::string problem;
    auto access = running_viewer(inv.session, problem);
    if (!access) {
        std::string message =
            "No viewer running for this session; start one with `glasshand --stream-port PORT connect ...`";
        if (!problem.empty()) message = "Cannot read the viewer's token: " + problem;
        out.print_error("viewer_not_running", message);
        co_return 1;
    }
    // The token goes to the session's own viewer only: another port may be anyone's.
    if (args.port_given && args.port != access->port) {
        out.print_error("invalid_request", "The session's viewer listens on port " + std::to_string(access->port) +
                                               ", not " + std::to_string(args.port) +
                                               "; run `glasshand view` without --port");
        co_return 1;
    }
    const std::uint16_t port = access->port;
    const std::string url = glasshand_util::viewer_url(*access);
    if (out.json) {
        std::string line = "{\"url\":\"" + url + "\"}";  // the URL holds no character that needs escaping
        out.out_line(line);
    } else {
        out.out_line("Opening viewer at: " + url);
    }
    // The opener's (and the browser's) arguments are readable by every local user: it is handed a
    // private page of the session directory that leads on to the URL, never the URL itself.
    const auto page = glasshand_util::get_viewer_page_path(inv.session);
    std::string page_error;
    gp::Result<void> opened = gp::ok();
    if (!glasshand_util::write_viewer_page(page, *access, page_error))
        opened = gp::err(page_error);
    else
        opened = co_await open_url(page.string());
    if (!opened.ok()) out.print_error("open_failed", "Failed to open browser: " + opened.error());
    // A viewer that never started (its port was taken, say) must not pass for a page that is slow.
    if (!co_await viewer_answers(*access)) out.err_line(no_viewer_warning(port));
    co_return opened.ok() ? 0 : 1;
}

}  // namespace glasshand::cli
