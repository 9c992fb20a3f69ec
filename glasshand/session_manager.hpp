// The client's view of the per-session daemons: liveness, reuse or restart,
// spawning a detached daemon, and the session listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "glasshand_protocol/result.hpp"
#include "glasshand_util/paths.hpp"
#include "glasshand_util/unique_fd.hpp"
#include "ipc_client.hpp"

namespace glasshand {

// True when `pid` names a process that still runs: `kill(pid, 0)` reaches it and it is not a
// zombie (exited, not yet reaped).
bool process_is_running(std::int32_t pid);

// A live process that holds a session's lock (its daemon keeps it for its whole life), with its
// pid when that can be told, and whether it is a daemon that has marked itself as ending (its
// session's end marker names that pid).
struct LockHolder {
    std::optional<std::int32_t> pid;
    bool ending = false;
};

class SessionManager {
public:
    explicit SessionManager(std::string session_name) : session_name_(std::move(session_name)) {}

    const std::string& session_name() const { return session_name_; }

    // True when the pid file names a process that runs (`process_is_running`). A
    // pid file that is unreadable, not a number or names no such process
    // makes this remove the session directory, unless a live process holds
    // the session's lock: the session is then taken as alive.
    bool is_daemon_alive() const;

    // A connection to a healthy daemon, reusing a live one that answers a
    // ping, otherwise starting a fresh one. A daemon that holds the session's
    // lock is never replaced: when it does not answer (after the wait of
    // `reach_running_daemon` for one that starts or ends), the error names it.
    asio::awaitable<glasshand_protocol::Result<IpcClient>> ensure_daemon() const;

    // The live process holding the session's lock, tested without waiting; std::nullopt when the
    // lock is free (or there is no lock file).
    std::optional<LockHolder> lock_holder() const;
    // Removes the session directory while holding its lock, so that no daemon can take it in the
    // meantime. When a live process holds the lock, nothing is removed and that holder is returned.
    std::optional<LockHolder> remove_unless_locked() const;

    asio::awaitable<ConnectResult> connect_to_daemon() const;
    asio::awaitable<bool> verify_daemon_health() const;
    // Spawns the daemon; returns the reading end of its ready pipe.
    glasshand_protocol::Result<glasshand_util::UniqueFd> start_daemon() const;
    // Tests the socket at once and then every `wait_interval_ms`, up to
    // `wait_attempts` times; a byte on the ready pipe (when given) ends the
    // current wait early. A pipe closed without a byte changes nothing.
    asio::awaitable<glasshand_protocol::Result<IpcClient>> wait_for_daemon(
        glasshand_util::UniqueFd ready = glasshand_util::UniqueFd()) const;

    // Names of the directories under the base directory that hold a pid entry.
    static std::vector<std::string> list_sessions();

    // Settings for tests: the executable to spawn (default: this one), how
    // long to wait for a fresh daemon, for a silent lock holder and for one that is ending (its
    // end's bounded waits and a margin for the rest of its end).
    std::string executable_override;
    std::uint32_t wait_attempts = 600;
    std::uint64_t wait_interval_ms = 100;
    std::uint64_t health_timeout_ms = 5000;
    std::uint32_t holder_wait_attempts = 50;
    std::uint64_t ending_wait_ms =
        std::chrono::milliseconds(glasshand_util::kDaemonEndWaitsLimit + std::chrono::seconds(10)).count();

private:
    // The reuse part of `ensure_daemon`, for a daemon that runs or holds the lock: a connection
    // once its socket answers a ping. A lock holder whose socket is missing or refuses connections
    // is starting (pid written, socket not bound yet) or ending (socket gone, lock not yet let
    // go): it is tested every `wait_interval_ms`, up to `holder_wait_attempts` times (for `ending_wait_ms`
    // once it is marked as ending, which also covers a ping it no longer answers), until its
    // socket answers or its lock comes free. std::nullopt once the session has been cleaned up
    // for a new daemon; the not-responding error for a holder that stays silent throughout.
    asio::awaitable<std::optional<glasshand_protocol::Result<IpcClient>>> reach_running_daemon() const;

    std::string session_name_;
};

// The daemon library that `session daemon` loads, at GLASSHAND_DAEMON_LIBRARY
// relative to the running executable's directory; the system's message when
// the executable's path cannot be taken.
glasshand_protocol::Result<std::string> daemon_library_path();

// The path of the daemon library when it is there; otherwise the error
// "Daemon library not found at PATH".
glasshand_protocol::Result<std::string> find_daemon_library();

// The error for a session whose lock a live daemon holds while it does not answer.
std::string not_responding_message(const std::string& session_name, const LockHolder& holder);

// Parses a pid file's content: an unsigned 32-bit decimal number after
// trimming, with at most one leading plus sign. Pids that cannot name one
// process (0 and anything above INT32_MAX) are refused too.
std::optional<std::int32_t> parse_pid_text(const std::string& text);

}  // namespace glasshand
