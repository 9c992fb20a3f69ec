#include "glasshand_util/ready.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace glasshand_util::ready {

namespace {

std::atomic<int> g_fd{-1};

}  // namespace

void adopt_from_environment() {
    const char* value = std::getenv(kReadyFdVariable);
    if (value == nullptr) return;
    int fd = -1;
    const char* end = value + std::strlen(value);
    const auto [ptr, ec] = std::from_chars(value, end, fd);
    ::unsetenv(kReadyFdVariable);
    // Only a pipe may be written to: a variable set by hand must not send a byte to a terminal or
    // a file.
    struct stat st {};
    if (ec != std::errc() || ptr != end || fd <= STDERR_FILENO || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_fd.store(fd);
}

void notify() {
    const int fd = g_fd.exchange(-1);
    if (fd < 0) return;
    const char byte = 1;
    ssize_t n;
    do n = ::write(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
}

}  // namespace glasshand_util::ready
