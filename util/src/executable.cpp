#include "glasshand_util/executable.hpp"

#include <sys/auxv.h>

namespace glasshand_util {

namespace fs = std::filesystem;

bool started_without_interpreter() { return ::getauxval(AT_BASE) == 0; }

fs::path own_executable(std::error_code& ec) {
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !started_without_interpreter()) return exe;
    // The loader, run as a program, passes the path it was given for the program in AT_EXECFN
    // (relative to the working directory, which nothing here has changed since).
    const auto* given = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (given == nullptr || *given == '\0') return exe;
    std::error_code unresolved;
    fs::path program = fs::canonical(given, unresolved);
    return unresolved ? exe : program;
}

}  // namespace glasshand_util
