// Session files: where a session's daemon keeps its pid file and socket, the session-name check,
// and the clean-up of a session directory. Shared by the command-line client and the daemon.
//
//   /tmp/glasshand/                 base directory (0700, owned by the user)
//   /tmp/glasshand/NAME/            session directory (0700)
//   /tmp/glasshand/NAME/pid         the daemon's process id in decimal and a line feed
//   /tmp/glasshand/NAME/socket      the daemon's Unix-domain stream socket
//   /tmp/glasshand/NAME/lock        exclusively flock'ed by the session's daemon for its whole life
//   /tmp/glasshand/NAME/ending      the pid of the daemon while it ends, in the pid file's form
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glasshand_util {

// "/tmp/glasshand". Touches no file.
std::filesystem::path get_base_dir();
// For tests only: every path and check of this process uses `dir` as the base directory instead
// (an empty path restores "/tmp/glasshand"). Call it before anything else runs; it is not locked.
void override_base_dir_for_tests(std::filesystem::path dir);
// The base directory joined with `session_name`. Touches no file.
std::filesystem::path get_session_dir(std::string_view session_name);
// The session directory joined with "pid". Touches no file.
std::filesystem::path get_pid_path(std::string_view session_name);
// The session directory joined with "socket". Touches no file.
std::filesystem::path get_socket_path(std::string_view session_name);
// The session directory joined with "lock". Touches no file.
std::filesystem::path get_lock_path(std::string_view session_name);

// The session directory joined with "ending". Touches no file.
std::filesystem::path get_ending_path(std::string_view session_name);

// A daemon's end waits, one after the other, for its recognitions still under way and for its
// sessions' own threads, each at most kDaemonEndWaitLimit; the rest of its end is short. A client
// waits for a daemon marked as ending as long as that end can take.
inline constexpr std::chrono::seconds kDaemonEndWaitLimit{10};
inline constexpr std::chrono::seconds kDaemonEndWaitsLimit = 2 * kDaemonEndWaitLimit;

// The longest session name whose socket path still fits a Unix socket address.
std::size_t max_session_name_length();

// Why `session_name` may not be used as a session name, or std::nullopt when it is fine. Refused:
// the empty name, "." and "..", names holding "/" or a NUL byte, and names whose socket path would
// not fit a Unix socket address. Check every name with this before any file-system use.
std::optional<std::string> check_session_name(std::string_view session_name);

// Why the base directory may not be used (a symbolic link, not a directory, owned by another user,
// or writable by group or others), or std::nullopt when it is fine or does not exist yet.
std::optional<std::string> check_base_dir();

// The error text when the session's directory exists but is not one this user may use (a link, not
// a directory, owned by another user, writable by others); nullopt when fine or missing.
std::optional<std::string> check_session_dir(std::string_view session_name);

// Removes the session directory and everything in it. Every failure, a missing directory included,
// is ignored. Does nothing for a refused session name or an unusable base directory; symbolic links
// inside are removed, never followed.
void cleanup_session(std::string_view session_name);

}  // namespace glasshand_util
