// Starting child processes that must not inherit this client's state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "glasshand_protocol/result.hpp"
#include "glasshand_util/unique_fd.hpp"

namespace glasshand {

struct SpawnOptions {
    bool new_session = false;           // setsid() in the child
    std::vector<std::string> drop_env;  // variables left out of the child's environment
    // The writing end of a ready pipe: the child gets it as descriptor
    // glasshand_util::ready::kReadyFd, named in GLASSHAND_READY_FD. -1: none.
    int ready_fd = -1;
    std::vector<std::string> add_env;  // "NAME=value" entries set in the child's environment
};

// Spawns argv[0] (a path, or a name looked up in PATH) with argv, standard
// streams on /dev/null, no other inherited descriptor (but the ready pipe),
// default signal dispositions and an empty signal mask. Returns the child's
// pid or the system's error text. The child is not waited for.
glasshand_protocol::Result<int> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options);

// What became of a program started by `start_detached` within the time it was given.
struct DetachedOutcome {
    enum class State { running, exited, signalled };
    State state = State::running;
    int code = 0;  // the exit status, or the signal that ended it
};

// A program started by `start_detached` whose outcome has not been read yet: the intermediate
// process that watches it, and the pipe on which that process reports.
class DetachedStart {
public:
    DetachedStart(int intermediate, glasshand_util::UniqueFd report) noexcept;
    DetachedStart(DetachedStart&& other) noexcept;
    DetachedStart& operator=(DetachedStart&&) = delete;
    // A start whose outcome was never read: its intermediate is ended and reaped (the program it
    // started goes on).
    ~DetachedStart();
    // The outcome once the intermediate has reported it, nothing before; never blocks. The
    // intermediate is reaped when it reports. An error: the program could not be started (the
    // system's message), or the intermediate ended without a report.
    std::optional<glasshand_protocol::Result<DetachedOutcome>> outcome();

private:
    void reap();
    int intermediate_ = -1;
    glasshand_util::UniqueFd report_;
};

// Starts argv[0] with argv as spawn_process does (standard streams on /dev/null, no inherited
// descriptor, default signal dispositions, `drop_env` left out of the environment), but detached:
// in a session of its own (a terminal's Ctrl-C or hang-up does not reach it), as the child of a
// short-lived intermediate process, so it is never a child of this process and whoever adopts it
// when the intermediate ends reaps it. The intermediate waits at most `limit` for the program's
// exit, reports what it saw and ends.
glasshand_protocol::Result<DetachedStart> start_detached(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& drop_env,
                                                         std::chrono::milliseconds limit);

}  // namespace glasshand
