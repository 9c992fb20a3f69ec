// Runs the built `glasshand` executable as a user would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "own_daemon.hpp"
#include "process_memory.hpp"
#include "glasshand_util/viewer_access.hpp"
#include "glasshand_util/version.hpp"
#include "run_exe.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using namespace glasshand::testing;

TEST(EndToEnd, ParseExitsAndStreams) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int code;
        std::string out;  // exact, when `exact_out`
        bool exact_out;
        bool err_empty;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {{"--version"}, {}, 0, std::string("glasshand ") + glasshand_util::kVersion + "\n", true, true},
        {{}, {}, 2, "", true, false},
        {{"--timeout", "0x10", "wait", "1"}, {}, 2, "", true, false},
        {{"--json", "--json", "wait", "1"}, {}, 2, "", true, false},
        {{"wait", "1"}, {{"GLASSHAND_STREAM_PORT", "abc"}}, 2, "", true, false},
        {{"wait", "0"}, {}, 0, "", true, true},
        {{"--json", "wait", "1"}, {{"GLASSHAND_SESSION", ""}}, 0, "", true, true},
        {{"help", "connect"}, {}, 0, "", false, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = run(c.args, {c.env});
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.exact_out) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err.empty(), c.err_empty) << r.err;
    }
}

TEST(EndToEnd, ConnectHelpNeverShowsThePassword) {
    auto r = run({"connect", "--help"}, {{{"GLASSHAND_PASSWORD", "s3cret"}, {"GLASSHAND_HOST", "rdp.example"}}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    // Values of variables that are not secrets are shown.
    EXPECT_NE(r.out.find("[env: GLASSHAND_HOST=rdp.example]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GLASSHAND_PASSWORD"), std::string::npos);
    EXPECT_NE(r.out.find("Usage: glasshand connect"), std::string::npos);
}

TEST(EndToEnd, NoDaemonRunning) {
    const std::string s = unique_session("e2e-none");
    auto text = run({"--session", s, "screenshot"});
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "Error [daemon_not_running]: No daemon running for this session\n");
    auto json = run({"--json", "--session", s, "screenshot"});
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.out,
              "{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"No daemon running for this "
              "session\"}}\n");
    EXPECT_EQ(json.err, "");
    for (const char* cmd : {"disconnect", "drive"}) {
        std::vector<std::string> args{"--session", s, cmd};
        if (std::string(cmd) == "drive") args.push_back("list");
        EXPECT_EQ(run(args).code, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(session_dir(s)));
}

TEST(EndToEnd, UnsafeSessionNamesAreRefusedBeforeTouchingFiles) {
    for (const std::string& name : std::vector<std::string>{"../x", "..", ".", "", "a/b", std::string(200, 'n'),
                                                            "two\nlines", "esc\x1b[31mred", "del\x7f", "c1\xc2\x9b"}) {
        SCOPED_TRACE(name);
        for (auto args :
             {std::vector<std::string>{"--session", name, "session", "info"},
              std::vector<std::string>{"--session", name, "session", "daemon"},
              std::vector<std::string>{"--session", name, "connect", "--host", "h", "-u", "u", "-p", "x"}}) {
            auto r = run(args);
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("Error [invalid_session]: Invalid session name"), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/x"));
    // `wait` takes any session name.
    EXPECT_EQ(run({"--session", "../x", "wait", "1"}).code, 0);
    auto env_name = run({"wait", "1"}, {{{"GLASSHAND_SESSION", ""}}});
    EXPECT_EQ(env_name.code, 0);
}

// A session directory another user owns is reported at once, not after a 60 s wait for a daemon
// that cannot start there.
TEST(EndToEnd, SessionDirectoryOfAnotherUserIsReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory owned by another user";
    const std::string s = unique_session("e2e-foreign");
    std::filesystem::create_directories(session_dir(s));
    ASSERT_EQ(::chown(session_dir(s).c_str(), 54321, 54321), 0);
    ::chmod(session_dir(s).c_str(), 0700);
    auto r = run({"--session", s, "--timeout", "5000", "connect", "--host", "127.0.0.1", "--port", "1", "-u", "u",
                  "--password-stdin"},
                 {{}, "pw\n"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error [unsafe_session_dir]: The session directory " + session_dir(s) +
                         " is owned by another user (uid 54321); choose another session name or remove it\n");
    EXPECT_LT(r.elapsed, std::chrono::milliseconds(20000));
    std::filesystem::remove_all(session_dir(s));
}

// A daemon that died but was never reaped (a zombie) does not count as running.
TEST(EndToEnd, ZombieDaemonIsNotAlive) {
    const std::string s = unique_session("e2e-zombie");
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Not reaped yet: wait until it has exited (its /proc state turns Z).
    ASSERT_TRUE(wait_until([&] {
        std::ifstream st("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(st, line);
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }));
    std::filesystem::create_directories(session_dir(s));
    ::chmod(session_dir(s).c_str(), 0700);
    std::ofstream(session_dir(s) + "/pid") << child << "\n";
    auto r = run({"--session", s, "session", "info"});
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error [daemon_not_running]: No daemon running for this session\n");
    EXPECT_FALSE(std::filesystem::exists(session_dir(s)));
    std::filesystem::remove_all(session_dir(s));
}

TEST(EndToEnd, WaitSleepsForTheGivenTime) {
    auto r = run({"wait", "200"});
    EXPECT_EQ(r.code, 0);
    EXPECT_GE(r.elapsed.count(), 200);
    EXPECT_EQ(r.out, "");
}

// The stand-in daemon (tests/fake_daemon.cpp) serving session `session`, as a child of the test.
class FakeDaemon {
public:
    explicit FakeDaemon(const std::string& session) : session_(session) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd : {0, 1, 2}) ::dup2(null, fd);
            ::execl(FAKE_DAEMON_PATH, FAKE_DAEMON_PATH, "--session", session.c_str(), "session", "daemon", nullptr);
            ::_exit(127);
        }
    }
    ~FakeDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        remove_session(session_);
    }
    bool ready() const {
        return wait_until([&] { return std::filesystem::exists(session_dir(session_) + "/socket"); });
    }

private:
    std::string session_;
    pid_t pid_ = -1;
};

// An answer that cannot be written (standard output on a full device) ends with status 1 and one
// line on standard error, in both output modes, never as a silent success.
TEST(EndToEnd, UnwritableOutputIsAFailure) {
    char tmpl[] = "/tmp/gh-cli-full-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path work = tmpl;
    const std::string s = unique_session("e2e-full");
    FakeDaemon daemon(s);
    ASSERT_TRUE(daemon.ready());
    struct Case {
        std::vector<std::string> args;
        bool json;
        int code;  // with a working standard output
    };
    std::vector<Case> cases;
    for (bool json : {false, true}) {
        cases.push_back({{"session", "info"}, json, 0});
        cases.push_back({{"clipboard", "get"}, json, 0});
        cases.push_back({{"locate", "--all"}, json, 0});
        cases.push_back({{"session", "list"}, json, 0});
        cases.push_back({{"screenshot", "-o", (work / "shot.png").string()}, json, 0});
    }
    // A failed answer goes to standard output in JSON mode.
    cases.push_back({{"drive", "list"}, true, 1});
    for (const auto& c : cases) {
        std::vector<std::string> args{"--session", s};
        if (c.json) args.insert(args.begin(), "--json");
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto shown = run(args);
        EXPECT_EQ(shown.code, c.code) << shown.err;
        EXPECT_NE(shown.out, "");
        EXPECT_EQ(shown.err, "");
        RunOptions full;
        full.stdout_path = "/dev/full";
        auto lost = run(args, full);
        EXPECT_EQ(lost.code, 1);
        EXPECT_EQ(lost.err, "Cannot write output: No space left on device\n");
    }
    std::filesystem::remove_all(work);
}

// Output that cannot be written is a failure that names its cause, for help and version texts as
// for answers: standard output closed (">&-", whose number no descriptor of the client may take), on
// a full device, or a pipe whose reader has gone (which must not kill the client either).
TEST(EndToEnd, LostOutputIsAFailureWhateverTheCommand) {
    const std::string s = unique_session("e2e-lost");
    FakeDaemon daemon(s);
    ASSERT_TRUE(daemon.ready());
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"--version"},
        {"help", "connect"},
        {"session", "list"},
        {"--session", s, "session", "info"},
        {"--json", "--session", s, "clipboard", "get"},
    };
    RunOptions closed, full, broken;
    closed.stdout_closed = true;
    full.stdout_path = "/dev/full";
    broken.close_stdout = true;
    const std::vector<std::pair<RunOptions, std::string>> outputs = {
        {closed, "Bad file descriptor"}, {full, "No space left on device"}, {broken, "Broken pipe"}};
    for (const auto& args : commands) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        for (const auto& [options, cause] : outputs) {
            SCOPED_TRACE(joined + "| " + cause);
            auto r = run(args, options);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, "Cannot write output: " + cause + "\n");
        }
    }
}

// A session whose daemon is alive (this process stands in for it) and whose viewer runs on 9300.
struct RunningViewer {
    explicit RunningViewer(const std::string& tag) : session(unique_session(tag)) {
        std::filesystem::create_directories(session_dir(session));
        ::chmod(session_dir(session).c_str(), 0700);
        std::ofstream(session_dir(session) + "/pid") << ::getpid() << "\n";
        std::string error;
        EXPECT_TRUE(glasshand_util::write_viewer_access(session_dir(session) + "/viewer-token",
                                                        {9300, "k3x9", "Tok-_9"}, error))
            << error;
    }
    ~RunningViewer() { std::filesystem::remove_all(session_dir(session)); }
    std::string session;
};

TEST(EndToEnd, ViewPrintsUrlEvenWhenTheOpenerFails) {
    RunningViewer viewer("e2e-view");
    RunOptions opt;
    opt.env = {{"PATH", "/nonexistent-gh-path"}};
    auto text = run({"--session", viewer.session, "view"}, opt);
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.out, "Opening viewer at: http://k3x9.localhost:9300/?token=Tok-_9\n");
    EXPECT_EQ(text.err.rfind("Error [open_failed]: Failed to open browser: ", 0), 0u) << text.err;
    // --port naming the viewer's own port is the same as none.
    auto json = run({"--session", viewer.session, "--json", "view", "--port", "9300"}, opt);
    EXPECT_EQ(json.code, 1);
    auto nl = json.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(json.out.substr(0, nl + 1), "{\"url\":\"http://k3x9.localhost:9300/?token=Tok-_9\"}\n");
    EXPECT_EQ(
        json.out.substr(nl + 1).rfind(
            "{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"Failed to open browser: ", 0),
        0u)
        << json.out;
}

// Without a running viewer there is no URL to open: `view` says so and opens nothing.
TEST(EndToEnd, ViewWithoutARunningViewerSaysSo) {
    RunOptions opt;
    opt.env = {{"PATH", "/nonexistent-gh-path"}};
    const std::string none = unique_session("e2e-noview");
    RunningViewer dead("e2e-deadview");
    std::ofstream(session_dir(dead.session) + "/pid") << "999999999\n";  // its daemon is gone
    RunningViewer quiet("e2e-quietview");
    std::filesystem::remove(session_dir(quiet.session) + "/viewer-token");  // a daemon without a viewer
    for (const auto& session : {none, dead.session, quiet.session}) {
        auto r = run({"--session", session, "view"}, opt);
        EXPECT_EQ(r.code, 1) << session;
        EXPECT_EQ(r.out, "") << session;
        EXPECT_EQ(r.err,
                  "Error [viewer_not_running]: No viewer running for this session; start one with `glasshand "
                  "--stream-port PORT connect ...`\n")
            << session;
    }
    auto refused = run({"--session", "../x", "view"}, opt);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("Error [invalid_session]"), std::string::npos) << refused.err;
}

// A stand-in for the desktop's URL opener that writes its arguments, one a line, to `args` and its
// process id to `pid`, then runs the shell commands `then`.
struct RecordingOpener {
    explicit RecordingOpener(const std::string& then = "") {
        char tmpl[] = "/tmp/gh-cli-opener-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directory(dir + "/bin");
        const std::string script = dir + "/bin/xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/args'\necho $$ > '" << dir
                              << "/pid'\n"
                              << then << "\n";
        ::chmod(script.c_str(), 0755);
    }
    ~RecordingOpener() { std::filesystem::remove_all(dir); }
    RunOptions options() const { return RunOptions{.env = {{"PATH", dir + "/bin"}}}; }
    std::optional<std::string> args() const {
        std::ifstream in(dir + "/args");
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    pid_t pid() const {
        long pid = 0;
        std::ifstream(dir + "/pid") >> pid;
        return static_cast<pid_t>(pid);
    }
    std::string dir;
};

// Every local user can read a process's arguments: the opener is handed a private page of the
// session directory that leads on to the tokened URL, never the token itself.
TEST(EndToEnd, ViewHandsTheOpenerAPageNotTheToken) {
    RunningViewer viewer("e2e-viewpage");
    RecordingOpener opener;
    auto r = run({"--session", viewer.session, "view"}, opener.options());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Opening viewer at: http://k3x9.localhost:9300/?token=Tok-_9\n");
    const std::string page = session_dir(viewer.session) + "/viewer.html";
    ASSERT_EQ(opener.args(), page + "\n");
    struct stat st {};
    ASSERT_EQ(::lstat(page.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(page);
    const std::string html(std::istreambuf_iterator<char>(in), {});
    const std::string url = "http://k3x9.localhost:9300/?token=Tok-_9";
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"), std::string::npos) << html;
    EXPECT_NE(html.find("location.replace(\"" + url + "\")"), std::string::npos) << html;
}

// A process's state letter in /proc (R, S, Z, ...), or 0 when there is no such process.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Without a desktop to hand the page to, xdg-open runs the browser itself and ends only with it:
// `view` waits for the opener a bounded time only. An opener that fails in that time is an error;
// one still running has started the browser and is left running in a session of its own, adopted
// (here by this test, which takes in orphans for the while) rather than left a child of the client.
TEST(EndToEnd, ViewWaitsForTheOpenerABoundedTimeOnly) {
    RunningViewer viewer("e2e-viewwait");
    struct Case {
        const char* name;
        std::string then;  // what the stand-in opener does once it has started
        int code;
        std::string error;  // the first line on standard error, when an error
        bool stays;
    };
    const std::vector<Case> cases = {
        {"exits at once", "exit 0", 0, "", false},
        {"fails", "exit 3", 1, "Error [open_failed]: Failed to open browser: xdg-open exited with status 3\n", false},
        {"stays", "exec /bin/sleep 60", 0, "", true},
    };
    struct Subreaper {
        Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
        ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } adopts_orphans;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOpener opener(c.then);
        auto r = run({"--session", viewer.session, "view"}, opener.options());
        const pid_t stand_in = opener.pid();
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.error.empty()) {
            EXPECT_EQ(r.err.find("Error ["), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        }
        EXPECT_LT(r.elapsed, std::chrono::seconds(15));
        ASSERT_GT(stand_in, 0);
        // The client reaped what it started itself: nothing of it waits here as a zombie.
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), c.stays ? 0 : -1);
        if (!c.stays) continue;
        const char state = process_state(stand_in);
        EXPECT_TRUE(state != 0 && state != 'Z') << state;  // still running
        EXPECT_NE(::getsid(stand_in), ::getsid(0));
        // Adopted here, and so this process's own child to end.
        if (::waitpid(stand_in, &status, WNOHANG) == 0) {
            ::kill(stand_in, SIGKILL);
            EXPECT_EQ(::waitpid(stand_in, &status, 0), stand_in);
        } else {
            ADD_FAILURE() << "the opener was not left running";
        }
    }
}

// The token goes only to the port of the session's own viewer: a --port naming another port is
// refused before anything is sent there or opened.
TEST(EndToEnd, ViewSendsTheTokenOnlyToTheViewersPort) {
    RunningViewer viewer("e2e-viewport");
    RecordingOpener opener;
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(other, 8), 0);
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    for (bool json : {false, true}) {
        std::vector<std::string> args{"--session", viewer.session, "view", "--port", port};
        if (json) args.insert(args.begin() + 2, "--json");
        auto r = run(args, opener.options());
        EXPECT_EQ(r.code, 1);
        const std::string message =
            "The session's viewer listens on port 9300, not " + port + "; run `glasshand view` without --port";
        if (json) {
            EXPECT_EQ(r.out,
                      "{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"" + message + "\"}}\n");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error [invalid_request]: " + message + "\n");
        }
    }
    EXPECT_EQ(opener.args(), std::nullopt);           // nothing opened
    EXPECT_LT(::accept(other, nullptr, nullptr), 0);  // and nothing came to the other port
    EXPECT_EQ(errno, EAGAIN);
    ::close(other);
}

TEST(EndToEnd, ProgramNameIsFixed) {
    char tmpl[] = "/tmp/gh-cli-e2e-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string other = dir + "/other-name";
    std::filesystem::create_symlink(GLASSHAND_EXE, other);
    RunOptions opt;
    opt.exe = other;
    auto r = run({"screenshot", "--help"}, opt);
    EXPECT_NE(r.out.find("Usage: glasshand screenshot"), std::string::npos);
    EXPECT_EQ(r.out.find("other-name"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(EndToEnd, LogFilterOffStillExitsOne) {
    const std::string s = unique_session("e2e-log");
    auto off = run({"--session", s, "screenshot"}, {{{"SPDLOG_LEVEL", "off"}}});
    EXPECT_EQ(off.code, 1);
}

// The real daemon: connect starts it (the RDP connection itself fails: nothing
// listens on the port), then info, list and disconnect reach it.
TEST(EndToEnd, RealDaemonLifecycle) {
    const std::string s = unique_session("e2e-real");
    ::unsetenv("LD_BIND_NOW");
    auto connect = run({"--session", s, "--timeout", "60000", "connect", "--host", "127.0.0.1", "--port", "1", "-u",
                        "u", "--password-stdin"},
                       {{{"SPDLOG_LEVEL", "info"}}, "pw\n"});
    EXPECT_EQ(connect.code, 1) << connect.out << connect.err;
    // Log lines go to standard output, without a logger name.
    EXPECT_NE(connect.out.find("[info] Starting daemon for session '" + s + "'"), std::string::npos) << connect.out;
    auto pid = pid_in_file(s);
    ASSERT_TRUE(pid) << connect.out << connect.err;
    // It holds a password: every symbol is bound at its start, none lazily later.
    EXPECT_TRUE(process_memory::environment_holds(*pid, "LD_BIND_NOW=1"));

    auto info = run({"--session", s, "session", "info"});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(info.out.find("[debug]"), std::string::npos);  // errors only by default
    EXPECT_NE(info.out.find("Session: " + s + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("PID: " + std::to_string(*pid) + "\n"), std::string::npos) << info.out;

    auto list = run({"--json", "session", "list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("{\"name\":\"" + s + "\",\"state\":"), std::string::npos) << list.out;

    auto bye = run({"--session", s, "disconnect"});
    EXPECT_EQ(bye.code, 0) << bye.out << bye.err;
    EXPECT_TRUE(wait_until([&] { return ::kill(*pid, 0) != 0 || !std::filesystem::exists(session_dir(s)); }));
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(session_dir(s)); }));
    remove_session(s);
}

// A daemon started by hand with its standard streams closed holds their numbers with placeholders,
// so that none of its own descriptors takes them (its log lines would go there); it serves and ends
// as any other.
TEST(EndToEnd, DaemonWithClosedStandardStreams) {
    const std::string s = unique_session("e2e-closed");
    OwnDaemon daemon(s, "", "debug");
    ASSERT_TRUE(daemon.ready());
    const std::string fds = "/proc/" + std::to_string(daemon.pid()) + "/fd/";
    for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(std::filesystem::read_symlink(fds + fd), "/dev/null") << fd;
    auto info = run({"--session", s, "session", "info"});
    EXPECT_EQ(info.code, 0) << info.out << info.err;
    EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// A daemon that is alive but does not answer (stopped here) keeps its session: every command that
// would have replaced it says which process holds the session instead, and once it runs again it
// answers as before.
TEST(EndToEnd, StoppedDaemonIsNeverReplaced) {
    char tmpl[] = "/tmp/gh-cli-stopped-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path work = tmpl;
    const std::string s = unique_session("e2e-stopped");
    OwnDaemon daemon(s, work / "daemon.log");
    ASSERT_TRUE(daemon.ready());
    ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
    const std::string pid = std::to_string(daemon.pid());
    const std::string expected = "The daemon of session '" + s + "' (pid " + pid +
                                 ") is running but not responding; end it (kill " + pid +
                                 ") or use another session name";
    for (const auto& args : {std::vector<std::string>{"--session", s, "screenshot"},
                             std::vector<std::string>{"--session", s, "connect", "--host", "127.0.0.1", "--port", "1",
                                                      "-u", "u", "-p", "pw"}}) {
        SCOPED_TRACE(args[2]);
        auto r = run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("[error] " + expected + "\n"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(pid_in_file(s), daemon.pid());
        EXPECT_TRUE(std::filesystem::exists(session_dir(s) + "/lock"));
        EXPECT_TRUE(std::filesystem::exists(session_dir(s) + "/socket"));
    }
    ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
    auto info = run({"--session", s, "session", "info"});
    EXPECT_EQ(info.code, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("PID: " + pid + "\n"), std::string::npos) << info.out;
    EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
    EXPECT_EQ(daemon.wait_exit(), 0);
    std::filesystem::remove_all(work);
}

// The dynamic loader (program interpreter) that the executable `exe` names, or "" when it names none.
std::string interpreter_of(const std::string& exe) {
    std::ifstream f(exe, std::ios::binary);
    Elf64_Ehdr header{};
    if (!f.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr program{};
        f.seekg(static_cast<std::streamoff>(header.e_phoff + std::uint64_t{i} * header.e_phentsize));
        if (!f.read(reinterpret_cast<char*>(&program), sizeof program)) return {};
        if (program.p_type != PT_INTERP) continue;
        std::string path(program.p_filesz, '\0');
        f.seekg(static_cast<std::streamoff>(program.p_offset));
        if (!f.read(path.data(), static_cast<std::streamsize>(path.size()))) return {};
        return path.substr(0, path.find('\0'));
    }
    return {};
}

// Started by the dynamic loader itself (`ld-linux-x86-64.so.2 glasshand ...`) without LD_BIND_NOW,
// the daemon cannot start itself again to bind every symbol (its process's file is the loader): it
// says so, finds its library beside the program all the same, and serves its socket.
TEST(EndToEnd, DaemonStartedByTheLoaderServes) {
    const std::string loader = interpreter_of(GLASSHAND_EXE);
    ASSERT_FALSE(loader.empty());
    char tmpl[] = "/tmp/gh-cli-loader-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path work = tmpl;
    const std::string s = unique_session("e2e-loader");
    {
        OwnDaemon daemon(s, work / "daemon.log", "info", loader.c_str());
        ASSERT_TRUE(daemon.ready()) << read_file((work / "daemon.log").string());
        auto info = run({"--session", s, "session", "info"});
        EXPECT_EQ(info.code, 0) << info.out << info.err;
        EXPECT_NE(info.out.find("PID: " + std::to_string(daemon.pid()) + "\n"), std::string::npos) << info.out;
        EXPECT_EQ(run({"--session", s, "disconnect"}).code, 0);
        EXPECT_EQ(daemon.wait_exit(), 0);
        EXPECT_NE(read_file((work / "daemon.log").string())
                      .find("[warning] Symbols are bound lazily: the program was started by the dynamic loader itself"),
                  std::string::npos);
    }
    std::filesystem::remove_all(work);
}

// The client road links none of the daemon's heavy libraries; the daemon library does (which shows
// that the check can see them).
TEST(EndToEnd, ClientLoadsNoDaemonLibraries) {
    auto loaded = [](const std::string& file) {
        std::string out;
        if (FILE* p = ::popen(("ldd '" + file + "' 2>&1").c_str(), "r")) {
            char buf[4096];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    };
    const std::string client = loaded(GLASSHAND_EXE);
    const std::string daemon = loaded(GLASSHAND_DAEMON_LIBRARY_FILE);
    ASSERT_NE(client.find("libc.so"), std::string::npos) << client;
    for (const char* heavy : {"freerdp", "winpr", "opencv", "turbojpeg", "libicu", "libpng"}) {
        EXPECT_EQ(client.find(heavy), std::string::npos) << heavy << "\n" << client;
    }
    for (const char* heavy : {"freerdp", "winpr", "turbojpeg", "libicu"}) {
        EXPECT_NE(daemon.find(heavy), std::string::npos) << heavy << "\n" << daemon;
    }
}

// The executable finds the daemon library from its own place: one level up, in lib/glasshand. A
// copy without it says where it looked, for the daemon role and for a connect that would start
// one; the installed layout runs the daemon from the installed library.
TEST(EndToEnd, DaemonLibraryIsFoundBesideTheExecutable) {
    char tmpl[] = "/tmp/gh-layout-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    std::filesystem::create_directories(root / "bare" / "bin");
    const std::string bare = (root / "bare" / "bin" / "glasshand").string();
    std::filesystem::copy_file(GLASSHAND_EXE, bare);
    const std::string missing =
        "Daemon library not found at " + (root / "bare" / "lib" / "glasshand" / "libglasshand-daemon.so").string();

    const std::string s = unique_session("e2e-layout");
    auto role = run({"--session", s, "session", "daemon"}, {.exe = bare});
    EXPECT_EQ(role.code, 1);
    EXPECT_NE(role.out.find("[error] " + missing + "\n"), std::string::npos) << role.out << role.err;
    auto connect =
        run({"--session", s, "connect", "--host", "127.0.0.1", "--port", "1", "-u", "u", "-p", "pw"}, {.exe = bare});
    EXPECT_EQ(connect.code, 1);
    EXPECT_NE(connect.out.find(missing), std::string::npos) << connect.out << connect.err;
    EXPECT_FALSE(pid_in_file(s));

    const std::filesystem::path prefix = root / "installed";
    const std::string install = std::string("'") + CMAKE_COMMAND + "' --install '" + GLASSHAND_BUILD_DIR +
                                "' --prefix '" + prefix.string() + "' --component glasshand > /dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
    const std::string installed = (prefix / "bin" / "glasshand").string();
    const std::string library = (prefix / "lib" / "glasshand" / "libglasshand-daemon.so").string();
    ASSERT_TRUE(std::filesystem::exists(library));
    auto started = run({"--session", s, "connect", "--host", "127.0.0.1", "--port", "1", "-u", "u", "-p", "pw"},
                       {.exe = installed});
    EXPECT_EQ(started.code, 1);  // nothing listens on port 1
    auto pid = pid_in_file(s);
    ASSERT_TRUE(pid) << started.out << started.err;
    std::ifstream maps("/proc/" + std::to_string(*pid) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find(library), std::string::npos);
    auto info = run({"--session", s, "session", "info"}, {.exe = installed});
    EXPECT_EQ(info.code, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("PID: " + std::to_string(*pid) + "\n"), std::string::npos) << info.out;

    auto bye = run({"--session", s, "disconnect"}, {.exe = installed});
    EXPECT_EQ(bye.code, 0) << bye.out << bye.err;
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(session_dir(s)); }));
    remove_session(s);
    std::filesystem::remove_all(root);
}

}  // namespace
