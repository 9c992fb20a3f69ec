// The daemon end to end, as its own process, over its socket: the line protocol, session files,
// shutdown, SIGINT, many concurrent clients, and the safe handling of its directory.
#include "glasshand_daemon/daemon.hpp"
#include "glasshand_daemon/paths.hpp"

#include "process_memory.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef GLASSHAND_DAEMON_RUNNER
#error "GLASSHAND_DAEMON_RUNNER must name the daemon runner executable"
#endif

extern char** environ;

namespace fs = std::filesystem;
using glasshand_daemon::testing::Client;
using glasshand_daemon::testing::wait_until;
using namespace std::chrono_literals;

namespace {

std::string unique_name(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "gh-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The daemon of one session, running in its own process.
class Daemon {
public:
    // `launcher`: a command line the runner is started through (e.g. to change its privileges).
    explicit Daemon(std::string name, std::vector<std::string> launcher = {}) : name_(std::move(name)) {
        log_ = fs::temp_directory_path() / (unique_name("log") + ".log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> env_storage;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "SPDLOG_LEVEL=", 13) != 0) env_storage.emplace_back(*e);
        env_storage.emplace_back("SPDLOG_LEVEL=info");
        std::vector<char*> envp;
        for (auto& s : env_storage) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = std::move(launcher);
        args.insert(args.end(), {GLASSHAND_DAEMON_RUNNER, name_});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        glasshand_daemon::cleanup_session(name_);
        std::error_code ec;
        fs::remove(log_, ec);
    }

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    std::string socket_path() const { return glasshand_daemon::get_socket_path(name_).string(); }
    fs::path dir() const { return glasshand_daemon::get_session_dir(name_); }

    // Waits until the daemon accepts connections.
    bool ready() {
        return wait_until([&] { return !running() || Client(socket_path()).ok(); }) && running();
    }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
            return false;
        }
        return true;
    }
    // Waits for the process to end; its exit status, or -1.
    int wait_exit(std::chrono::milliseconds limit = 30s) {
        if (!wait_until([&] { return !running(); }, limit)) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string name_;
    fs::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Sets the soft limits of this process (inherited by what it spawns) and puts them back.
class ScopedLimit {
public:
    ScopedLimit(int resource, rlim_t soft, rlim_t hard) : resource_(resource) {
        ::getrlimit(resource_, &saved_);
        const rlimit wanted{soft, hard};
        set_ = ::setrlimit(resource_, &wanted) == 0;
    }
    ~ScopedLimit() { ::setrlimit(resource_, &saved_); }
    bool set() const { return set_; }

private:
    int resource_;
    rlimit saved_{};
    bool set_ = false;
};

// The soft and hard value of one line of /proc/PID/limits ("Max open files", ...).
std::optional<std::pair<std::string, std::string>> process_limit(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) != 0) continue;
        std::istringstream values(line.substr(name.size()));
        std::pair<std::string, std::string> out;
        values >> out.first >> out.second;
        return out;
    }
    return std::nullopt;
}

// Runs a program to its end; its exit status, or -1.
int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the rest of a command line as root without the right to trace other processes.
const std::vector<std::string> kWithoutPtrace = {"setpriv", "--bounding-set=-sys_ptrace"};

// Whether a process of the same user and privileges, minus the right to trace, may look into
// process `pid` (what a debugger needs, and what a dump would show): it may exactly when `pid` is
// dumpable. `pid` must itself run without that right (started through kWithoutPtrace).
bool inspectable(pid_t pid) {
    std::vector<std::string> probe = kWithoutPtrace;
    probe.insert(probe.end(), {"readlink", "/proc/" + std::to_string(pid) + "/exe"});
    return run_program(probe) == 0;
}

std::string random_text(std::size_t length) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += kChars[rd() % (sizeof kChars - 1)];
    return out;
}

const std::string kPong = R"({"success":true,"data":{"type":"pong"}})";

}  // namespace

TEST(Server, SessionFilesWhileRunningAndShutdownRemovesThem) {
    Daemon d(unique_name("files"));
    ASSERT_TRUE(d.ready()) << d.log();
    struct stat st {};
    ASSERT_EQ(::lstat(d.dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::ifstream pid_file(glasshand_daemon::get_pid_path(d.name()));
    std::string content((std::istreambuf_iterator<char>(pid_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::to_string(d.pid()) + "\n");

    Client c(d.socket_path());
    auto info = c.request(R"({"type":"session_info"})");
    ASSERT_TRUE(info);
    EXPECT_TRUE(contains(*info, "\"state\":\"disconnected\"")) << *info;
    EXPECT_TRUE(contains(*info, "\"pid\":" + std::to_string(d.pid()))) << *info;
    EXPECT_TRUE(contains(*info, "\"uptime_secs\":")) << *info;

    EXPECT_EQ(c.request(R"({"type":"shutdown"})"),
              std::optional<std::string>(R"({"success":true,"data":{"type":"ok"}})"));
    EXPECT_EQ(c.read_line(), std::nullopt);  // the connection is closed after the shutdown reply
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    EXPECT_FALSE(fs::exists(d.dir()));
    EXPECT_TRUE(contains(d.log(), "Daemon shutdown complete"));
}

TEST(Server, SigintEndsTheDaemonAndRemovesItsDirectory) {
    Daemon d(unique_name("sigint"));
    ASSERT_TRUE(d.ready()) << d.log();
    Client idle(d.socket_path());  // an idle client does not keep the daemon alive
    ASSERT_TRUE(idle.ok());
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    EXPECT_FALSE(fs::exists(d.dir()));
    EXPECT_TRUE(contains(d.log(), "Received Ctrl+C, cleaning up..."));
}

TEST(Server, LineProtocol) {
    struct Case {
        const char* name;
        std::string bytes;
        bool close_write;                 // end the stream after the bytes
        std::vector<std::string> expect;  // substrings, one per reply line, in order
    };
    const Case cases[] = {
        {"bad line then a good one",
         "{\"type\":\n{\"type\":\"ping\"}\n",
         false,
         {"\"code\":\"invalid_request\",\"message\":\"Invalid request: ", kPong}},
        {"two requests in one write",
         "{\"type\":\"ping\"}\n{\"type\":\"session_info\"}\n",
         false,
         {kPong, "\"type\":\"session_info\""}},
        {"CRLF", "{\"type\":\"ping\"}\r\n", false, {kPong}},
        {"empty and blank lines",
         "\n   \t\n{\"type\":\"ping\"}\n",
         false,
         {"invalid_request", "invalid_request", kPong}},
        {"trailing characters", "{\"type\":\"ping\"}x\n", false, {"invalid_request"}},
        {"last line without line feed", "{\"type\":\"ping\"}\n{\"type\":\"ping\"}", true, {kPong, kPong}},
        {"no session",
         "{\"type\":\"mouse\",\"action\":\"click\",\"x\":1,\"y\":2}\n",
         false,
         {R"({"success":false,"error":{"code":"not_connected","message":"Not connected to an RDP server"}})"}},
        {"connect to a closed port fails",
         R"({"type":"connect","host":"127.0.0.1","port":9,"username":"u","password":"p","width":800,"height":600})"
         "\n",
         false,
         {"\"code\":\"connection_failed\""}},
    };
    Daemon d(unique_name("lines"));
    ASSERT_TRUE(d.ready()) << d.log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(d.socket_path());
        ASSERT_TRUE(client.send(c.bytes));
        if (c.close_write) client.close_write();
        for (const auto& part : c.expect) {
            auto line = client.read_line();
            ASSERT_TRUE(line);
            EXPECT_TRUE(contains(*line, part)) << *line;
        }
        if (c.close_write) {
            EXPECT_EQ(client.read_line(), std::nullopt);
        }
    }
    // The parse error names where it stopped.
    Client client(d.socket_path());
    auto bad = client.request("{\"type\":\"ping\",}");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(contains(*bad, "line 1 column")) << *bad;
    EXPECT_EQ(client.request(R"({"type":"ping"})"), kPong);
    // The accept wait that loses a round to another wait is given up quietly, not logged as a failure.
    EXPECT_FALSE(contains(d.log(), "Failed to accept connection")) << d.log();
}

TEST(Server, OverLongLineIsRefusedAndTheConnectionStaysUsable) {
    Daemon d(unique_name("long"));
    ASSERT_TRUE(d.ready()) << d.log();
    Client c(d.socket_path());
    std::string huge =
        "{\"type\":\"keyboard\",\"action\":\"type\",\"text\":\"" + std::string(17 * 1024 * 1024, 'a') + "\"}\n";
    std::thread writer([&] { c.send(huge + "{\"type\":\"ping\"}\n"); });
    auto first = c.read_line();
    auto second = c.read_line();
    writer.join();
    ASSERT_TRUE(first);
    EXPECT_TRUE(contains(*first, "\"code\":\"invalid_request\"")) << first->substr(0, 200);
    EXPECT_TRUE(contains(*first, "longer than")) << *first;
    EXPECT_EQ(second, kPong);
}

TEST(Server, InvalidUtf8EndsOnlyThatConnection) {
    Daemon d(unique_name("utf8"));
    ASSERT_TRUE(d.ready()) << d.log();
    {
        Client c(d.socket_path());
        ASSERT_TRUE(c.send("{\"type\":\"ping\",\"x\":\"\xff\"}\n"));
        EXPECT_EQ(c.read_line(), std::nullopt);
    }
    Client again(d.socket_path());
    EXPECT_EQ(again.request(R"({"type":"ping"})"), kPong);
    // The first connection's task logs its end after closing the socket, so the line may follow.
    EXPECT_TRUE(wait_until([&] { return contains(d.log(), "Client handler error: "); })) << d.log();
}

TEST(Server, FiftyClientsTwoHundredPingsEachAnsweredInOrder) {
    Daemon d(unique_name("many"));
    ASSERT_TRUE(d.ready()) << d.log();
    constexpr int kClients = 50, kPings = 200;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&] {
            Client c(d.socket_path());
            if (!c.ok()) return;
            // Each ping is followed by a session_info request, so that the order of the answers can
            // be checked; everything goes out in one burst before any answer is read.
            std::string burst;
            for (int i = 0; i < kPings; ++i) burst += "{\"type\":\"ping\"}\n{\"type\":\"session_info\"}\n";
            if (!c.send(burst)) return;
            for (int i = 0; i < 2 * kPings; ++i) {
                auto line = c.read_line();
                if (!line) return;
                const bool right = i % 2 == 0 ? *line == kPong : contains(*line, "\"type\":\"session_info\"");
                if (!right) return;
            }
            ++good;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kClients);
    Client c(d.socket_path());
    EXPECT_EQ(c.request(R"({"type":"ping"})"), kPong);
}

TEST(Server, ClientsThatLeaveEarlyDoNotEndTheDaemon) {
    Daemon d(unique_name("early"));
    ASSERT_TRUE(d.ready()) << d.log();
    for (int i = 0; i < 20; ++i) {
        Client c(d.socket_path());
        std::string burst;
        for (int k = 0; k < 500; ++k) burst += "{\"type\":\"session_info\"}\n";
        c.send(burst);
    }  // closed without reading: the daemon's writes fail
    Client c(d.socket_path());
    EXPECT_EQ(c.request(R"({"type":"ping"})"), kPong);
    EXPECT_TRUE(d.running());
}

TEST(Server, RefusedSessionNamesCreateNothing) {
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                             std::string(glasshand_daemon::max_session_name_length() + 1, 'n')}) {
        SCOPED_TRACE(name);
        Daemon d(name);
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_TRUE(contains(d.log(), "Invalid session name")) << d.log();
    }
    EXPECT_FALSE(fs::exists(glasshand_daemon::get_base_dir() / "a"));
}

TEST(Server, SymlinkedSessionDirectoryIsRefused) {
    const std::string name = unique_name("link");
    fs::create_directories(glasshand_daemon::get_base_dir());
    const fs::path target = fs::temp_directory_path() / (name + "-target");
    fs::create_directories(target);
    fs::create_directory_symlink(target, glasshand_daemon::get_session_dir(name));
    {
        Daemon d(name);
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_TRUE(contains(d.log(), "symbolic links are refused")) << d.log();
    }
    EXPECT_TRUE(fs::is_empty(target));  // nothing was written through the link
    std::error_code ec;
    fs::remove(glasshand_daemon::get_session_dir(name), ec);
    fs::remove_all(target, ec);
}

TEST(Server, StaleFilesOfAKilledDaemonAreReplaced) {
    const std::string name = unique_name("stale");
    Daemon first(name);
    ASSERT_TRUE(first.ready()) << first.log();
    ::kill(first.pid(), SIGKILL);
    first.wait_exit();
    ASSERT_TRUE(fs::exists(glasshand_daemon::get_socket_path(name)));  // left behind
    Daemon second(name);
    ASSERT_TRUE(second.ready()) << second.log();
    Client c(second.socket_path());
    EXPECT_EQ(c.request(R"({"type":"ping"})"), kPong);
}

TEST(Server, ReplacedDaemonLeavesItsSuccessorsFilesAlone) {
    const std::string name = unique_name("succ");
    Daemon old_daemon(name);
    ASSERT_TRUE(old_daemon.ready()) << old_daemon.log();
    // A client found the old daemon unresponsive: it removed the directory and started another.
    glasshand_daemon::cleanup_session(name);
    Daemon successor(name);
    ASSERT_TRUE(successor.ready()) << successor.log();
    ::kill(old_daemon.pid(), SIGINT);
    EXPECT_EQ(old_daemon.wait_exit(), 0) << old_daemon.log();
    ASSERT_TRUE(fs::exists(glasshand_daemon::get_socket_path(name)));
    Client c(successor.socket_path());
    EXPECT_EQ(c.request(R"({"type":"ping"})"), kPong);

    // A second daemon started by hand for the live session is refused: it neither takes the socket
    // over nor touches the running one's files.
    Daemon third(name);
    EXPECT_EQ(third.wait_exit(), 1) << third.log();
    EXPECT_TRUE(contains(third.log(), "Another daemon is already running for session '" + name + "'")) << third.log();
    Client c2(successor.socket_path());
    EXPECT_EQ(c2.request(R"({"type":"ping"})"), kPong);
    std::ifstream in(glasshand_daemon::get_pid_path(name));
    std::string pid_text;
    std::getline(in, pid_text);
    EXPECT_EQ(pid_text, std::to_string(successor.pid()));
    EXPECT_EQ(c2.request(R"({"type":"shutdown"})"),
              std::optional<std::string>(R"({"success":true,"data":{"type":"ok"}})"));
    EXPECT_EQ(successor.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(glasshand_daemon::get_session_dir(name)));
}

TEST(Server, ConnectionsFromOtherUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Daemon d(unique_name("uid"));
    ASSERT_TRUE(d.ready()) << d.log();
    const pid_t child = ::fork();
    if (child == 0) {
        // Another effective user (what the peer credentials report) whose file-system identity is
        // still root, so that the socket can be reached at all and only the daemon's check stands.
        if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0) _exit(3);
        ::setfsuid(0);
        Client c(d.socket_path());
        if (!c.ok()) _exit(4);
        auto reply = c.request(R"({"type":"ping"})");
        _exit(reply ? 1 : 0);  // 0: closed without an answer
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(contains(d.log(), "Refused connection from uid 65534")) << d.log();
    Client mine(d.socket_path());
    EXPECT_EQ(mine.request(R"({"type":"ping"})"), kPong);
}

TEST(Server, TheDaemonIsNotDumpableWritesNoCoreAndMayUseAllItsDescriptors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes without the right to trace";
    // The probe must be able to look into an ordinary process started the same way.
    std::vector<std::string> sleeper = kWithoutPtrace;
    sleeper.insert(sleeper.end(), {"sleep", "30"});
    std::vector<char*> argv;
    for (auto& a : sleeper) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t ordinary = -1;
    ASSERT_EQ(::posix_spawnp(&ordinary, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const bool probe_works = wait_until([&] { return inspectable(ordinary); }, 5s);
    ::kill(ordinary, SIGKILL);
    ::waitpid(ordinary, nullptr, 0);
    if (!probe_works) GTEST_SKIP() << "setpriv cannot start a process without the right to trace here";

    // Started with a low soft descriptor limit and core dumps on.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GT(files.rlim_max, 256u);
    std::optional<Daemon> d;
    {
        ScopedLimit low_files(RLIMIT_NOFILE, 256, files.rlim_max);
        ScopedLimit cores(RLIMIT_CORE, 1 << 20, RLIM_INFINITY);
        ASSERT_TRUE(low_files.set() && cores.set());
        d.emplace(unique_name("limits"), kWithoutPtrace);
    }
    ASSERT_TRUE(d->ready()) << d->log();
    EXPECT_FALSE(inspectable(d->pid()));
    const auto open_files = process_limit(d->pid(), "Max open files");
    ASSERT_TRUE(open_files);
    EXPECT_EQ(open_files->first, open_files->second);
    EXPECT_NE(open_files->first, "256");
    EXPECT_EQ(process_limit(d->pid(), "Max core file size"),
              std::make_optional(std::make_pair(std::string("0"), std::string("0"))));
}

TEST(Server, NoCopyOfAConnectPasswordIsLeftInTheDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read the daemon's memory";
    // Started without LD_BIND_NOW, the daemon binds every symbol at start all the same: the dynamic
    // linker's lazy binding saves the vector registers, which may hold bytes just copied, on the
    // stack of the thread whose first call of a function it resolves.
    ::unsetenv("LD_BIND_NOW");
    Daemon d(unique_name("secret"));
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(process_memory::environment_holds(d.pid(), "LD_BIND_NOW=1"));
    // A long password lives on the heap, a short one inside the string objects that hold it; a
    // freed block loses its first 16 bytes to the allocator, a moved-from short string its first.
    // Each connect is refused, once before the RDP client starts (a desktop width of 0) and once
    // by the network (nothing listens on the port). The line also reaches the daemon in two
    // reads (two writes, or one line longer than a read), with bytes that are not UTF-8 (the
    // connection ends without a reply), still unread behind such a line when the connection ends,
    // and over the length limit (skipped).
    enum class Sent { whole, two_writes, over_one_read, not_utf8, behind_not_utf8, too_long };
    const char* const kSentNames[] = {"whole",     "in two writes",           "over one read",
                                      "not UTF-8", "behind a line not UTF-8", "too long"};
    struct Case {
        std::string password;
        int width;
        Sent sent;
        std::vector<std::string> needles;  // each also looked for in UTF-16LE
    };
    std::vector<Case> cases;
    for (int width : {0, 800}) {
        const std::string long_password = random_text(48);
        const std::string short_password = random_text(12);
        cases.push_back({long_password, width, Sent::whole, {long_password.substr(16, 16), long_password.substr(32)}});
        cases.push_back({short_password, width, Sent::whole, {short_password.substr(1)}});
    }
    for (Sent sent : {Sent::two_writes, Sent::over_one_read, Sent::not_utf8, Sent::behind_not_utf8, Sent::too_long}) {
        const std::string password = random_text(48);
        cases.push_back({password, 800, sent, {password.substr(16, 16), password.substr(32)}});
    }
    for (Case& k : cases)
        for (std::size_t i = 0, n = k.needles.size(); i < n; ++i)
            k.needles.push_back(process_memory::utf16le(k.needles[i]));
    auto copies_left = [&](const Case& k) {
        int left = 0;
        for (const std::string& needle : k.needles) left += process_memory::occurrences(d.pid(), needle);
        return left;
    };
    for (const Case& k : cases) {
        const std::string name = kSentNames[static_cast<int>(k.sent)];
        // Padding is white space, which the JSON reader copies nowhere: a block the line leaves
        // behind is not reused for a padded field's text. Before the password when the first of
        // two writes ends with it, after it when the password must come in the first read.
        const std::string pad(k.sent == Sent::two_writes ? 4096 : k.sent == Sent::over_one_read ? 3 * 8192 : 0, ' ');
        std::string head = (k.sent == Sent::behind_not_utf8 ? "\xff\n" : "") +
                           std::string(R"({"type":"connect","host":"127.0.0.1","port":9,"username":"u",)") +
                           (k.sent == Sent::two_writes ? pad : "") + R"("password":")" + k.password + "\"";
        std::string domain = k.sent == Sent::not_utf8 ? "d\xff" : "d";
        if (k.sent == Sent::too_long) domain.assign(glasshand_daemon::kMaxRequestLine, 'd');
        const std::string tail = (k.sent == Sent::over_one_read ? pad : "") + R"(,"domain":")" + domain +
                                 R"(","width":)" + std::to_string(k.width) + R"(,"height":600})";
        Client c(d.socket_path());
        if (k.sent == Sent::two_writes) {
            ASSERT_TRUE(c.send(head));
            ASSERT_TRUE(c.wait_read_by_peer());
            head.clear();
        }
        const auto reply = c.request(head + tail);
        if (k.sent == Sent::not_utf8 || k.sent == Sent::behind_not_utf8) {
            EXPECT_FALSE(reply) << *reply;
        } else {
            ASSERT_TRUE(reply) << name;
            EXPECT_TRUE(contains(*reply, k.sent == Sent::too_long ? "invalid_request" : "\"success\":false")) << *reply;
        }
        // Each case is looked at before the next one can reuse what it left. The connect's own
        // threads end (and wipe what they held) after it has answered, so a busy machine may
        // need a moment; a copy that is never wiped stays until the deadline.
        if (wait_until([&] { return copies_left(k) == 0; }, 10s)) continue;
        for (const std::string& needle : k.needles)
            EXPECT_EQ(process_memory::occurrences(d.pid(), needle), 0)
                << needle << " of " << k.password << ", sent " << name << ", width " << k.width;
    }
    for (const std::string& needle : cases.front().needles)
        EXPECT_GT(process_memory::occurrences(::getpid(), needle), 0);  // the scan finds what is there
    EXPECT_TRUE(contains(d.log(), "Connecting to 127.0.0.1:9")) << d.log();
    EXPECT_EQ(Client(d.socket_path()).request(R"({"type":"ping"})"), kPong);
}
