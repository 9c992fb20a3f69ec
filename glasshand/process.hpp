// Starting child processes that must not inherit this client's state.
#pragma once

#include <string>
#include <vector>

#include "glasshand_protocol/result.hpp"

namespace glasshand {

struct SpawnOptions {
    bool new_session = false;            // setsid() in the child
    std::vector<std::string> drop_env;   // variables left out of the child's environment
};

// Spawns argv[0] (a path, or a name looked up in PATH) with argv, standard
// streams on /dev/null, no other inherited descriptor, default signal
// dispositions and an empty signal mask. Returns the child's pid or the
// system's error text. The child is not waited for.
glasshand_protocol::Result<int> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options);

}  // namespace glasshand
