// Wire strings of the enumerations, in declaration order. (The kinds of the tagged types carry
// their own wire names in their tables.)
#pragma once

#include <array>
#include <string_view>

namespace glasshand_protocol::names {

using namespace std::string_view_literals;

// to_string indexes these arrays by the enumerator's integer value, so each string must sit at the
// position of its enumerator, and every enumerator needs an entry.
inline constexpr std::array kImageFormat{"png"sv, "jpeg"sv};
inline constexpr std::array kMouseButton{"left"sv, "right"sv, "middle"sv};
inline constexpr std::array kScrollDirection{"up"sv, "down"sv, "left"sv, "right"sv};
inline constexpr std::array kWindowAction{"list"sv, "focus"sv, "maximize"sv, "minimize"sv, "restore"sv, "close"sv};
inline constexpr std::array kWaitState{"visible"sv, "enabled"sv, "gone"sv};
inline constexpr std::array kAutomationScrollDirection{"up"sv, "down"sv, "left"sv, "right"sv};
inline constexpr std::array kConnectionState{"disconnected"sv, "connecting"sv, "connected"sv, "failed"sv};
// Kept in the same order as kConnectionState; display_name returns these, while kConnectionState
// holds the wire form.
inline constexpr std::array kConnectionStateDisplay{"Disconnected"sv, "Connecting"sv, "Connected"sv, "Failed"sv};
// error_code_from_string scans this array and casts the matching index back to ErrorCode.
inline constexpr std::array kErrorCode{
    "not_connected"sv,
    "already_connected"sv,
    "connection_failed"sv,
    "authentication_failed"sv,
    "timeout"sv,
    "invalid_request"sv,
    "not_supported"sv,
    "internal_error"sv,
    "session_not_found"sv,
    "ipc_error"sv,
    "daemon_not_running"sv,
    "clipboard_error"sv,
    "drive_error"sv,
    "automation_not_enabled"sv,
    "automation_error"sv,
    "element_not_found"sv,
    "stale_ref"sv,
    "command_failed"sv,
};

}  // namespace glasshand_protocol::names
