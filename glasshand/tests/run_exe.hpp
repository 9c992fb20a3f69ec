// Runs the built `glasshand` executable as a child process, as a user would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace glasshand::testing {

struct RunResult {
    int code = -1;  // exit status, or 128 + signal
    std::string out, err;
    std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to a cleaned environment, replacing its own
    std::string input;
    bool close_stdout = false;   // stdout is a pipe whose reader has gone
    bool stdout_closed = false;  // stdout is not open at all (">&-")
    std::string stdout_path;     // when set, stdout is this file (opened for writing) instead
    std::string exe = GLASSHAND_EXE;
    std::function<void(pid_t)> on_start;  // told the child's pid once it runs
};

inline RunResult run(const std::vector<std::string>& args, const RunOptions& opt = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("GLASSHAND_", 0) == 0 || entry.rfind("SPDLOG_", 0) == 0) continue;
        if (opt.env.contains(entry.substr(0, entry.find('=')))) continue;  // given anew below
        env.push_back(entry);
    }
    for (const auto& [k, v] : opt.env) env.push_back(k + "=" + v);
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) return {};
    if (opt.close_stdout) {
        // Gone before the child starts: its first write to standard output fails.
        ::close(out[0]);
        out[0] = -1;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        if (opt.stdout_closed) ::close(1);
        if (!opt.stdout_path.empty()) {
            const int file = ::open(opt.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
            if (file < 0 || ::dup2(file, 1) < 0) ::_exit(126);
        }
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
    if (opt.on_start) opt.on_start(pid);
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

}  // namespace glasshand::testing
