/*
 * Reads the stream rate from GLASSHAND_STREAM_FPS and turns a rate into the tick's period in
 * milliseconds.
 */
#include "glasshand_daemon/viewer/ws_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace glasshand_daemon {

std::uint32_t get_stream_fps() {
    const char* raw = std::getenv("GLASSHAND_STREAM_FPS");
    if (!raw) return 10;
    std::string_view v(raw);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 10;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 10;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Unset, empty, non-digit or above 2^32−1 gives 10; 0 passes through.
        if (n > 0xFFFFFFFFull) return 10;
    }
    return static_cast<std::uint32_t>(n);
}

// Clamped to 1..1000: 0 gives 1000 ms, 30 gives 33 ms.
std::uint32_t frame_tick_period_ms(std::uint32_t fps) { return 1000 / std::clamp<std::uint32_t>(fps, 1, 1000); }

}  // namespace glasshand_daemon
