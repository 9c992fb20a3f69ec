// Runs the built `glasshand` executable as a user would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace {

using namespace glasshand::testing;

struct RunResult {
    int code = -1;  // exit status, or 128 + signal
    std::string out, err;
    std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to a cleaned environment
    std::string input;
    bool close_stdout = false;  // stdout is a pipe whose reader has gone
    std::string exe = GLASSHAND_EXE;
};

RunResult run(const std::vector<std::string>& args, const RunOptions& opt = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("GLASSHAND_", 0) == 0 || entry.rfind("SPDLOG_", 0) == 0) continue;
        env.push_back(entry);
    }
    for (const auto& [k, v] : opt.env) env.push_back(k + "=" + v);
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) return {};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        std::vector<char*> argv{const_cast<char*>(opt.exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(opt.exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (opt.close_stdout) ::close(out[0]);
    (void)!::write(in[1], opt.input.data(), opt.input.size());
    ::close(in[1]);
    RunResult r;
    std::vector<pollfd> fds;
    if (!opt.close_stdout) fds.push_back({out[0], POLLIN, 0});
    fds.push_back({err[0], POLLIN, 0});
    while (!fds.empty()) {
        ::poll(fds.data(), fds.size(), 60000);
        for (std::size_t i = 0; i < fds.size();) {
            if (fds[i].revents) {
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (fds[i].fd == err[0] ? r.err : r.out).append(buf, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                    continue;
                }
            }
            ++i;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TEST(EndToEnd, ParseExitsAndStreams) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int code;
        std::string out;        // exact, when `exact_out`
        bool exact_out;
        bool err_empty;
    };
    const std::vector<Case> cases = {
        {{"--version"}, {}, 0, "glasshand 0.6.5\n", true, true},
        {{}, {}, 2, "", true, false},
        {{"--timeout", "0x10", "wait", "1"}, {}, 2, "", true, false},
        {{"--json", "--json", "wait", "1"}, {}, 2, "", true, false},
        {{"wait", "1"}, {{"GLASSHAND_STREAM_PORT", "abc"}}, 2, "", true, false},
        {{"wait", "0"}, {}, 0, "", true, true},
        {{"--json", "wait", "1"}, {{"GLASSHAND_SESSION", ""}}, 0, "", true, true},
        {{"help", "connect"}, {}, 0, "", false, true},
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
    auto r = run({"connect", "--help"}, {{{"GLASSHAND_PASSWORD", "s3cret"}}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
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
    EXPECT_EQ(json.out, "{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"No daemon running for this session\"}}\n");
    EXPECT_EQ(json.err, "");
    for (const char* cmd : {"disconnect", "drive"}) {
        std::vector<std::string> args{"--session", s, cmd};
        if (std::string(cmd) == "drive") args.push_back("list");
        EXPECT_EQ(run(args).code, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(session_dir(s)));
}

TEST(EndToEnd, UnsafeSessionNamesAreRefusedBeforeTouchingFiles) {
    for (const std::string& name : std::vector<std::string>{"../x", "..", ".", "", "a/b", std::string(200, 'n')}) {
        SCOPED_TRACE(name);
        for (auto args : {std::vector<std::string>{"--session", name, "session", "info"},
                          std::vector<std::string>{"--session", name, "session", "daemon"},
                          std::vector<std::string>{"--session", name, "connect", "--host", "h", "-u", "u", "-p", "x"}}) {
            auto r = run(args);
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("Error [invalid_session]: Invalid session name"), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/x"));
    // `wait` and `view` take any session name.
    EXPECT_EQ(run({"--session", "../x", "wait", "1"}).code, 0);
    auto env_name = run({"wait", "1"}, {{{"GLASSHAND_SESSION", ""}}});
    EXPECT_EQ(env_name.code, 0);
}

TEST(EndToEnd, WaitSleepsForTheGivenTime) {
    auto r = run({"wait", "200"});
    EXPECT_EQ(r.code, 0);
    EXPECT_GE(r.elapsed.count(), 200);
    EXPECT_EQ(r.out, "");
}

TEST(EndToEnd, ClosedStdoutDoesNotKillTheClient) {
    RunOptions opt;
    opt.close_stdout = true;
    auto r = run({"--help"}, opt);
    EXPECT_EQ(r.code, 0);  // not 128 + SIGPIPE
}

TEST(EndToEnd, ViewPrintsUrlEvenWhenTheOpenerFails) {
    RunOptions opt;
    opt.env = {{"PATH", "/nonexistent-gh-path"}};
    auto text = run({"view", "--port", "9300"}, opt);
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.out, "Opening viewer at: http://localhost:9300\n");
    EXPECT_EQ(text.err.rfind("Error [open_failed]: Failed to open browser: ", 0), 0u) << text.err;
    auto json = run({"--json", "view"}, opt);
    EXPECT_EQ(json.code, 1);
    auto nl = json.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(json.out.substr(0, nl + 1), "{\"url\":\"http://localhost:9224\"}\n");
    EXPECT_EQ(json.out.substr(nl + 1).rfind("{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"Failed to open browser: ", 0), 0u) << json.out;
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
    auto connect = run({"--session", s, "--timeout", "60000", "connect", "--host", "127.0.0.1", "--port", "1", "-u",
                        "u", "--password-stdin"},
                       {{{"SPDLOG_LEVEL", "info"}}, "pw\n"});
    EXPECT_EQ(connect.code, 1) << connect.out << connect.err;
    // Log lines go to standard output, without a logger name.
    EXPECT_NE(connect.out.find("[info] Starting daemon for session '" + s + "'"), std::string::npos) << connect.out;
    auto pid = pid_in_file(s);
    ASSERT_TRUE(pid) << connect.out << connect.err;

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

}  // namespace
