// Helpers shared by the client's tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace glasshand::testing {

// The test process's runtime: sockets made in one run_sync stay usable in the next.
inline boost::asio::io_context& test_context() {
    static boost::asio::io_context ctx;
    return ctx;
}

// Runs one awaitable to completion on the test runtime.
template <typename T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context& ctx = test_context();
    ctx.restart();
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
        [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline std::string unique_session(const std::string& tag) {
    static int counter = 0;
    return "gh-cli-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

inline std::string session_dir(const std::string& name) { return "/tmp/glasshand/" + name; }

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh private folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/gh-cli-cmd-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// A file-size limit for one scope, a stand-in for a full disk: a write past `bytes` fails (EFBIG)
// rather than ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

// Polls `condition` until it holds or a generous limit passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline std::optional<pid_t> pid_in_file(const std::string& session) {
    std::ifstream f(session_dir(session) + "/pid");
    long pid = 0;
    if (!(f >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Ends a stand-in daemon we started and removes its session directory.
inline void stop_daemon(pid_t pid) {
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

inline void remove_session(const std::string& session) {
    if (auto pid = pid_in_file(session)) stop_daemon(*pid);
    std::error_code ec;
    std::filesystem::remove_all(session_dir(session), ec);
}

// Makes /tmp/glasshand exist as a private directory (as a daemon would).
inline void ensure_base_dir() { ::mkdir("/tmp/glasshand", 0700); }

}  // namespace glasshand::testing
