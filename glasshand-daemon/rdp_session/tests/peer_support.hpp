#pragma once
// Helpers for tests against real RDP peers on loopback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>
#include <mutex>

namespace peer_support {

// An asio runtime on two threads for driving the session's coroutines.
class Runtime {
public:
    Runtime();
    ~Runtime();
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
        auto wrap = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(t));
        };
        auto fut = boost::asio::co_spawn(io_, wrap(std::move(task)), boost::asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
        return std::move(*fut.get());
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Runs a shell command, returns its standard output.
std::string run_command(const std::string& command);

// True when every named program is on PATH.
bool have_programs(const std::vector<std::string>& names, std::string& missing);

// Polls `condition` every 100 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A TCP listener on 127.0.0.1 that accepts (the kernel completes the handshake) and never answers;
// or, after `negotiation`, answers the client's X.224 Connection Request with a Connection Confirm
// that picks CredSSP and then says nothing (the client waits in its TLS handshake).
struct SilentPeer {
    enum class After { tcp_connect, negotiation };
    int fd = -1;
    std::uint16_t port = 0;
    explicit SilentPeer(After after = After::tcp_connect);
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

private:
    void answer_negotiations();
    std::thread answering_;
    std::vector<int> held_;  // accepted connections, kept open until the end
};

// A fresh temporary directory, removed on destruction.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
};

// A real X desktop over RDP (tests/peers/shadow-desktop.sh): Xvfb, an xterm
// whose `cat` writes what is typed to typed.txt, and FreeRDP's shadow server
// with NLA on a free loopback port. The script keeps its logs in `work`.
// The script runs while its standard input is open: the destructor closes it
// and waits until everything the script started has stopped.
class ShadowDesktop {
public:
    static constexpr const char* user = "alice";
    static constexpr const char* password = "s3cret-Pass";

    // Path of the script, or empty when the build has no test peers.
    static std::string script_path();

    explicit ShadowDesktop(const std::filesystem::path& work);
    ~ShadowDesktop();
    ShadowDesktop(const ShadowDesktop&) = delete;
    ShadowDesktop& operator=(const ShadowDesktop&) = delete;
    void kill_server();

    std::string display;  // ":N"
    struct Box {
        int x = 0, y = 0, w = 0, h = 0;
    };
    Box text_window;   // where the window with the known text is
    std::string text;  // the known text
    std::uint16_t port = 0;
    std::filesystem::path work;
    int shadow_pid = -1;
    int xvfb_pid = -1;

    std::string x_command(const std::string& command) const;  // runs with DISPLAY set
    std::string shadow_log() const;
    std::string typed() const;

private:
    // Ends the script (end of its input, then signals) and collects it.
    void stop();
    int script_pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
};

}  // namespace peer_support

namespace peer_support {

// The project's test RDP server as a child process: JSON commands on its
// stdin, JSON events collected from its stdout.
class TestServer {
public:
    TestServer(const std::string& binary, const std::filesystem::path& work, const std::vector<std::string>& extra);
    ~TestServer();

    static constexpr const char* user = "alice";
    static constexpr const char* password = "Corr3ct-Horse";

    std::uint16_t port = 0;
    // Sends one command line; returns its reply (or an empty string on time-out).
    std::string command(const std::string& json_line);
    // All stdout lines so far.
    std::vector<std::string> lines() const;
    // Waits until `pred` holds for some line; returns it (empty on time-out).
    std::string wait_line(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    int next_id_ = 1;
};

}  // namespace peer_support
