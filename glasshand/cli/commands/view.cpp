#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands/commands.hpp"
#include "process.hpp"

namespace glasshand::cli::commands::view {

namespace gp = glasshand_protocol;

std::string viewer_url(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

namespace {

// The desktop's URL opener: runs it and waits for its exit status.
asio::awaitable<gp::Result<void>> open_url(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // The opener (and the browser it starts) has no business with the RDP password.
    auto child = spawn_process({opener, url}, SpawnOptions{false, {"GLASSHAND_PASSWORD"}});
    if (!child.ok()) co_return gp::err(std::string(opener) + ": " + child.error());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(child.value(), &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) co_return gp::err(std::string(std::strerror(errno)));
        if (r == child.value()) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return gp::ok();
            if (WIFEXITED(status))
                co_return gp::err(std::string(opener) + " exited with status " + std::to_string(WEXITSTATUS(status)));
            co_return gp::err(std::string(opener) + " was ended by signal " + std::to_string(WTERMSIG(status)));
        }
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

asio::awaitable<CommandResult> run(const ViewArgs& args, const Output& out) {
    const std::string url = viewer_url(args.port);
    if (out.json) {
        std::string line = "{\"url\":\"" + url + "\"}";  // the URL holds no character that needs escaping
        out.out_line(line);
    } else {
        out.out_line("Opening viewer at: " + url);
    }
    auto opened = co_await open_url(url);
    if (!opened.ok()) {
        out.print_error("open_failed", "Failed to open browser: " + opened.error());
        co_return 1;
    }
    co_return 0;
}

}  // namespace glasshand::cli::commands::view
