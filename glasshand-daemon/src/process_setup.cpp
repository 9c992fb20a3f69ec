#include "glasshand_daemon/process_setup.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace glasshand_daemon {

namespace {

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The hard descriptor limit to raise to. An unlimited hard limit cannot be set as the soft one:
// the kernel's own ceiling (fs.nr_open) is used instead.
rlim_t descriptor_ceiling(const rlimit& limit) {
    if (limit.rlim_max != RLIM_INFINITY) return limit.rlim_max;
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    if (nr_open >> ceiling && ceiling > 0) return static_cast<rlim_t>(ceiling);
    return limit.rlim_cur;
}

}  // namespace

// Descriptors above 1023 are safe in this process: the only FreeRDP 2 code that passes descriptors
// to select() (winpr's serial ports and rdpdr's drive hot-plug watcher, started only for the drive
// paths "*" and "DynamicDrives") never runs in the daemon.
std::vector<std::string> prepare_daemon_process() {
    std::vector<std::string> problems;
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) problems.push_back(failure("cannot make the process non-dumpable"));
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) problems.push_back(failure("cannot turn core dumps off"));
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        problems.push_back(failure("cannot read the descriptor limit"));
    } else if (const rlim_t ceiling = descriptor_ceiling(files); ceiling > files.rlim_cur) {
        files.rlim_cur = ceiling;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) problems.push_back(failure("cannot raise the descriptor limit"));
    }
    return problems;
}

}  // namespace glasshand_daemon
