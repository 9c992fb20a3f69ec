#include "session_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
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
#include "glasshand_util/executable.hpp"
#include "glasshand_util/lock_file.hpp"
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

namespace {

// The pid that /proc/locks gives for the flock on the file `st` describes; its lines read
// "1: FLOCK  ADVISORY  WRITE 1234 00:2a:5678 0 EOF" (device numbers in hexadecimal).
std::optional<std::int32_t> flock_owner(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    char id[32];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        if (!(fields >> number >> kind >> mode >> access >> pid >> file)) continue;
        if (kind == "FLOCK" && file == id) return parse_pid_text(pid);
    }
    return std::nullopt;
}

// The pid named by the session's pid file, when it holds one.
std::optional<std::int32_t> pid_file_value(const std::string& session_name) {
    std::ifstream in(paths::get_pid_path(session_name), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in || in.bad() || !glasshand_util::is_valid_utf8(content.str())) return std::nullopt;
    return parse_pid_text(content.str());
}

// Opens the session's lock file and tries its lock without waiting. `held` is set when another
// process holds it; otherwise the returned descriptor (invalid when there is no lock file) holds it.
// A lock file replaced between the open and the lock is opened again; one that keeps being replaced
// counts as held (someone else is busy with the session: it is left alone).
UniqueFd try_session_lock(const std::string& session_name, bool& held, struct stat& st) {
    held = false;
    const fs::path path = paths::get_lock_path(session_name);
    for (int attempt = 0; attempt < paths::kLockFileAttempts; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return UniqueFd();
        const paths::LockState state = paths::lock_session_file(fd.get(), path);
        if (state == paths::LockState::replaced) continue;
        held = state == paths::LockState::held;
        return fd;
    }
    held = true;
    return UniqueFd();
}

// The pid named by the session's end marker, when it holds one (a link is not followed).
std::optional<std::int32_t> ending_marker_value(const std::string& session_name) {
    const UniqueFd fd(::open(paths::get_ending_path(session_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char buf[32];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return parse_pid_text(std::string(buf, static_cast<std::size_t>(n)));
}

// Who holds the lock on the file `st` describes: the pid the kernel reports, else the pid file's.
// It is ending when the end marker names that pid: a marker left by an earlier daemon does not.
LockHolder holder_of(const std::string& session_name, const struct stat& st) {
    auto pid = flock_owner(st);
    if (!pid) pid = pid_file_value(session_name);
    return LockHolder{pid, pid && ending_marker_value(session_name) == pid};
}

}  // namespace

std::optional<LockHolder> SessionManager::lock_holder() const {
    if (paths::check_session_name(session_name_) || paths::check_base_dir()) return std::nullopt;
    bool held = false;
    struct stat st {};
    const UniqueFd fd = try_session_lock(session_name_, held, st);
    if (!held) return std::nullopt;  // closing the descriptor releases a lock taken just now
    return holder_of(session_name_, st);
}

std::optional<LockHolder> SessionManager::remove_unless_locked() const {
    if (paths::check_session_name(session_name_) || paths::check_base_dir()) return std::nullopt;
    bool held = false;
    struct stat st {};
    const UniqueFd fd = try_session_lock(session_name_, held, st);
    if (held) return holder_of(session_name_, st);
    paths::cleanup_session(session_name_);
    return std::nullopt;  // the lock (on a file now removed) is released here
}

std::string not_responding_message(const std::string& session_name, const LockHolder& holder) {
    const std::string pid = holder.pid ? std::to_string(*holder.pid) : std::string("unknown");
    std::string how = holder.pid ? "end it (kill " + pid + ")" : std::string("end it");
    return "The daemon of session '" + session_name + "' (pid " + pid + ") is running but not responding; " + how +
           " or use another session name";
}

bool SessionManager::is_daemon_alive() const {
    if (paths::check_session_name(session_name_) || paths::check_base_dir()) return false;
    const fs::path pid_path = paths::get_pid_path(session_name_);
    struct stat st {};
    if (::stat(pid_path.c_str(), &st) != 0) return false;
    auto pid = pid_file_value(session_name_);
    if (pid && process_is_running(*pid)) return true;
    // A process that holds the session's lock is its daemon, whatever the pid file says.
    return remove_unless_locked().has_value();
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

asio::awaitable<std::optional<gp::Result<IpcClient>>> SessionManager::reach_running_daemon() const {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t pass = 1;; ++pass) {
        auto conn = co_await connect_to_daemon();
        if (conn.ok()) {
            IpcClient client = std::move(conn).value();
            if (co_await verify_daemon_health()) co_return std::move(client);
            boost::system::error_code ignored;
            client.socket().close(ignored);
            auto holder = remove_unless_locked();
            if (!holder) {
                spdlog::warn("Daemon not responsive, cleaning up and restarting...");
                co_return std::nullopt;
            }
            if (!holder->ending) co_return gp::err(not_responding_message(session_name_, *holder));
        } else if (pass == 1) {
            spdlog::warn("Failed to connect to daemon: {}", conn.error().message);
        }
        auto holder = remove_unless_locked();
        if (!holder) co_return std::nullopt;
        // Alive, locked and without an answering socket: a daemon that is starting or ending. One
        // that has marked itself as ending is waited for as long as its end can take.
        const auto waited = std::chrono::steady_clock::now() - start;
        if (holder->ending ? waited >= std::chrono::milliseconds(ending_wait_ms) : pass >= holder_wait_attempts)
            co_return gp::err(not_responding_message(session_name_, *holder));
        if (pass == 1) spdlog::debug("The session's daemon holds its lock without answering yet; waiting");
        expire_after_ms(pause, wait_interval_ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<gp::Result<IpcClient>> SessionManager::ensure_daemon() const {
    // A live process that holds the lock counts even without a usable pid file: never start a
    // second daemon beside it.
    if (is_daemon_alive() || lock_holder()) {
        spdlog::debug("Daemon already running, connecting...");
        if (auto reached = co_await reach_running_daemon()) co_return std::move(*reached);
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
    fs::path p = glasshand_util::own_executable(ec);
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
    // Detached in a new session; the daemon must not learn the password from its environment. It
    // binds every symbol at start, and would start itself again to do so without LD_BIND_NOW.
    auto child = spawn_process({exe, "--session", session_name_, "session", "daemon"},
                               SpawnOptions{true, {"GLASSHAND_PASSWORD"}, write_end.get(), {"LD_BIND_NOW=1"}});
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
