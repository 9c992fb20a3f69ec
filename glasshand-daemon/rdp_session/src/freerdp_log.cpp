/*
 * Routes FreeRDP's WLog output into spdlog through a callback appender that is installed once on
 * the root logger, at a level taken from spdlog's level at that moment. Each error-or-worse line
 * also goes to the calling thread's observer before it is logged, so a connecting thread can react
 * to failures that FreeRDP reports only in its log.
 */
#include "freerdp_log.hpp"

#include <winpr/wlog.h>

#include <spdlog/spdlog.h>

#include <mutex>

namespace glasshand_daemon::rdp_session {
namespace {

// Per thread, so an observer set on one session's connect thread never sees lines logged by other
// threads; it is empty until set, which forward checks.
thread_local FreerdpErrorObserver t_observer;

BOOL forward(const wLogMessage* msg) {
    // Lines without text are skipped, observer included.
    if (msg == nullptr || msg->TextString == nullptr) return TRUE;
    const std::string_view text(msg->TextString);
    // The observer runs before spdlog gets the line.
    if (msg->Level >= WLOG_ERROR && t_observer) t_observer(text);
    switch (msg->Level) {
        case WLOG_TRACE: spdlog::trace("freerdp: {}", text); break;
        case WLOG_DEBUG: spdlog::debug("freerdp: {}", text); break;
        case WLOG_INFO: spdlog::info("freerdp: {}", text); break;
        case WLOG_WARN: spdlog::warn("freerdp: {}", text); break;
        // Covers WLOG_ERROR and any higher level, such as fatal.
        default: spdlog::error("freerdp: {}", text); break;
    }
    return TRUE;
}

}  // namespace

void install_freerdp_log_forwarding() {
    static std::once_flag once;
    std::call_once(once, [] {
        wLog* root = WLog_GetRoot();
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
        wLogCallbacks callbacks{};
        callbacks.message = forward;
        WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
        // Stays at error when spdlog is at error, critical or off; spdlog's trace maps to
        // WLOG_DEBUG.
        DWORD level = WLOG_ERROR;  // error lines are always needed while connecting
        switch (spdlog::get_level()) {
            case spdlog::level::trace:
            case spdlog::level::debug: level = WLOG_DEBUG; break;
            case spdlog::level::info: level = WLOG_INFO; break;
            case spdlog::level::warn: level = WLOG_WARN; break;
            default: break;
        }
        WLog_SetLogLevel(root, level);
    });
}

// Passing nullptr leaves an empty function, which forward treats as no observer.
void set_thread_error_observer(FreerdpErrorObserver observer) { t_observer = std::move(observer); }

}  // namespace glasshand_daemon::rdp_session
