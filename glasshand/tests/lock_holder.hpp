// A child process that holds a session's lock as a daemon does, for the client's tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace glasshand::testing {

// What the holder does once `delay_ms` have passed.
enum class LaterHolder {
    stays,   // nothing: it holds the lock until it is killed
    ends,    // removes the session directory and exits, as an ending daemon does
    serves,  // becomes the stand-in daemon (still holding the lock), which listens and answers
};

// Holds the session's lock (optionally listening on the session's socket without ever answering)
// until it is killed, or until `later` says otherwise.
class LockHolderProcess {
public:
    LockHolderProcess(const std::string& session, bool listen, LaterHolder later = LaterHolder::stays,
                      int delay_ms = 0) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Not close-on-exec: the stand-in daemon keeps the lock.
            const int lock = ::open((session_dir(session) + "/lock").c_str(), O_RDWR | O_CREAT, 0600);
            if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
            if (listen) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::strncpy(addr.sun_path, (session_dir(session) + "/socket").c_str(), sizeof addr.sun_path - 1);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
                    ::_exit(2);
            }
            (void)!::write(ready[1], "x", 1);
            if (later == LaterHolder::stays) {
                for (;;) ::pause();
            }
            ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
            if (later == LaterHolder::ends) {
                std::error_code ec;
                std::filesystem::remove_all(session_dir(session), ec);
                ::_exit(0);
            }
            ::execl(FAKE_DAEMON_PATH, FAKE_DAEMON_PATH, "--session", session.c_str(), "session", "daemon", nullptr);
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        held_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolderProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LockHolderProcess(const LockHolderProcess&) = delete;
    LockHolderProcess& operator=(const LockHolderProcess&) = delete;
    pid_t pid() const { return pid_; }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace glasshand::testing
