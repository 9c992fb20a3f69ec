#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "glasshand_util/ready.hpp"
#include "glasshand_util/unique_fd.hpp"

extern char** environ;

namespace glasshand {

namespace gp = glasshand_protocol;
namespace ready = glasshand_util::ready;

gp::Result<int> spawn_process(const std::vector<std::string>& args, const SpawnOptions& options) {
    if (args.empty()) return gp::err(std::string("nothing to run"));
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        // A ready pipe is only ever the one this call hands over.
        bool dropped = name == ready::kReadyFdVariable;
        for (const auto& d : options.drop_env) dropped = dropped || name == d;
        for (const auto& a : options.add_env) dropped = dropped || name == std::string_view(a).substr(0, a.find('='));
        if (!dropped) env_strings.emplace_back(entry);
    }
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

}  // namespace glasshand
