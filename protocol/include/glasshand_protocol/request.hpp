// The request records: what the command-line client sends to a session's daemon, one per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "glasshand_protocol/automation.hpp"
#include "glasshand_protocol/result.hpp"
#include "glasshand_util/secret.hpp"

namespace glasshand_protocol {

enum class ImageFormat : std::uint8_t { png, jpeg };
enum class MouseButton : std::uint8_t { left, right, middle };
enum class ScrollDirection : std::uint8_t { up, down, left, right };

std::string_view to_string(ImageFormat v);
std::string_view to_string(MouseButton v);
std::string_view to_string(ScrollDirection v);

struct DriveMapping {
    std::string path;
    std::string name;
    bool operator==(const DriveMapping&) const = default;
};

// The drive under which a connect with Windows automation shares the agent's scripts; no drive of
// the user's may take this name.
inline constexpr std::string_view kAgentDriveName = "agent-automation";

struct ConnectRequest {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    glasshand_util::Secret password;  // wiped from memory when the record lets go of it
    std::optional<std::string> domain;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<DriveMapping> drives;
    bool enable_win_automation = false;
    std::uint16_t stream_port = 0;
    std::uint32_t stream_fps = 10;
    std::uint8_t stream_quality = 80;
    bool serve_viewer = false;
    bool operator==(const ConnectRequest&) const = default;
};

struct ScreenshotRequest {
    ImageFormat format = ImageFormat::png;
    bool operator==(const ScreenshotRequest&) const = default;
};

// Kinds of MouseRequest.
namespace mouse {
struct Move {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Move&) const = default;
};
struct Click {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Click&) const = default;
};
struct RightClick {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const RightClick&) const = default;
};
struct DoubleClick {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const DoubleClick&) const = default;
};
struct MiddleClick {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const MiddleClick&) const = default;
};
struct Drag {
    std::uint16_t from_x = 0;
    std::uint16_t from_y = 0;
    std::uint16_t to_x = 0;
    std::uint16_t to_y = 0;
    bool operator==(const Drag&) const = default;
};
struct ButtonDown {
    MouseButton button = MouseButton::left;
    bool operator==(const ButtonDown&) const = default;
};
struct ButtonUp {
    MouseButton button = MouseButton::left;
    bool operator==(const ButtonUp&) const = default;
};
}  // namespace mouse

// Tagged by "action" (flattened beside the request's "type").
struct MouseRequest {
    using Move = mouse::Move;
    using Click = mouse::Click;
    using RightClick = mouse::RightClick;
    using DoubleClick = mouse::DoubleClick;
    using MiddleClick = mouse::MiddleClick;
    using Drag = mouse::Drag;
    using ButtonDown = mouse::ButtonDown;
    using ButtonUp = mouse::ButtonUp;

    using Kind = std::variant<Move, Click, RightClick, DoubleClick, MiddleClick, Drag, ButtonDown, ButtonUp>;
    Kind kind;

    MouseRequest() : kind(Move{}) {}
    template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&> &&
                                                !std::is_same_v<std::decay_t<K>, MouseRequest>>>
    MouseRequest(K&& k) : kind(std::forward<K>(k)) {}
    bool operator==(const MouseRequest&) const = default;
};

// Kinds of KeyboardRequest.
namespace keyboard {
struct Type {
    std::string text;
    bool operator==(const Type&) const = default;
};
struct Press {
    std::string keys;
    bool operator==(const Press&) const = default;
};
struct KeyDown {
    std::string key;
    bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
    std::string key;
    bool operator==(const KeyUp&) const = default;
};
}  // namespace keyboard

// The daemon's pause after each character it types for a `Type` request; it answers after the last
// one, so a client waits this long per character on top of its time limit.
inline constexpr std::chrono::milliseconds kTypingPace{100};

// Tagged by "action".
struct KeyboardRequest {
    using Type = keyboard::Type;
    using Press = keyboard::Press;
    using KeyDown = keyboard::KeyDown;
    using KeyUp = keyboard::KeyUp;

    using Kind = std::variant<Type, Press, KeyDown, KeyUp>;
    Kind kind;

    KeyboardRequest() : kind(Type{}) {}
    template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&> &&
                                                !std::is_same_v<std::decay_t<K>, KeyboardRequest>>>
    KeyboardRequest(K&& k) : kind(std::forward<K>(k)) {}
    bool operator==(const KeyboardRequest&) const = default;
};

struct ScrollRequest {
    ScrollDirection direction = ScrollDirection::up;
    std::uint32_t amount = 3;
    std::optional<std::uint16_t> x;
    std::optional<std::uint16_t> y;
    bool operator==(const ScrollRequest&) const = default;
};

// Kinds of ClipboardRequest.
namespace clipboard {
struct Get {
    bool operator==(const Get&) const = default;
};
struct Set {
    std::string text;
    bool operator==(const Set&) const = default;
};
}  // namespace clipboard

// Tagged by "action".
struct ClipboardRequest {
    using Get = clipboard::Get;
    using Set = clipboard::Set;

    using Kind = std::variant<Get, Set>;
    Kind kind;

    ClipboardRequest() : kind(Get{}) {}
    template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&> &&
                                                !std::is_same_v<std::decay_t<K>, ClipboardRequest>>>
    ClipboardRequest(K&& k) : kind(std::forward<K>(k)) {}
    bool operator==(const ClipboardRequest&) const = default;
};

// Kinds of DriveRequest.
namespace drive {
struct List {
    bool operator==(const List&) const = default;
};
}  // namespace drive

// Tagged by "action".
struct DriveRequest {
    using List = drive::List;

    using Kind = std::variant<List>;
    Kind kind;

    DriveRequest() : kind(List{}) {}
    template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&> &&
                                                !std::is_same_v<std::decay_t<K>, DriveRequest>>>
    DriveRequest(K&& k) : kind(std::forward<K>(k)) {}
    bool operator==(const DriveRequest&) const = default;
};

struct LocateRequest {
    std::string text;
    bool pattern = false;
    bool ignore_case = true;
    bool all = false;
    bool operator==(const LocateRequest&) const = default;
};

// Kinds of Request.
namespace request_kind {
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
struct SessionInfo {
    bool operator==(const SessionInfo&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
}  // namespace request_kind

// One request line, tagged by "type".
struct Request {
    using Disconnect = request_kind::Disconnect;
    using SessionInfo = request_kind::SessionInfo;
    using Ping = request_kind::Ping;
    using Shutdown = request_kind::Shutdown;

    using Kind =
        std::variant<ConnectRequest, Disconnect, ScreenshotRequest, MouseRequest, KeyboardRequest, ScrollRequest,
                     ClipboardRequest, DriveRequest, AutomateRequest, LocateRequest, SessionInfo, Ping, Shutdown>;
    Kind kind;

    Request() : kind(Ping{}) {}
    template <class K,
              class = std::enable_if_t<std::is_constructible_v<Kind, K&&> && !std::is_same_v<std::decay_t<K>, Request>>>
    Request(K&& k) : kind(std::forward<K>(k)) {}

    // The "type" value of this request ("connect", "mouse", ...).
    std::string_view type_name() const;

    bool operator==(const Request&) const = default;
};

// Compact JSON text of the request, without the line feed. Never fails.
std::string encode_request(const Request& request);
// Reads one request from one JSON text (surrounding whitespace allowed).
Result<Request> decode_request(std::string_view text);

}  // namespace glasshand_protocol
