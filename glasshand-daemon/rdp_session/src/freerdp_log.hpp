#pragma once
#include <functional>
#include <string_view>

namespace glasshand_daemon::rdp_session {

// Sends FreeRDP's own log (WLog) to spdlog instead of stdout. Idempotent; the
// FreeRDP level follows spdlog's current level but never goes below debug
// (trace would dump protocol buffers).
void install_freerdp_log_forwarding();

// A per-thread observer of FreeRDP's error lines, used while connecting.
using FreerdpErrorObserver = std::function<void(std::string_view text)>;
void set_thread_error_observer(FreerdpErrorObserver observer);

}  // namespace glasshand_daemon::rdp_session
