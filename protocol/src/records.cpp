// Names, constructors and helpers of the records (everything but the JSON codecs).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "glasshand_protocol/automation.hpp"
#include "glasshand_protocol/json.hpp"
#include "glasshand_protocol/request.hpp"
#include "glasshand_protocol/response.hpp"
#include "tables.hpp"

namespace glasshand_protocol {

// Looks up the name by the enumerator's integer value, so the value must be one of the declared
// enumerators.
std::string_view to_string(ImageFormat v) { return names::kImageFormat[static_cast<std::size_t>(v)]; }
std::string_view to_string(MouseButton v) { return names::kMouseButton[static_cast<std::size_t>(v)]; }
std::string_view to_string(ScrollDirection v) { return names::kScrollDirection[static_cast<std::size_t>(v)]; }
std::string_view to_string(WindowAction v) { return names::kWindowAction[static_cast<std::size_t>(v)]; }
std::string_view to_string(WaitState v) { return names::kWaitState[static_cast<std::size_t>(v)]; }
std::string_view to_string(AutomationScrollDirection v) {
    return names::kAutomationScrollDirection[static_cast<std::size_t>(v)];
}
std::string_view to_string(ErrorCode code) { return names::kErrorCode[static_cast<std::size_t>(code)]; }
// Underscores become spaces, so session_not_found reads "session not found"; stale_ref is the one
// code with its own wording.
std::string words(ErrorCode code) {
    if (code == ErrorCode::stale_ref) return "stale reference";
    std::string text(to_string(code));
    for (char& c : text) {
        if (c == '_') c = ' ';
    }
    return text;
}
std::string_view to_string(ConnectionState state) { return names::kConnectionState[static_cast<std::size_t>(state)]; }
std::string_view display_name(ConnectionState state) {
    return names::kConnectionStateDisplay[static_cast<std::size_t>(state)];
}

// Does a linear, exact and case-sensitive search over the wire names. An unknown name gives
// nullopt, so "Timeout" does not match timeout.
std::optional<ErrorCode> error_code_from_string(std::string_view text) {
    for (std::size_t i = 0; i < names::kErrorCode.size(); ++i) {
        if (names::kErrorCode[i] == text) return static_cast<ErrorCode>(i);
    }
    return std::nullopt;
}

// kind.index() is the position of the active alternative, which indexes the name table of
// codec::Tagged for that type.
std::string_view Request::type_name() const { return codec::Tagged<Request>::names[kind.index()]; }
std::string_view ResponseData::type_name() const { return codec::Tagged<ResponseData>::names[kind.index()]; }
std::string_view AutomateRequest::op() const { return codec::Tagged<AutomateRequest>::names[kind.index()]; }

// ok sets success with data; failure below clears success and stores an ErrorInfo holding the code
// and a copy of message.
Response Response::ok(ResponseData data) {
    Response r;
    r.success = true;
    r.data = std::move(data);
    return r;
}

Response Response::failure(ErrorCode code, std::string_view message) {
    Response r;
    r.success = false;
    r.error = ErrorInfo{code, std::string(message)};
    return r;
}

// Compares two element trees without recursion (trees built by the daemon may be deep).
bool AccessibilityElement::operator==(const AccessibilityElement& other) const {
    // An explicit stack of node pairs replaces recursion. Children are pushed only after a node's
    // own fields and child counts match, so the stack never pairs children from lists of unequal
    // length.
    std::vector<std::pair<const AccessibilityElement*, const AccessibilityElement*>> todo{{this, &other}};
    while (!todo.empty()) {
        auto [a, b] = todo.back();
        todo.pop_back();
        if (a->ref != b->ref || a->role != b->role || a->name != b->name || a->automation_id != b->automation_id ||
            a->class_name != b->class_name || a->bounds != b->bounds || a->states != b->states ||
            a->value != b->value || a->patterns != b->patterns || a->children.size() != b->children.size()) {
            return false;
        }
        // Children are pushed in order and popped from the back, so the last child is compared
        // first; the result is the same either way.
        for (std::size_t i = 0; i < a->children.size(); ++i) todo.emplace_back(&a->children[i], &b->children[i]);
    }
    return true;
}

// The text goes through sanitize_utf8 because nlohmann::json's dump throws on invalid UTF-8 by
// default; the numeric fields are stored as they are.
nlohmann::json to_value(const OcrMatch& match) {
    nlohmann::json v = nlohmann::json::object();
    v["text"] = json::sanitize_utf8(match.text);
    v["x"] = match.x;
    v["y"] = match.y;
    v["width"] = match.width;
    v["height"] = match.height;
    v["center_x"] = match.center_x;
    v["center_y"] = match.center_y;
    return v;
}

namespace {

// Walks an nlohmann::json tree into the Writer recursively. Default nlohmann::json objects iterate
// their keys in sorted order, so objects come out sorted by key, and keys and strings are escaped
// by write_string.
void write_value(json::Writer& w, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::object:
            w.begin_object();
            for (const auto& [key, item] : value.items()) {
                w.key(key);
                write_value(w, item);
            }
            w.end_object();
            break;
        case Type::array:
            w.begin_array();
            for (const auto& item : value) write_value(w, item);
            w.end_array();
            break;
        case Type::string: w.string(value.get_ref<const std::string&>()); break;
        case Type::boolean: w.boolean(value.get<bool>()); break;
        case Type::number_integer: w.integer(value.get<std::int64_t>()); break;
        case Type::number_unsigned: w.unsigned_integer(value.get<std::uint64_t>()); break;
        // Floating point numbers reuse nlohmann's own text, which writes NaN and infinity as null.
        case Type::number_float: w.number_text(value.dump()); break;
        default: w.null_value(); break;  // null, and binary (which no record holds)
    }
}

}  // namespace

// Produces compact text through json::Writer rather than dump, so strings get write_string's
// escaping and replacement of invalid UTF-8.
std::string encode_value(const nlohmann::json& value) {
    json::Writer w;
    write_value(w, value);
    return w.take();
}

namespace {

// Every user string in a request passes through here and is sanitised before it enters the tree.
nlohmann::json text_value(const std::string& s) { return json::sanitize_utf8(s); }

// Visitor over the kinds of AutomateRequest: each overload writes that kind's fields into v and
// adds optional fields only when they are set. Status adds nothing, so its object holds only op.
struct ValueForm {
    nlohmann::json& v;

    void operator()(const AutomateRequest::Snapshot& k) const {
        v["interactive_only"] = k.interactive_only;
        v["compact"] = k.compact;
        v["max_depth"] = k.max_depth;
        if (k.selector) v["selector"] = text_value(*k.selector);
        v["focused"] = k.focused;
    }
    void operator()(const AutomateRequest::Get& k) const {
        v["selector"] = text_value(k.selector);
        if (k.property) v["property"] = text_value(*k.property);
    }
    void operator()(const AutomateRequest::Focus& k) const { v["selector"] = text_value(k.selector); }
    void operator()(const AutomateRequest::Click& k) const {
        v["selector"] = text_value(k.selector);
        v["double_click"] = k.double_click;
    }
    void operator()(const AutomateRequest::Select& k) const {
        v["selector"] = text_value(k.selector);
        if (k.item) v["item"] = text_value(*k.item);
    }
    void operator()(const AutomateRequest::Toggle& k) const {
        v["selector"] = text_value(k.selector);
        if (k.state) v["state"] = *k.state;
    }
    void operator()(const AutomateRequest::Expand& k) const { v["selector"] = text_value(k.selector); }
    void operator()(const AutomateRequest::Collapse& k) const { v["selector"] = text_value(k.selector); }
    void operator()(const AutomateRequest::ContextMenu& k) const { v["selector"] = text_value(k.selector); }
    void operator()(const AutomateRequest::Fill& k) const {
        v["selector"] = text_value(k.selector);
        v["text"] = text_value(k.text);
    }
    void operator()(const AutomateRequest::Clear& k) const { v["selector"] = text_value(k.selector); }
    void operator()(const AutomateRequest::Scroll& k) const {
        v["selector"] = text_value(k.selector);
        if (k.direction) v["direction"] = std::string(to_string(*k.direction));
        // Stored as a signed 64-bit integer, so encode_value writes it through Writer::integer.
        if (k.amount) v["amount"] = static_cast<std::int64_t>(*k.amount);
        if (k.to_child) v["to_child"] = text_value(*k.to_child);
    }
    void operator()(const AutomateRequest::Window& k) const {
        // Enumerations go out as their wire strings from the names tables.
        v["action"] = std::string(to_string(k.action));
        if (k.selector) v["selector"] = text_value(*k.selector);
    }
    void operator()(const AutomateRequest::Run& k) const {
        v["command"] = text_value(k.command);
        nlohmann::json args = nlohmann::json::array();
        for (const auto& a : k.args) args.push_back(text_value(a));
        v["args"] = std::move(args);
        v["wait"] = k.wait;
        v["hidden"] = k.hidden;
        v["timeout_ms"] = k.timeout_ms;
    }
    void operator()(const AutomateRequest::WaitFor& k) const {
        v["selector"] = text_value(k.selector);
        v["timeout_ms"] = k.timeout_ms;
        v["state"] = std::string(to_string(k.state));
    }
    void operator()(const AutomateRequest::Status&) const {}
};

}  // namespace

// op is set first and the visitor then adds the kind's fields; with a default nlohmann::json
// object the written order follows the keys, not this order of assignment.
nlohmann::json AutomateRequest::serialize() const {
    nlohmann::json v = nlohmann::json::object();
    v["op"] = std::string(op());
    std::visit(ValueForm{v}, kind);
    return v;
}

}  // namespace glasshand_protocol
