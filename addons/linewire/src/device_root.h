// Where serial device nodes live.
#pragma once

#include <cstdlib>
#include <string>

namespace linewire {

// The directory holding the device nodes. Builds made for the test suite
// (LINEWIRE_TEST_HOOKS) let LINEWIRE_TEST_DEV_DIR point it at a fixture
// directory; the shipped module always uses /dev.
inline std::string device_root() {
#ifdef LINEWIRE_TEST_HOOKS
    if (const char* dir = std::getenv("LINEWIRE_TEST_DEV_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
#endif
    return "/dev";
}

}  // namespace linewire
