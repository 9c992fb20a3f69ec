// The browser's messages to the viewer and their conversion into RDP fast-path input events.
#pragma once

#include "glasshand_daemon/rdp_session.hpp"

#include <glasshand_protocol/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace glasshand_daemon::ws_input {

using rdp_session::InputEvent;

// "input_mouse"
struct MouseInputPayload {
    std::string eventType;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::optional<std::string> button;
    std::optional<std::int32_t> deltaX;
    std::optional<std::int32_t> deltaY;
};

// "input_keyboard"
struct KeyboardInputPayload {
    std::string eventType;
    std::optional<std::string> key;
    std::optional<std::string> code;
    std::optional<std::string> text;
};

// "clipboard_get" (the format list is read and not used)
struct ClipboardGetPayload {
    std::optional<std::vector<std::string>> formats;
};

// "clipboard_set"
struct ClipboardSetPayload {
    std::string text;
};

using WsInputMessage = std::variant<MouseInputPayload, KeyboardInputPayload, ClipboardGetPayload, ClipboardSetPayload>;

// Parses one browser message: a JSON object tagged by "type" (anywhere in the object). Keys a
// payload does not name are ignored; null counts as absent for optional fields. Refused: invalid
// JSON or trailing text, a missing or unknown "type", a missing required field, a repeated field,
// a value of the wrong type or outside its integer range. The error text never quotes the message.
glasshand_protocol::Result<WsInputMessage> parse_input_message(std::string_view text);

// One pointer event for the four known event types (none for anything else, or a wheel event
// without a delta).
std::vector<InputEvent> mouse_to_fastpath(const MouseInputPayload& payload);

// One scancode event for "keyDown"/"keyUp" of a known key; for "char", press and release of every
// UTF-16 unit of `text`, or, for a server without Unicode input (`unicode_input` false), of the key
// that types each character on a US keyboard (with Shift around it where needed; characters no
// such key types are left out); nothing otherwise.
std::vector<InputEvent> keyboard_to_fastpath(const KeyboardInputPayload& payload, bool unicode_input = true);

// The scancode of the physical key (`code`), else of the lower-cased key value (`key`); with
// whether it is an extended key.
std::optional<std::pair<std::uint8_t, bool>> get_scancode_from_message(const KeyboardInputPayload& payload);

}  // namespace glasshand_daemon::ws_input
