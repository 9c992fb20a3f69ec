// Starting child processes that must not inherit this client's state.
#pragma once

#include <string>
#include <vector>

#include "glasshand_protocol/result.hpp"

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

}  // namespace glasshand
