// The running program's own file. The program may have been started by the kernel (its dynamic
// loader then loaded as its interpreter) or as an argument of the dynamic loader run as a program
// itself (`ld-linux-x86-64.so.2 glasshand ...`); in the second case the process's file, and so
// /proc/self/exe, is the loader.
#pragma once

#include <filesystem>
#include <system_error>

namespace glasshand_util {

// True when no interpreter was loaded for this process (AT_BASE is 0): the dynamic loader itself
// was started with the program as its argument, or the program is static.
bool started_without_interpreter();

// The running program's file with links resolved: /proc/self/exe, or, when the loader itself was
// started, the program it was given. `ec` is set when /proc/self/exe cannot be read.
std::filesystem::path own_executable(std::error_code& ec);

}  // namespace glasshand_util
