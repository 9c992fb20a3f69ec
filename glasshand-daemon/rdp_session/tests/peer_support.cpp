#include "peer_support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace peer_support {

Runtime::Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool have_programs(const std::vector<std::string>& names, std::string& missing) {
    for (const auto& name : names) {
        if (run_command("command -v " + name + " 2>/dev/null").empty()) {
            missing = name;
            return false;
        }
    }
    return true;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/glasshand-rdp-peer-XXXXXX";
    path = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

ShadowDesktop::ShadowDesktop(const std::filesystem::path& dir) : work(dir) {
    const std::string out = run_command(std::string("bash ") + GLASSHAND_SHADOW_DESKTOP_SCRIPT + " '" +
                                        work.string() + "' " + user + " '" + password + "' </dev/null");
    std::istringstream lines(out);
    std::string line;
    bool ready = false;
    while (std::getline(lines, line)) {
        auto value = [&](const char* key) -> std::string {
            const std::string k = std::string(key) + "=";
            return line.rfind(k, 0) == 0 ? line.substr(k.size()) : std::string();
        };
        if (auto v = value("DISPLAY"); !v.empty()) display = v;
        if (auto v = value("PORT"); !v.empty()) port = static_cast<std::uint16_t>(std::stoi(v));
        for (const char* k : {"XVFB_PID", "XTERM_PID", "SHADOW_PID"}) {
            if (auto v = value(k); !v.empty()) pids.push_back(std::stoi(v));
        }
        if (auto v = value("SHADOW_PID"); !v.empty()) shadow_pid = std::stoi(v);
        if (line == "READY") ready = true;
    }
    if (!ready || port == 0 || display.empty()) {
        for (int pid : pids) ::kill(pid, SIGTERM);
        throw std::runtime_error("shadow desktop did not start: " + out);
    }
}

ShadowDesktop::~ShadowDesktop() {
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) ::kill(*it, SIGTERM);
}

void ShadowDesktop::kill_server() {
    if (shadow_pid > 0) ::kill(shadow_pid, SIGKILL);
}

std::string ShadowDesktop::x_command(const std::string& command) const {
    return run_command("DISPLAY=" + display + " " + command);
}

std::string ShadowDesktop::shadow_log() const {
    std::ifstream f(work / "shadow.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string ShadowDesktop::typed() const {
    std::ifstream f(work / "typed.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace peer_support

#include <fcntl.h>

namespace peer_support {

TestServer::TestServer(const std::string& binary, const std::filesystem::path& work,
                       const std::vector<std::string>& extra) {
    const std::string w = work.string();
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + w + "/key.pem' -out '" + w +
                "/cert.pem' -days 2 -subj /CN=localhost >/dev/null 2>&1");
    run_command(std::string("winpr-hash -u ") + user + " -p '" + password + "' -f sam > '" + w + "/sam'");
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {binary, "--cert", w + "/cert.pem", "--key", w + "/key.pem", "--sam", w + "/sam"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        const int err = ::open((w + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] {
        std::string buf;
        char chunk[4096];
        while (true) {
            const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(buf.substr(0, nl));
                }
                cv_.notify_all();
                buf.erase(0, nl + 1);
            }
        }
    });
    const std::string listening = wait_line([](const std::string& l) { return l.find("\"listening\"") != std::string::npos; });
    const auto pos = listening.find("\"port\":");
    if (pos == std::string::npos) throw std::runtime_error("test server did not start");
    port = static_cast<std::uint16_t>(std::stoi(listening.substr(pos + 7)));
}

TestServer::~TestServer() {
    if (in_fd_ >= 0) {
        const std::string quit = "{\"cmd\":\"quit\"}\n";
        (void)!::write(in_fd_, quit.data(), quit.size());
        ::close(in_fd_);
    }
    if (pid_ > 0) {
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

std::string TestServer::command(const std::string& json_line) {
    const std::string id = "c" + std::to_string(next_id_++);
    std::string line = json_line;
    // Add the id as the first member.
    line.insert(1, "\"id\":\"" + id + "\",");
    line += "\n";
    if (::write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return wait_line([&](const std::string& l) {
        return l.find("\"reply\"") != std::string::npos && l.find("\"id\":\"" + id + "\"") != std::string::npos;
    });
}

std::vector<std::string> TestServer::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string TestServer::wait_line(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
        for (const auto& l : lines_) {
            if (pred(l)) {
                found = l;
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace peer_support
