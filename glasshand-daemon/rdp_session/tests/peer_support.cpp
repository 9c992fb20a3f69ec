/*
 * Starts and controls the real RDP peers and helper processes that loopback tests connect to.
 * Runtime runs an asio io_context on two threads, and a work guard keeps them alive until
 * destruction. ShadowDesktop and TestServer each fork a child with pipes on its stdin and stdout
 * and its stderr in a log file under the work directory. ShadowDesktop blocks until the child
 * writes one JSON ready line, while TestServer has a reader thread that stores every stdout line
 * under a mutex and wakes waiters through a condition variable, which command and wait_line rely
 * on. SilentPeer listens on a kernel-chosen loopback port, and in negotiation mode answers each
 * connection once and keeps it open.
 */
#include "peer_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace peer_support {

// The work guard stops io_.run() from returning while no task is queued, so both threads stay
// available to Runtime::run until the destructor releases the guard.
Runtime::Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    // The guard must be released and the context stopped before joining, or both run() calls would
    // never return.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
}

// Reads until end of file and ignores the exit status; if popen fails, the result is empty.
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
        // "command -v" prints the program's path only when it is found, so empty output means it
        // is missing.
        if (run_command("command -v " + name + " 2>/dev/null").empty()) {
            missing = name;
            return false;
        }
    }
    return true;
}

// The condition is tested before the deadline, so a zero limit still tests it once. The result can
// arrive up to 100 ms after it becomes true.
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
    // mkdtemp replaces the six Xs with a unique suffix and creates the directory with mode 0700.
    path = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(path, ec);
}

namespace {

// A file that is missing or cannot be read gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Reads one line from `fd` within `limit`; false on end of file or time-out.
bool read_line(int fd, std::string& line, std::chrono::milliseconds limit) {
    // All reads share one deadline, since the time left is recomputed on each pass. Reading a byte
    // at a time takes nothing past the newline, and the newline is not stored.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    line.clear();
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes means the writer closed its end.
        if (n <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// Waits for a child to end within `limit`; true once it has been collected.
bool reap(int pid, std::chrono::milliseconds limit) {
    return wait_until(
        [pid] {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            // ECHILD also counts as collected, because then there is no child left to wait for.
            return r == pid || (r < 0 && errno == ECHILD);
        },
        limit);
}

// Sends SIGKILL to `pid` only while it still runs the named program (the pid
// may have been reused since).
void kill_if(int pid, const std::string& comm) {
    if (pid <= 0) return;
    // /proc/PID/comm holds the name cut to 15 characters plus a newline, so the match is by
    // prefix. For example, "freerdp-shadow-cli" reads back as "freerdp-shadow-", and
    // comm.rfind(name, 0) == 0 accepts it.
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // An empty name means the process is gone or unreadable, so nothing is killed.
    if (!name.empty() && comm.rfind(name, 0) == 0) ::kill(pid, SIGKILL);
}

}  // namespace

std::string ShadowDesktop::script_path() {
#ifdef GLASSHAND_SHADOW_DESKTOP_SCRIPT
    return GLASSHAND_SHADOW_DESKTOP_SCRIPT;
#else
    return {};
#endif
}

// `dir` must already exist. The constructor blocks until the script reports ready, for up to three
// minutes.
ShadowDesktop::ShadowDesktop(const std::filesystem::path& dir) : work(dir) {
    const std::string script = script_path();
    if (script.empty()) throw std::runtime_error("no shadow desktop script in this build");
    const auto password_file = work / "password";
    {
        std::ofstream f(password_file, std::ios::trunc);
        // The password is written without a trailing newline. Access is narrowed to the owner only
        // after the file has been written.
        f << password;
    }
    std::filesystem::permissions(password_file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // execv does not search PATH, so the script is run through bash's absolute path.
    std::vector<std::string> args = {"/bin/bash",       script,
                                     "--security",      "nla",
                                     "--user",          user,
                                     "--password-file", password_file.string(),
                                     "--typed-file",    (work / "typed.txt").string(),
                                     "--log-dir",       work.string()};
    const std::string err_path = (work / "shadow-desktop.err").string();
    int in_pipe[2], out_pipe[2];
    // Every pipe end is close-on-exec. dup2 clears that flag on the child's copies, so after exec
    // the script keeps only fds 0, 1 and 2.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe");
    }
    // The argv array is built before fork, so the child only calls dup2, open and exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    script_pid_ = ::fork();
    if (script_pid_ == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    // stop() closes the pipe ends; a negative pid skips reaping.
    if (script_pid_ < 0) {
        stop();
        throw std::runtime_error("fork");
    }

    // Xvfb, the windows and the shadow server: generous on a loaded machine.
    std::string line;
    // read_line also returns false at end of file, so a script that dies early fails here at once
    // rather than after three minutes.
    const bool got = read_line(out_fd_, line, std::chrono::minutes(3));
    std::string problem;
    if (!got) {
        problem = "no ready line";
    } else {
        try {
            // at() throws on a missing key and get<>() on a wrong type; the catch below turns
            // either into a message that quotes the line. text_window and text are optional.
            const auto ready = nlohmann::json::parse(line);
            if (ready.at("event") != "ready") throw std::runtime_error("not a ready line");
            display = ready.at("display").get<std::string>();
            port = ready.at("port").get<std::uint16_t>();
            if (ready.contains("text_window")) {
                const auto& w = ready.at("text_window");
                text_window = {w.at("x").get<int>(), w.at("y").get<int>(), w.at("w").get<int>(), w.at("h").get<int>()};
                text = ready.value("text", "");
            }
            shadow_pid = ready.at("shadow_pid").get<int>();
            xvfb_pid = ready.at("xvfb_pid").get<int>();
        } catch (const std::exception& e) {
            problem = std::string("unexpected line: ") + e.what() + ": " + line;
        }
    }
    if (!problem.empty()) {
        stop();
        // The message ends with the script's stderr log.
        throw std::runtime_error("shadow desktop did not start (" + problem + "): " + read_file(err_path));
    }
}

ShadowDesktop::~ShadowDesktop() { stop(); }

// Each pid and fd is reset to -1 once handled, so repeated calls, including the one from the
// destructor, do nothing more.
void ShadowDesktop::stop() {
    // The script stops everything it started at the end of its input.
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
    if (script_pid_ > 0) {
        // The script gets 2 minutes after end of input, then 1 minute after SIGTERM, then 30
        // seconds after SIGKILL, which is 3.5 minutes at worst.
        bool gone = reap(script_pid_, std::chrono::minutes(2));
        if (!gone) {
            ::kill(script_pid_, SIGTERM);
            gone = reap(script_pid_, std::chrono::minutes(1));
        }
        if (!gone) {
            ::kill(script_pid_, SIGKILL);
            reap(script_pid_, std::chrono::seconds(30));
            // The script could not clean up: end its servers (X clients follow Xvfb).
            kill_if(shadow_pid, "freerdp-shadow-cli");
            kill_if(xvfb_pid, "Xvfb");
        }
        script_pid_ = -1;
    }
    // The read end is closed last, so a script still writing while it shuts down does not get
    // SIGPIPE.
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
}

void ShadowDesktop::kill_server() {
    // shadow_pid belongs to the script's process tree rather than this process, so it is signalled
    // but not reaped here.
    if (shadow_pid > 0) ::kill(shadow_pid, SIGKILL);
}

std::string ShadowDesktop::x_command(const std::string& command) const {
    // The command goes to the shell unquoted, with DISPLAY set only for it.
    return run_command("DISPLAY=" + display + " " + command);
}

std::string ShadowDesktop::shadow_log() const { return read_file(work / "shadow.log"); }

std::string ShadowDesktop::typed() const { return read_file(work / "typed.txt"); }

}  // namespace peer_support

#include <fcntl.h>

namespace peer_support {

// Creates a self-signed certificate valid for two days and a SAM file holding `user` and
// `password`, then starts `binary` with those files followed by `extra`.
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
    // Bytes are split on '\n', and a partial line waits in buf for its newline. The thread ends
    // when the child closes stdout or read fails.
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
    // On time-out wait_line returns an empty string, which has no "port" key, so the constructor
    // throws. For example, with "\"port\":3389}", substr(pos + 7) is "3389}" and stoi stops at the
    // brace.
    const std::string listening =
        wait_line([](const std::string& l) { return l.find("\"listening\"") != std::string::npos; });
    const auto pos = listening.find("\"port\":");
    if (pos == std::string::npos) throw std::runtime_error("test server did not start");
    port = static_cast<std::uint16_t>(std::stoi(listening.substr(pos + 7)));
}

// The destructor writes a quit command, polls 100 times at 50 ms (about 5 s), and only then uses
// SIGKILL with a blocking wait.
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
        // Once the poll loop has reaped the child, this waitpid returns -1 rather than 0, so no
        // kill is sent.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // The join comes after the child has exited, because the reader's read blocks until stdout
    // reaches end of file.
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

std::string TestServer::command(const std::string& json_line) {
    // Ids run c1, c2, and so on, one per command.
    const std::string id = "c" + std::to_string(next_id_++);
    std::string line = json_line;
    // Add the id as the first member.
    line.insert(1, "\"id\":\"" + id + "\",");
    line += "\n";
    if (::write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    // The id is matched with its closing quote, so waiting for c1 never matches c10. Stored lines
    // are kept, so a reply that arrived before the wait is still found.
    return wait_line([&](const std::string& l) {
        return l.find("\"reply\"") != std::string::npos && l.find("\"id\":\"" + id + "\"") != std::string::npos;
    });
}

std::vector<std::string> TestServer::lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can iterate without holding the lock.
    return lines_;
}

std::string TestServer::wait_line(const std::function<bool(const std::string&)>& pred,
                                  std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::string found;
    // The predicate runs once before any waiting, so a line already collected returns at once. The
    // scan starts at the oldest line, and the first match wins.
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

namespace peer_support {

SilentPeer::SilentPeer(After after) {
    // The address is loopback with port 0, so the kernel picks a free port, which getsockname
    // reads back.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("could not listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    // In tcp_connect mode nothing calls accept, and the kernel's backlog of 4 completes the
    // handshakes on its own.
    if (after == After::negotiation) answering_ = std::thread([this] { answer_negotiations(); });
}

void SilentPeer::answer_negotiations() {
    // TPKT, X.224 Connection Confirm, RDP Negotiation Response selecting PROTOCOL_HYBRID.
    static const unsigned char confirm[] = {3, 0, 0, 19, 14, 0xd0, 0, 0, 0x12, 0x34, 0, 2, 0, 8, 0, 2, 0, 0, 0};
    for (;;) {
        // Each connection is sent the fixed reply only if it sends some bytes within 10 seconds,
        // whatever those bytes hold.
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // The destructor's shutdown makes accept fail, which ends the thread.
            return;  // the listener was shut down
        }
        // held_ is written only by this thread and read by the destructor only after the join, so
        // no lock is needed.
        held_.push_back(c);
        char request[512];
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1 && ::recv(c, request, sizeof request, 0) > 0)
            (void)::send(c, confirm, sizeof confirm, MSG_NOSIGNAL);
    }
}

// The shutdown must come before the join, because the thread is blocked in accept. Held
// connections are closed only after that, and the listener last.
SilentPeer::~SilentPeer() {
    if (answering_.joinable()) {
        ::shutdown(fd, SHUT_RDWR);
        answering_.join();
    }
    for (int c : held_) ::close(c);
    if (fd >= 0) ::close(fd);
}

}  // namespace peer_support
