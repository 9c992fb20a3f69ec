// What the daemon sets on its own process before it serves anyone.
#pragma once

#include <string>
#include <vector>

namespace glasshand_daemon {

// Raises the soft limit of open descriptors to the hard one (the server decides how many files
// the mapped drives hold open; their own cap is a fraction of this limit), turns core dumps off
// (RLIMIT_CORE 0, soft and hard) and makes the process non-dumpable (no core file, and no other
// process of the same user can attach to it or read its memory), since it holds the password
// while it connects. Returns what could not be set, one text per step; the daemon logs them and
// goes on.
std::vector<std::string> prepare_daemon_process();

}  // namespace glasshand_daemon
