#include "session_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "cli/argparse.hpp"
#include "glasshand_util/paths.hpp"
#include "glasshand_util/text.hpp"
#include "process.hpp"

namespace glasshand {

namespace gp = glasshand_protocol;
namespace fs = std::filesystem;
namespace paths = glasshand_util;
using glasshand_util::UniqueFd;

std::optional<std::int32_t> parse_pid_text(const std::string& raw) {
    const std::string text(glasshand_util::trim_unicode(raw));
    auto value = cli::argparse::parse_unsigned(text, 4294967295ULL, false);
    if (!value) return std::nullopt;
    // kill(0, 0) signals our own process group and a value above INT32_MAX
    // turns negative (a process group, or every process for -1): neither is a
    // daemon's pid.
    if (*value == 0 || *value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

bool process_is_running(std::int32_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A process that has exited but was never reaped (a zombie: common where the first process of a
    // container does not reap) still answers signal 0; its state in /proc tells.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // no /proc: trust the signal
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

bool SessionManager::is_daemon_alive() const {
    if (paths::check_session_name(session_name_) || paths::check_base_dir()) return false;
    const fs::path pid_path = paths::get_pid_path(session_name_);
    struct stat st {};
    if (::stat(pid_path.c_str(), &st) != 0) return false;

    std::ifstream in(pid_path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in || in.bad() || !glasshand_util::is_valid_utf8(content.str())) {
        paths::cleanup_session(session_name_);
        return false;
    }
    auto pid = parse_pid_text(content.str());
    if (!pid || !process_is_running(*pid)) {
        paths::cleanup_session(session_name_);
        return false;
    }
    return true;
}

asio::awaitable<ConnectResult> SessionManager::connect_to_daemon() const {
    co_return co_await IpcClient::connect(paths::get_socket_path(session_name_).string());
}

asio::awaitable<bool> SessionManager::verify_daemon_health() const {
    auto conn = co_await IpcClient::connect(paths::get_socket_path(session_name_).string());
    if (!conn.ok()) co_return false;
    IpcClient client = std::move(conn).value();
    auto response = co_await client.send(gp::Request(gp::Request::Ping{}), health_timeout_ms);
    co_return response.ok() && response.value().success;
}

asio::awaitable<gp::Result<IpcClient>> SessionManager::ensure_daemon() const {
    if (is_daemon_alive()) {
        spdlog::debug("Daemon already running, connecting...");
        auto conn = co_await connect_to_daemon();
        if (!conn.ok()) {
            spdlog::warn("Failed to connect to daemon: {}", conn.error().message);
            paths::cleanup_session(session_name_);
        } else {
            IpcClient client = std::move(conn).value();
            if (co_await verify_daemon_health()) co_return std::move(client);
            spdlog::warn("Daemon not responsive, cleaning up and restarting...");
            boost::system::error_code ignored;
            client.socket().close(ignored);
            paths::cleanup_session(session_name_);
        }
    }
    spdlog::info("Starting daemon for session '{}'", session_name_);
    auto started = start_daemon();
    if (!started.ok()) co_return gp::err(started.error());
    co_return co_await wait_for_daemon(std::move(started).value());
}

namespace {

// The path of the running executable, or the system's error message.
gp::Result<std::string> own_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return gp::err(ec.message());
    return p.string();
}

}  // namespace

gp::Result<std::string> daemon_library_path() {
    auto exe = own_executable();
    if (!exe.ok()) return gp::err(exe.error());
    return (fs::path(exe.value()).parent_path() / GLASSHAND_DAEMON_LIBRARY).lexically_normal().string();
}

gp::Result<std::string> find_daemon_library() {
    auto path = daemon_library_path();
    if (!path.ok()) return path;
    struct stat st {};
    if (::stat(path.value().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return gp::err("Daemon library not found at " + path.value());
    return path;
}

gp::Result<UniqueFd> SessionManager::start_daemon() const {
    std::string exe = executable_override;
    if (exe.empty()) {
        auto own = own_executable();
        if (!own.ok()) return gp::err(own.error());
        exe = std::move(own).value();
        // Without its library the daemon could only fail: say so now rather than after the wait.
        if (auto library = find_daemon_library(); !library.ok()) return gp::err(library.error());
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return gp::err(std::string(std::strerror(errno)));
    UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);  // closed here once the child has its copy
    // Detached in a new session; the daemon must not learn the password from its environment.
    auto child = spawn_process({exe, "--session", session_name_, "session", "daemon"},
                               SpawnOptions{true, {"GLASSHAND_PASSWORD"}, write_end.get()});
    if (!child.ok()) return gp::err(child.error());
    return read_end;
}

namespace {

// Waits `ms` milliseconds, or less when a byte arrives on `ready`: true then. A pipe that reports
// its end (or an error) is closed and the rest of the time is waited out.
asio::awaitable<bool> wait_interval(std::optional<asio::posix::stream_descriptor>& ready, std::uint64_t ms) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    expire_after_ms(timer, ms);
    if (ready) {
        char byte = 0;
        auto result = co_await (ready->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 0) {
            auto [ec, n] = std::get<0>(result);
            ready.reset();  // one byte is all a daemon sends
            if (!ec && n == 1) co_return true;
        } else {
            co_return false;
        }
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return false;
}

}  // namespace

asio::awaitable<gp::Result<IpcClient>> SessionManager::wait_for_daemon(UniqueFd ready) const {
    const fs::path socket_path = paths::get_socket_path(session_name_);
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::posix::stream_descriptor> ready_pipe;
    if (ready.valid()) ready_pipe.emplace(executor, ready.release());

    auto try_socket = [&]() -> asio::awaitable<std::optional<IpcClient>> {
        struct stat st {};
        if (::lstat(socket_path.c_str(), &st) != 0) co_return std::nullopt;
        auto conn = co_await IpcClient::connect(socket_path.string());
        if (!conn.ok()) co_return std::nullopt;
        spdlog::debug("Connected to daemon");
        co_return std::move(conn).value();
    };
    for (std::uint32_t pass = 0; pass < wait_attempts; ++pass) {
        if (auto client = co_await try_socket()) co_return std::move(*client);
        if (co_await wait_interval(ready_pipe, wait_interval_ms)) {
            if (auto client = co_await try_socket()) co_return std::move(*client);
        }
    }
    co_return gp::err(std::string("Daemon failed to start within timeout"));
}

std::vector<std::string> SessionManager::list_sessions() {
    std::vector<std::string> names;
    if (paths::check_base_dir()) return names;
    const std::string base = paths::get_base_dir().string();
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!glasshand_util::is_valid_utf8(name)) continue;
        if (paths::check_session_name(name)) continue;
        const std::string dir_path = base + "/" + name;
        struct stat st {};
        if (::stat(dir_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        struct stat pid_st {};
        if (::lstat((dir_path + "/pid").c_str(), &pid_st) != 0) continue;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

}  // namespace glasshand
