/*
 * Turns the browser's JSON messages into typed payloads, and turns mouse and keyboard payloads
 * into RDP fast-path events. parse_input_message checks the object and its string type tag, then
 * passes a Fields view to one parser per type; Fields rejects any field that appears twice. Key
 * presses are looked up first by physical code, then by lowercased key name. Typed text becomes
 * either US-layout key strokes with Shift, or UTF-16 Unicode events, depending on what the session
 * accepts.
 */
#include "glasshand_daemon/viewer/ws_input.hpp"

#include "glasshand_daemon/text.hpp"

#include <glasshand_protocol/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace glasshand_daemon::ws_input {

namespace json = glasshand_protocol::json;
using glasshand_protocol::err;
using glasshand_protocol::Result;
using rdp_session::KeyboardEvent;
using rdp_session::MouseEvent;
using rdp_session::UnicodeEvent;

namespace {

// ---- parsing ------------------------------------------------------------------------------------

// Browser messages are flat objects; keys that no payload names may hold anything, within reason.
constexpr int kMaxMessageDepth = 16;

// Reads the number into an int64 and then checks it against Int's range. For example, 70000 or -1
// given for a uint16 field is reported as out of range.
template <class Int>
Result<Int> integer_field(const json::Value& v, std::string_view name) {
    if (!v.is_integer()) return err("field `" + std::string(name) + "`: expected an integer");
    std::int64_t n = 0;
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || ptr != last || n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
        return err("field `" + std::string(name) + "`: integer out of range");
    return static_cast<Int>(n);
}

Result<std::string> string_field(const json::Value& v, std::string_view name) {
    if (v.kind != json::Value::Kind::string) return err("field `" + std::string(name) + "`: expected a string");
    return v.text;
}

// The members of one object, each named field at most once.
class Fields {
public:
    // Holds a reference, so the parsed object must outlive the Fields.
    explicit Fields(const json::Value& object) : object_(object) {}

    // The value of `name` (null when absent); an error when it is given twice.
    Result<const json::Value*> find(std::string_view name) const {
        // Every member is scanned, not just up to the first match, so that a duplicate is found.
        const json::Value* found = nullptr;
        for (const auto& m : object_.members) {
            if (m.key != name) continue;
            if (found) return err("duplicate field `" + std::string(name) + "`");
            found = &m.value;
        }
        return found;
    }

    template <class T, class Read>
    Result<T> required(std::string_view name, Read read) const {
        auto v = find(name);
        if (!v) return err(v.error());
        // A field given as null counts as missing.
        if (!*v || (*v)->is_null()) return err("missing field `" + std::string(name) + "`");
        return read(**v, name);
    }

    template <class T, class Read>
    Result<std::optional<T>> optional(std::string_view name, Read read) const {
        auto v = find(name);
        if (!v) return err(v.error());
        // An absent or null field gives an empty optional, but a present field of the wrong kind
        // is an error.
        if (!*v || (*v)->is_null()) return std::optional<T>();
        auto r = read(**v, name);
        if (!r) return err(r.error());
        return std::optional<T>(std::move(r).value());
    }

private:
    const json::Value& object_;
};

// Declares `var_r` and `var` in the enclosing scope and returns the error early. It can only be
// used in functions that return a Result.
#define GH_TRY(var, expr)                      \
    auto var##_r = (expr);                     \
    if (!var##_r) return err(var##_r.error()); \
    auto var = std::move(var##_r).value()

Result<std::vector<std::string>> string_list(const json::Value& v, std::string_view name) {
    if (v.kind != json::Value::Kind::array) return err("field `" + std::string(name) + "`: expected a list");
    std::vector<std::string> out;
    for (const auto& item : v.items) {
        if (item.kind != json::Value::Kind::string)
            return err("field `" + std::string(name) + "`: expected a list of strings");
        out.push_back(item.text);
    }
    return out;
}

// x and y must fit in 16 bits, and the wheel deltas in 32. eventType is not checked here; event
// names that mouse_to_fastpath does not know produce no events.
Result<WsInputMessage> parse_mouse(const Fields& f) {
    MouseInputPayload p;
    GH_TRY(event_type, f.required<std::string>("eventType", string_field));
    GH_TRY(x, f.required<std::uint16_t>("x", integer_field<std::uint16_t>));
    GH_TRY(y, f.required<std::uint16_t>("y", integer_field<std::uint16_t>));
    GH_TRY(button, f.optional<std::string>("button", string_field));
    GH_TRY(dx, f.optional<std::int32_t>("deltaX", integer_field<std::int32_t>));
    GH_TRY(dy, f.optional<std::int32_t>("deltaY", integer_field<std::int32_t>));
    p.eventType = std::move(event_type);
    p.x = x;
    p.y = y;
    p.button = std::move(button);
    p.deltaX = dx;
    p.deltaY = dy;
    return WsInputMessage(std::move(p));
}

// Every key field is optional here; a message that names no known key gives no events later.
Result<WsInputMessage> parse_keyboard(const Fields& f) {
    KeyboardInputPayload p;
    GH_TRY(event_type, f.required<std::string>("eventType", string_field));
    GH_TRY(key, f.optional<std::string>("key", string_field));
    GH_TRY(code, f.optional<std::string>("code", string_field));
    GH_TRY(text, f.optional<std::string>("text", string_field));
    p.eventType = std::move(event_type);
    p.key = std::move(key);
    p.code = std::move(code);
    p.text = std::move(text);
    return WsInputMessage(std::move(p));
}

Result<WsInputMessage> parse_clipboard_get(const Fields& f) {
    GH_TRY(formats, f.optional<std::vector<std::string>>("formats", string_list));
    return WsInputMessage(ClipboardGetPayload{std::move(formats)});
}

Result<WsInputMessage> parse_clipboard_set(const Fields& f) {
    // The text is required, and may be empty.
    GH_TRY(text, f.required<std::string>("text", string_field));
    return WsInputMessage(ClipboardSetPayload{std::move(text)});
}

#undef GH_TRY

// ---- key tables ---------------------------------------------------------------------------------

// A value above 0xFF stands for the low byte with the extended flag.
using KeyTable = std::unordered_map<std::string_view, std::uint16_t>;

// Keyed by physical key code, which does not depend on the keyboard layout.
const KeyTable& code_table() {
    // clang-format off
    static const KeyTable table{
        {"KeyA", 0x1E}, {"KeyB", 0x30}, {"KeyC", 0x2E}, {"KeyD", 0x20}, {"KeyE", 0x12}, {"KeyF", 0x21},
        {"KeyG", 0x22}, {"KeyH", 0x23}, {"KeyI", 0x17}, {"KeyJ", 0x24}, {"KeyK", 0x25}, {"KeyL", 0x26},
        {"KeyM", 0x32}, {"KeyN", 0x31}, {"KeyO", 0x18}, {"KeyP", 0x19}, {"KeyQ", 0x10}, {"KeyR", 0x13},
        {"KeyS", 0x1F}, {"KeyT", 0x14}, {"KeyU", 0x16}, {"KeyV", 0x2F}, {"KeyW", 0x11}, {"KeyX", 0x2D},
        {"KeyY", 0x15}, {"KeyZ", 0x2C},
        {"Digit0", 0x0B}, {"Digit1", 0x02}, {"Digit2", 0x03}, {"Digit3", 0x04}, {"Digit4", 0x05},
        {"Digit5", 0x06}, {"Digit6", 0x07}, {"Digit7", 0x08}, {"Digit8", 0x09}, {"Digit9", 0x0A},
        {"F1", 0x3B}, {"F2", 0x3C}, {"F3", 0x3D}, {"F4", 0x3E}, {"F5", 0x3F}, {"F6", 0x40},
        {"F7", 0x41}, {"F8", 0x42}, {"F9", 0x43}, {"F10", 0x44}, {"F11", 0x57}, {"F12", 0x58},
        {"ShiftLeft", 0x2A}, {"ShiftRight", 0x36}, {"ControlLeft", 0x1D}, {"ControlRight", 0x11D},
        {"AltLeft", 0x38}, {"AltRight", 0x138}, {"MetaLeft", 0x15B}, {"MetaRight", 0x15C},
        {"ArrowUp", 0x148}, {"ArrowDown", 0x150}, {"ArrowLeft", 0x14B}, {"ArrowRight", 0x14D},
        {"Home", 0x147}, {"End", 0x14F}, {"PageUp", 0x149}, {"PageDown", 0x151},
        {"Insert", 0x152}, {"Delete", 0x153},
        {"Backspace", 0x0E}, {"Tab", 0x0F}, {"Enter", 0x1C}, {"NumpadEnter", 0x11C}, {"Escape", 0x01},
        {"Space", 0x39}, {"CapsLock", 0x3A},
        {"Minus", 0x0C}, {"Equal", 0x0D}, {"BracketLeft", 0x1A}, {"BracketRight", 0x1B},
        {"Backslash", 0x2B}, {"Semicolon", 0x27}, {"Quote", 0x28}, {"Backquote", 0x29},
        {"Comma", 0x33}, {"Period", 0x34}, {"Slash", 0x35},
        {"NumLock", 0x45}, {"ScrollLock", 0x46}, {"PrintScreen", 0x137}, {"Pause", 0x45},
        {"Numpad0", 0x52}, {"Numpad1", 0x4F}, {"Numpad2", 0x50}, {"Numpad3", 0x51}, {"Numpad4", 0x4B},
        {"Numpad5", 0x4C}, {"Numpad6", 0x4D}, {"Numpad7", 0x47}, {"Numpad8", 0x48}, {"Numpad9", 0x49},
        {"NumpadAdd", 0x4E}, {"NumpadSubtract", 0x4A}, {"NumpadMultiply", 0x37}, {"NumpadDivide", 0x135},
        {"NumpadDecimal", 0x53},
    };
    // clang-format on
    return table;
}

// Keyed by lowercased key names and single characters. The lookups lowercase the key first, and
// us_key_for relies on the character entries.
const KeyTable& key_table() {
    // clang-format off
    static const KeyTable table{
        {"ctrl", 0x1D}, {"control", 0x1D}, {"alt", 0x38}, {"shift", 0x2A}, {"meta", 0x15B},
        {"escape", 0x01}, {"esc", 0x01},
        {"f1", 0x3B}, {"f2", 0x3C}, {"f3", 0x3D}, {"f4", 0x3E}, {"f5", 0x3F}, {"f6", 0x40},
        {"f7", 0x41}, {"f8", 0x42}, {"f9", 0x43}, {"f10", 0x44}, {"f11", 0x57}, {"f12", 0x58},
        {"tab", 0x0F}, {"enter", 0x1C}, {"backspace", 0x0E}, {"space", 0x39}, {"capslock", 0x3A},
        {"arrowup", 0x148}, {"arrowdown", 0x150}, {"arrowleft", 0x14B}, {"arrowright", 0x14D},
        {"up", 0x148}, {"down", 0x150}, {"left", 0x14B}, {"right", 0x14D},
        {"insert", 0x152}, {"delete", 0x153}, {"home", 0x147}, {"end", 0x14F},
        {"pageup", 0x149}, {"pagedown", 0x151},
        {"1", 0x02}, {"2", 0x03}, {"3", 0x04}, {"4", 0x05}, {"5", 0x06}, {"6", 0x07}, {"7", 0x08},
        {"8", 0x09}, {"9", 0x0A}, {"0", 0x0B},
        {"a", 0x1E}, {"b", 0x30}, {"c", 0x2E}, {"d", 0x20}, {"e", 0x12}, {"f", 0x21}, {"g", 0x22},
        {"h", 0x23}, {"i", 0x17}, {"j", 0x24}, {"k", 0x25}, {"l", 0x26}, {"m", 0x32}, {"n", 0x31},
        {"o", 0x18}, {"p", 0x19}, {"q", 0x10}, {"r", 0x13}, {"s", 0x1F}, {"t", 0x14}, {"u", 0x16},
        {"v", 0x2F}, {"w", 0x11}, {"x", 0x2D}, {"y", 0x15}, {"z", 0x2C},
        {" ", 0x39}, {"-", 0x0C}, {"=", 0x0D}, {"[", 0x1A}, {"]", 0x1B}, {"\\", 0x2B},
        {";", 0x27}, {"'", 0x28}, {"`", 0x29}, {",", 0x33}, {".", 0x34}, {"/", 0x35},
    };
    // clang-format on
    return table;
}

// For example, 0x148 gives (0x48, true) and 0x1E gives (0x1E, false).
std::pair<std::uint8_t, bool> split_value(std::uint16_t v) { return {static_cast<std::uint8_t>(v & 0xFF), v > 0xFF}; }

// The wheel rotation travels as 9 bits (eight of magnitude and a sign flag): beyond that range a
// rotation would wrap around, so a large delta is held at a full turn of the range instead.
constexpr std::int32_t kMaxWheelRotation = 255;

// For example, a delta of 1000 becomes 255 and a delta of -300 becomes -255.
std::int16_t wheel_rotation(std::int32_t delta) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(delta, -kMaxWheelRotation, kMaxWheelRotation));
}

constexpr std::uint8_t kLeftShift = 0x2A;

// The key that types `c` on a US keyboard, and whether Shift is held for it.
std::optional<std::pair<std::uint8_t, bool>> us_key_for(char32_t c) {
    // Each character in `shifted` pairs with the one at the same position in `unshifted`. For
    // example, '!' maps to '1' with Shift, and '?' maps to '/' with Shift.
    static constexpr std::string_view shifted = "!@#$%^&*()_+{}|:\"~<>?";
    static constexpr std::string_view unshifted = "1234567890-=[]\\;'`,./";
    bool shift = false;
    if (c >= 'A' && c <= 'Z') {
        c = c - 'A' + 'a';
        shift = true;
    } else if (c < 0x80) {
        if (const auto at = shifted.find(static_cast<char>(c)); at != std::string_view::npos) {
            c = static_cast<unsigned char>(unshifted[at]);
            shift = true;
        }
    }
    // Characters outside ASCII have no US key. Neither do ASCII characters that key_table lacks,
    // such as a line break.
    if (c >= 0x80) return std::nullopt;
    const std::string name(1, static_cast<char>(c));
    const auto& keys = key_table();
    const auto it = keys.find(name);
    if (it == keys.end()) return std::nullopt;
    return std::pair<std::uint8_t, bool>(split_value(it->second).first, shift);
}

}  // namespace

Result<WsInputMessage> parse_input_message(std::string_view text) {
    // The depth limit bounds nesting in any field, including fields that no payload reads.
    auto parsed = json::parse(text, kMaxMessageDepth);
    if (!parsed) return err(parsed.error());
    const json::Value& root = parsed.value();
    if (root.kind != json::Value::Kind::object) return err(std::string("expected a JSON object"));
    Fields fields(root);
    auto tag = fields.find("type");
    if (!tag) return err(tag.error());
    // A type field that is present but null counts as a wrong kind, not as missing.
    if (!*tag) return err(std::string("missing field `type`"));
    if ((*tag)->kind != json::Value::Kind::string) return err(std::string("field `type`: expected a string"));
    const std::string& type = (*tag)->text;
    if (type == "input_mouse") return parse_mouse(fields);
    if (type == "input_keyboard") return parse_keyboard(fields);
    if (type == "clipboard_get") return parse_clipboard_get(fields);
    if (type == "clipboard_set") return parse_clipboard_set(fields);
    return err(std::string(
        "unknown message type, expected one of `input_mouse`, `input_keyboard`, `clipboard_get`, `clipboard_set`"));
}

std::vector<InputEvent> mouse_to_fastpath(const MouseInputPayload& p) {
    // The left button is the default when the button is absent or not "right" or "middle".
    std::uint16_t button = rdp_session::PTRFLAGS_BUTTON1;
    if (p.button == "right")
        button = rdp_session::PTRFLAGS_BUTTON2;
    else if (p.button == "middle")
        button = rdp_session::PTRFLAGS_BUTTON3;

    const std::string& t = p.eventType;
    if (t == "mouseMoved") return {MouseEvent{rdp_session::PTRFLAGS_MOVE, 0, p.x, p.y}};
    if (t == "mousePressed")
        return {MouseEvent{static_cast<std::uint16_t>(button | rdp_session::PTRFLAGS_DOWN), 0, p.x, p.y}};
    if (t == "mouseReleased") return {MouseEvent{button, 0, p.x, p.y}};
    if (t == "mouseWheel") {
        // The browser's deltaY grows downwards, an RDP rotation upwards; deltaX and a horizontal
        // rotation both grow to the right. A rotation of 0 turns nothing, and a server may still take
        // it for a turn upwards: the page's sideways swipe (deltaY 0) sends nothing.
        if (p.deltaY) {
            // For example, a deltaY of 120 gives a rotation of -120, and a deltaY of -500 is
            // clamped to -255 and then gives 255. A present deltaY of 0 sends nothing, even if
            // there is a deltaX.
            const auto up = static_cast<std::int16_t>(-wheel_rotation(*p.deltaY));
            if (up == 0) return {};
            return {MouseEvent{rdp_session::PTRFLAGS_WHEEL, up, p.x, p.y}};
        }
        if (p.deltaX && *p.deltaX != 0)
            return {MouseEvent{rdp_session::PTRFLAGS_HWHEEL, wheel_rotation(*p.deltaX), p.x, p.y}};
    }
    return {};
}

// The physical code comes first, and the key name is used only if the code is absent or unknown.
// For example, with no code and a key of "Enter", "enter" is looked up.
std::optional<std::pair<std::uint8_t, bool>> get_scancode_from_message(const KeyboardInputPayload& p) {
    if (p.code) {
        const auto& codes = code_table();
        if (auto it = codes.find(*p.code); it != codes.end()) return split_value(it->second);
    }
    if (p.key) {
        const auto& keys = key_table();
        const std::string lower = text::to_lower(*p.key);
        if (auto it = keys.find(lower); it != keys.end()) return split_value(it->second);
    }
    return std::nullopt;
}

std::vector<InputEvent> keyboard_to_fastpath(const KeyboardInputPayload& p, bool unicode_input) {
    const std::string& t = p.eventType;
    // A key press or release becomes one event, with the extended flag taken from the table value.
    if (t == "keyDown" || t == "keyUp") {
        auto sc = get_scancode_from_message(p);
        if (!sc) return {};
        std::uint8_t flags = sc->second ? rdp_session::KBDFLAGS_EXTENDED : 0;
        if (t == "keyUp") flags |= rdp_session::KBDFLAGS_RELEASE;
        return {KeyboardEvent{flags, sc->first}};
    }
    // Each typed character becomes Shift down if needed, then the key pressed and released, then
    // Shift up. For example, "A!" gives 8 events. Characters with no US key are skipped.
    if (t == "char" && p.text && !unicode_input) {
        std::vector<InputEvent> events;
        for (char32_t cp : text::decode_utf8(*p.text)) {
            const auto key = us_key_for(cp);
            if (!key) continue;
            if (key->second) events.push_back(KeyboardEvent{0, kLeftShift});
            events.push_back(KeyboardEvent{0, key->first});
            events.push_back(KeyboardEvent{rdp_session::KBDFLAGS_RELEASE, key->first});
            if (key->second) events.push_back(KeyboardEvent{rdp_session::KBDFLAGS_RELEASE, kLeftShift});
        }
        return events;
    }
    if (t == "char" && p.text) {
        std::vector<InputEvent> events;
        // Each UTF-16 unit is pressed and released. A character outside the Basic Multilingual
        // Plane has two units and so gives four events.
        for (char32_t cp : text::decode_utf8(*p.text))
            for (std::uint16_t unit : text::utf16_units(cp)) {
                events.push_back(UnicodeEvent{0, unit});
                events.push_back(UnicodeEvent{rdp_session::KBDFLAGS_RELEASE, unit});
            }
        return events;
    }
    // Any other event type, or a "char" with no text, gives no events.
    return {};
}

}  // namespace glasshand_daemon::ws_input
