// A `glasshand` daemon started by a test as its own child (as the client would start it, but
// reapable, so that its exit status can be read), logging to a file at info level (or `level`); with
// an empty `log`, its standard streams are closed instead. With `address_space`, it starts under
// that (soft) limit of its address space.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace glasshand::testing {

class OwnDaemon {
public:
    // With `loader`, the dynamic loader is started with the executable as its argument, and
    // without LD_BIND_NOW in its environment.
    OwnDaemon(const std::string& session, const std::filesystem::path& log, const char* level = "info",
              const char* loader = nullptr, rlim_t address_space = RLIM_INFINITY)
        : session_(session) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            if (address_space != RLIM_INFINITY) {
                const rlimit limit{address_space, RLIM_INFINITY};
                if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
            }
            if (log.empty()) {
                for (int fd : {0, 1, 2}) ::close(fd);
            } else if (const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::setenv("SPDLOG_LEVEL", level, 1);
            if (loader) {
                ::unsetenv("LD_BIND_NOW");
                ::execl(loader, loader, GLASSHAND_EXE, "--session", session.c_str(), "session", "daemon", nullptr);
                ::_exit(127);
            }
            ::execl(GLASSHAND_EXE, GLASSHAND_EXE, "--session", session.c_str(), "session", "daemon", nullptr);
            ::_exit(127);
        }
    }
    ~OwnDaemon() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        remove_session(session_);
    }
    pid_t pid() const { return pid_; }
    bool ready() const {
        return wait_until([&] { return std::filesystem::exists(session_dir(session_) + "/socket"); },
                          std::chrono::seconds(20));
    }
    // The exit status (128 + signal when killed), or -1 when it has not ended within `limit`.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        int status = 0;
        const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::string session_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace glasshand::testing
