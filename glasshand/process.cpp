#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "glasshand_util/ready.hpp"
#include "glasshand_util/unique_fd.hpp"

extern char** environ;

namespace glasshand {

namespace gp = glasshand_protocol;
namespace ready = glasshand_util::ready;

namespace {

// This process's environment for a child: without the variables that `drop` names or that `add`
// sets anew, and without a ready pipe's variable (a ready pipe is only ever the one handed over).
std::vector<std::string> inherited_environment(const std::vector<std::string>& drop,
                                               const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool dropped = name == ready::kReadyFdVariable;
        for (const auto& d : drop) dropped = dropped || name == d;
        for (const auto& a : add) dropped = dropped || name == std::string_view(a).substr(0, a.find('='));
        if (!dropped) env.emplace_back(entry);
    }
    return env;
}

}  // namespace

gp::Result<int> spawn_process(const std::vector<std::string>& args, const SpawnOptions& options) {
    if (args.empty()) return gp::err(std::string("nothing to run"));
    std::vector<std::string> env_strings = inherited_environment(options.drop_env, options.add_env);
    glasshand_util::UniqueFd ready_copy;
    int ready_source = options.ready_fd;
    if (options.ready_fd >= 0) {
        env_strings.push_back(std::string(ready::kReadyFdVariable) + "=" + std::to_string(ready::kReadyFd));
        // dup2 onto itself would keep close-on-exec: hand over a copy instead.
        if (ready_source == ready::kReadyFd) {
            ready_copy.reset(::fcntl(ready_source, F_DUPFD_CLOEXEC, ready::kReadyFd + 1));
            if (!ready_copy.valid()) return gp::err(std::string(std::strerror(errno)));
            ready_source = ready_copy.get();
        }
    }
    env_strings.insert(env_strings.end(), options.add_env.begin(), options.add_env.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = args;
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (ready_source >= 0) {
        posix_spawn_file_actions_adddup2(&actions, ready_source, ready::kReadyFd);
        posix_spawn_file_actions_addclosefrom_np(&actions, ready::kReadyFd + 1);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    // The client ignores SIGPIPE; ignored dispositions survive exec, so reset them.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    pid_t child = 0;
    int rc = ::posix_spawnp(&child, arg_strings[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return gp::err(std::string(std::strerror(rc)));
    return static_cast<int>(child);
}

namespace {

// What the intermediate process of `start_detached` writes on its report pipe, in one write: a
// DetachedOutcome's state and code, or kStartFailed and the error number.
struct Report {
    int state = kStartFailed;
    int code = 0;
    static constexpr int kStartFailed = -1;
};

// The files that execvp would try for `name`: the name itself when it holds a '/', else the name
// in each folder of PATH (an empty entry is the current folder).
std::vector<std::string> exec_candidates(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    std::vector<std::string> files;
    if (name.empty()) return files;
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/bin:/usr/bin";
    while (true) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        files.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + name);
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return files;
}

// `strings` as the null-terminated array of pointers that execve takes.
std::vector<char*> exec_array(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

long milliseconds_since(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// The processes below are forks of a process that may have other threads: between fork and exec
// (or _exit) they make async-signal-safe calls only, on what was prepared before the fork.

// In the program's own process: standard streams on /dev/null, no other descriptor (but
// `error_fd`, closed by the exec), default signal dispositions (the client ignores SIGPIPE, and an
// ignored disposition survives exec) and an empty mask, then the exec. A failure is written to
// `error_fd` as an error number.
[[noreturn]] void exec_program(char* const files[], char* const argv[], char* const envp[], int error_fd) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) error = errno;
    if (error == 0) {
        if (error_fd > 3) ::close_range(3, static_cast<unsigned>(error_fd) - 1, 0);
        ::close_range(static_cast<unsigned>(error_fd) + 1, ~0U, 0);
        // As execvp: a file that is missing or not executable leaves the next folder to try.
        bool denied = false;
        error = ENOENT;
        for (char* const* file = files; *file; ++file) {
            ::execve(*file, argv, envp);
            if (errno == EACCES) {
                denied = true;
            } else if (errno != ENOENT && errno != ENOTDIR) {
                error = errno;
                denied = false;
                break;
            }
        }
        if (denied) error = EACCES;
    }
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

// In the intermediate process: a session of its own, the program as its child, whose exit it
// waits for at most `limit_ms`; then it reports on `report_fd` and ends. A program still running
// then is adopted by whoever adopts orphans, which reaps it when it ends.
[[noreturn]] void watch_program(char* const files[], char* const argv[], char* const envp[], int report_fd,
                                long limit_ms) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    Report report;
    auto finish = [&] {
        (void)!::write(report_fd, &report, sizeof report);
        ::_exit(0);
    };
    int exec_error[2];
    if (::setsid() < 0 || ::pipe2(exec_error, O_CLOEXEC) != 0) {
        report.code = errno;
        finish();
    }
    const pid_t program = ::fork();
    if (program < 0) {
        report.code = errno;
        finish();
    }
    if (program == 0) {
        ::close(exec_error[0]);
        exec_program(files, argv, envp, exec_error[1]);
    }
    ::close(exec_error[1]);
    // The exec closes its end of the pipe; a failure writes its error number first.
    pollfd exec_done{exec_error[0], POLLIN, 0};
    int error = 0;
    if (::poll(&exec_done, 1, static_cast<int>(std::max(0L, limit_ms - milliseconds_since(start)))) == 1 &&
        ::read(exec_error[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(program, nullptr, 0);  // it ends right after its report
        report.code = error;
        finish();
    }
    report.state = static_cast<int>(DetachedOutcome::State::running);
    while (true) {
        int status = 0;
        if (::waitpid(program, &status, WNOHANG) == program) {
            report.state = static_cast<int>(WIFEXITED(status) ? DetachedOutcome::State::exited
                                                              : DetachedOutcome::State::signalled);
            report.code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
            finish();
        }
        if (milliseconds_since(start) >= limit_ms) finish();
        const timespec step{0, 10 * 1000 * 1000};
        ::nanosleep(&step, nullptr);
    }
}

}  // namespace

DetachedStart::DetachedStart(int intermediate, glasshand_util::UniqueFd report) noexcept
    : intermediate_(intermediate), report_(std::move(report)) {}

DetachedStart::DetachedStart(DetachedStart&& other) noexcept
    : intermediate_(std::exchange(other.intermediate_, -1)), report_(std::move(other.report_)) {}

DetachedStart::~DetachedStart() {
    if (intermediate_ < 0) return;
    ::kill(intermediate_, SIGKILL);
    reap();
}

void DetachedStart::reap() {
    while (::waitpid(intermediate_, nullptr, 0) < 0 && errno == EINTR) {
    }
    intermediate_ = -1;
}

std::optional<gp::Result<DetachedOutcome>> DetachedStart::outcome() {
    if (intermediate_ < 0) return std::nullopt;
    Report report;
    const ssize_t n = ::read(report_.get(), &report, sizeof report);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
    reap();  // it ends right after its report
    report_.reset();
    if (n != static_cast<ssize_t>(sizeof report))
        return gp::err(std::string("the process that starts it ended without a report"));
    if (report.state == Report::kStartFailed) return gp::err(std::string(std::strerror(report.code)));
    return DetachedOutcome{static_cast<DetachedOutcome::State>(report.state), report.code};
}

gp::Result<DetachedStart> start_detached(const std::vector<std::string>& args, const std::vector<std::string>& drop_env,
                                         std::chrono::milliseconds limit) {
    if (args.empty()) return gp::err(std::string("nothing to run"));
    std::vector<std::string> env_strings = inherited_environment(drop_env, {});
    std::vector<std::string> arg_strings = args;
    std::vector<std::string> file_strings = exec_candidates(args[0]);
    const auto envp = exec_array(env_strings);
    const auto argv = exec_array(arg_strings);
    const auto files = exec_array(file_strings);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return gp::err(std::string(std::strerror(errno)));
    glasshand_util::UniqueFd read_end(ends[0]);
    glasshand_util::UniqueFd write_end(ends[1]);
    const pid_t intermediate = ::fork();
    if (intermediate < 0) return gp::err(std::string(std::strerror(errno)));
    if (intermediate == 0) watch_program(files.data(), argv.data(), envp.data(), write_end.get(), limit.count());
    write_end.reset();
    return DetachedStart(intermediate, std::move(read_end));
}

}  // namespace glasshand
