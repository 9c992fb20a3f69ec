// The ready notice between a client that starts a daemon and that daemon. The client hands the
// daemon the writing end of a pipe as descriptor kReadyFd and names it in the environment variable
// kReadyFdVariable; the daemon writes one byte once its socket listens. A daemon that fails first
// ends without writing, which closes the pipe.
#pragma once

namespace glasshand_util::ready {

inline constexpr const char* kReadyFdVariable = "GLASSHAND_READY_FD";
inline constexpr int kReadyFd = 3;

// Daemon side, once at start: takes the pipe named by the environment, if it names a pipe above
// the standard streams, keeps it from every child process, and removes the variable.
void adopt_from_environment();

// Daemon side: writes the ready byte and closes the pipe. Later calls, and calls without a pipe, do
// nothing.
void notify();

}  // namespace glasshand_util::ready
