// The response records: the daemon's one-line answer to every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "glasshand_protocol/automation.hpp"
#include "glasshand_protocol/result.hpp"

namespace glasshand_protocol {

enum class ErrorCode : std::uint8_t {
    not_connected,
    already_connected,
    connection_failed,
    authentication_failed,
    timeout,
    invalid_request,
    not_supported,
    internal_error,
    session_not_found,
    ipc_error,
    daemon_not_running,
    clipboard_error,
    drive_error,
    automation_not_enabled,
    automation_error,
    element_not_found,
    stale_ref,
    command_failed,
};
inline constexpr std::size_t kErrorCodeCount = 18;

// The wire string ("not_connected", ...).
std::string_view to_string(ErrorCode code);
// The words shown in text output: the wire string with blanks for underscores, except
// "stale_ref", which reads "stale reference".
std::string words(ErrorCode code);
// The code whose wire string is exactly `text`.
std::optional<ErrorCode> error_code_from_string(std::string_view text);

enum class ConnectionState : std::uint8_t { disconnected, connecting, connected, failed };

// The wire string ("disconnected", ...).
std::string_view to_string(ConnectionState state);
// The name shown in text output ("Disconnected", "Connecting", "Connected", "Failed").
std::string_view display_name(ConnectionState state);

struct ErrorInfo {
    ErrorCode code = ErrorCode::internal_error;
    std::string message;
    bool operator==(const ErrorInfo&) const = default;
};

struct SessionInfo {
    std::string name;
    ConnectionState state = ConnectionState::disconnected;
    std::optional<std::string> host;
    std::optional<std::uint16_t> width;
    std::optional<std::uint16_t> height;
    std::uint32_t pid = 0;
    std::uint64_t uptime_secs = 0;
    bool operator==(const SessionInfo&) const = default;
};

struct SessionSummary {
    std::string name;
    ConnectionState state = ConnectionState::disconnected;
    std::optional<std::string> host;
    bool operator==(const SessionSummary&) const = default;
};

struct MappedDrive {
    std::string name;
    std::string path;
    bool operator==(const MappedDrive&) const = default;
};

struct OcrMatch {
    std::string text;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    bool operator==(const OcrMatch&) const = default;
};

// Value form of a match: an object with the seven entries in ascending key order
// (center_x, center_y, height, text, width, x, y). Never fails.
nlohmann::json to_value(const OcrMatch& match);

// The compact text of an in-memory value, keys in the value's own order (ascending for
// nlohmann::json), strings escaped as in every message. Never fails.
std::string encode_value(const nlohmann::json& value);

struct LocateResult {
    std::vector<OcrMatch> matches;
    std::uint32_t total_words = 0;  // counts recognised lines
    bool operator==(const LocateResult&) const = default;
};

// Kinds of ResponseData.
namespace response_kind {
struct Ok {
    bool operator==(const Ok&) const = default;
};
struct Connected {
    std::string host;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const Connected&) const = default;
};
struct Screenshot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string format;
    std::string base64;
    bool operator==(const Screenshot&) const = default;
};
struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
};
struct DriveList {
    std::vector<MappedDrive> drives;
    bool operator==(const DriveList&) const = default;
};
struct SessionList {
    std::vector<SessionSummary> sessions;
    bool operator==(const SessionList&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct WindowList {
    std::vector<WindowInfo> windows;
    bool operator==(const WindowList&) const = default;
};
}  // namespace response_kind

// The typed result, tagged by "type".
struct ResponseData {
    using Ok = response_kind::Ok;
    using Connected = response_kind::Connected;
    using Screenshot = response_kind::Screenshot;
    using Clipboard = response_kind::Clipboard;
    using DriveList = response_kind::DriveList;
    using SessionList = response_kind::SessionList;
    using Pong = response_kind::Pong;
    using WindowList = response_kind::WindowList;

    // Declaration order of the kinds; the records of "session_info", "snapshot", "element",
    // "automation_status", "run_result", "click_result" and "locate_result" are carried directly.
    using Kind = std::variant<Ok, Connected, Screenshot, Clipboard, SessionInfo, DriveList, SessionList, Pong,
                              AccessibilitySnapshot, ElementValue, WindowList, AutomationStatus, RunResult, ClickResult,
                              LocateResult>;
    Kind kind;

    ResponseData() : kind(Ok{}) {}
    template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&> &&
                                                !std::is_same_v<std::decay_t<K>, ResponseData>>>
    ResponseData(K&& k) : kind(std::forward<K>(k)) {}

    // The "type" value of this result ("ok", "connected", ...).
    std::string_view type_name() const;

    bool operator==(const ResponseData&) const = default;
};

struct Response {
    bool success = false;
    std::optional<ResponseData> data;
    std::optional<ErrorInfo> error;

    // success true with `data` (default: the "ok" kind).
    static Response ok(ResponseData data = ResponseData::Ok{});
    // success false, no data, error {code, message}. (Named `failure` because `error` is the field.)
    static Response failure(ErrorCode code, std::string_view message);

    bool operator==(const Response&) const = default;
};

// Compact JSON text of the response, without the line feed. Never fails.
std::string encode_response(const Response& response);
// Reads one response from one JSON text (surrounding whitespace allowed).
Result<Response> decode_response(std::string_view text);

}  // namespace glasshand_protocol
