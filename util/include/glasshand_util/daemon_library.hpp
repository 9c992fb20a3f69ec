// The daemon role lives in a shared library that the executable loads only for `session daemon`, so
// that every other command starts without the RDP, image and OCR libraries. Both sides include this
// header: the library defines the entry point, the executable looks it up by name.
#pragma once

#define GLASSHAND_DAEMON_EXPORT extern "C" __attribute__((visibility("default")))

// Runs the daemon of `session_name` in this process (its own runtime and log output) until it shuts
// down; returns the exit status.
GLASSHAND_DAEMON_EXPORT int glasshand_daemon_main(const char* session_name);

namespace glasshand_util::daemon_library {

inline constexpr const char* kEntrySymbol = "glasshand_daemon_main";
using Entry = int (*)(const char* session_name);

}  // namespace glasshand_util::daemon_library
