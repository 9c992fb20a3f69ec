// The session files under the daemon's names; they live in the shared utility library, which the
// command-line client uses too.
#pragma once

#include <glasshand_util/paths.hpp>

namespace glasshand_daemon {

using glasshand_util::check_base_dir;
using glasshand_util::check_session_dir;
using glasshand_util::check_session_name;
using glasshand_util::cleanup_session;
using glasshand_util::get_base_dir;
using glasshand_util::get_ending_path;
using glasshand_util::get_lock_path;
using glasshand_util::get_pid_path;
using glasshand_util::get_session_dir;
using glasshand_util::get_socket_path;
using glasshand_util::max_session_name_length;

}  // namespace glasshand_daemon
