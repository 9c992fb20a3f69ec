// Wire strings of the enumerations and tag values of the tagged types, in declaration order.
#pragma once

#include <array>
#include <string_view>

namespace glasshand_protocol::names {

using namespace std::string_view_literals;

inline constexpr std::array kImageFormat{"png"sv, "jpeg"sv};
inline constexpr std::array kMouseButton{"left"sv, "right"sv, "middle"sv};
inline constexpr std::array kScrollDirection{"up"sv, "down"sv, "left"sv, "right"sv};
inline constexpr std::array kWindowAction{"list"sv, "focus"sv, "maximize"sv, "minimize"sv, "restore"sv, "close"sv};
inline constexpr std::array kWaitState{"visible"sv, "enabled"sv, "gone"sv};
inline constexpr std::array kAutomationScrollDirection{"up"sv, "down"sv, "left"sv, "right"sv};
inline constexpr std::array kConnectionState{"disconnected"sv, "connecting"sv, "connected"sv, "failed"sv};
inline constexpr std::array kConnectionStateDisplay{"Disconnected"sv, "Connecting"sv, "Connected"sv, "Failed"sv};
inline constexpr std::array kErrorCode{
    "not_connected"sv,      "already_connected"sv, "connection_failed"sv,  "authentication_failed"sv,
    "timeout"sv,            "invalid_request"sv,   "not_supported"sv,      "internal_error"sv,
    "session_not_found"sv,  "ipc_error"sv,         "daemon_not_running"sv, "clipboard_error"sv,
    "drive_error"sv,        "automation_not_enabled"sv, "automation_error"sv, "element_not_found"sv,
    "stale_ref"sv,          "command_failed"sv,
};

inline constexpr std::array kRequestTags{"connect"sv,  "disconnect"sv, "screenshot"sv,   "mouse"sv, "keyboard"sv,
                                         "scroll"sv,   "clipboard"sv,  "drive"sv,        "automate"sv,
                                         "locate"sv,   "session_info"sv, "ping"sv,       "shutdown"sv};
inline constexpr std::array kMouseTags{"move"sv,         "click"sv, "right_click"sv, "double_click"sv,
                                       "middle_click"sv, "drag"sv,  "button_down"sv, "button_up"sv};
inline constexpr std::array kKeyboardTags{"type"sv, "press"sv, "key_down"sv, "key_up"sv};
inline constexpr std::array kClipboardTags{"get"sv, "set"sv};
inline constexpr std::array kDriveTags{"list"sv};
inline constexpr std::array kAutomateTags{"snapshot"sv, "get"sv,    "focus"sv,  "click"sv,       "select"sv,
                                          "toggle"sv,   "expand"sv, "collapse"sv, "context_menu"sv, "fill"sv,
                                          "clear"sv,    "scroll"sv, "window"sv, "run"sv,         "wait_for"sv,
                                          "status"sv};
inline constexpr std::array kResponseDataTags{
    "ok"sv,       "connected"sv,   "screenshot"sv,        "clipboard"sv,  "session_info"sv,
    "drive_list"sv, "session_list"sv, "pong"sv,           "snapshot"sv,   "element"sv,
    "window_list"sv, "automation_status"sv, "run_result"sv, "click_result"sv, "locate_result"sv};

}  // namespace glasshand_protocol::names
