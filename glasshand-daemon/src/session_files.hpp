// The daemon's own session files: creates the session directory, pid file, socket path and the
// marker of its end safely (no symbolic link followed, directory 0700 and owned by the user) and
// removes only what is still its own when it ends.
#pragma once

#include <glasshand_protocol/result.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace glasshand_daemon {

class SessionFiles {
public:
    SessionFiles(SessionFiles&& o) noexcept;
    SessionFiles& operator=(SessionFiles&&) = delete;
    SessionFiles(const SessionFiles&) = delete;
    ~SessionFiles();

    // Creates (or takes over) the session directory and takes its lock; refuses unsafe names and
    // directories, and a session whose lock another live daemon holds.
    static glasshand_protocol::Result<SessionFiles> create(const std::string& session_name);

    // Writes "PID\n" to a temporary file and renames it to "pid".
    glasshand_protocol::Result<void> write_pid_file();
    // Marks the daemon as ending: "PID\n" in "ending", written the same way. A client then waits
    // for the end instead of calling a daemon without its socket unresponsive.
    glasshand_protocol::Result<void> write_ending_marker();
    // Removes whatever is at the socket path (a failure is an error).
    glasshand_protocol::Result<void> remove_stale_socket();
    // Remembers the socket just bound at the socket path as ours.
    void remember_socket();

    // Removal of what is still ours; every failure is ignored.
    void remove_own_socket();
    void remove_own_pid_file();
    // Removes the whole session directory, unless it was replaced or another daemon's pid file is in it.
    void remove_own_directory();

    const std::filesystem::path& dir() const { return dir_; }
    std::string socket_path() const { return (dir_ / "socket").string(); }

private:
    SessionFiles(std::string name, std::filesystem::path dir, int dirfd, dev_t dev, ino_t ino);
    // Writes pid_line_ to a temporary file in the directory and renames it to `name`.
    glasshand_protocol::Result<void> write_own_file(const char* name, const std::string& what);

    std::string name_;
    std::filesystem::path dir_;
    int dirfd_ = -1;
    dev_t dir_dev_ = 0;
    ino_t dir_ino_ = 0;
    bool have_socket_ = false;
    dev_t sock_dev_ = 0;
    ino_t sock_ino_ = 0;
    std::string pid_line_;
    int lockfd_ = -1;  // holds the exclusive lock on "lock" while the daemon lives
};

}  // namespace glasshand_daemon
