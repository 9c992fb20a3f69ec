/*
 * Turns the JSON data an automation agent sends back into the protocol's typed results, choosing
 * the result type from the kind of request that produced it. Small readers look up a field by key
 * and coerce it leniently: a missing or wrongly typed field gives a default or an empty optional
 * rather than an error. Integers must pass integer_literal before they are parsed. element_at
 * rebuilds accessibility trees recursively, stops at gp::kMaxSnapshotElementDepth and reports the
 * cut through a flag that parse_element passes on. convert_response is the main entry point, and
 * parse_element and parse_run_response can also be used on their own.
 */
#include "glasshand_daemon/automation/convert.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <limits>

namespace glasshand_daemon::automation {

namespace gp = glasshand_protocol;
using gp::AutomateRequest;
using gp::ErrorCode;
using gp::Response;
using gp::ResponseData;
using Kind = json::Value::Kind;

namespace {

// The value under `key` of an object (the last one when the key repeats); null when absent.
const json::Value* field(const json::Value& object, std::string_view key) {
    // A non-object such as null, an array or a string has no fields, so every lookup on it yields
    // null. The scan keeps going after a match, so a later duplicate overrides an earlier one.
    if (object.kind != Kind::object) return nullptr;
    const json::Value* found = nullptr;
    for (const auto& m : object.members)
        if (m.key == key) found = &m.value;
    return found;
}

// True only for what is_integer accepts, minus the literal "-0". count and coordinate both begin
// with this check, so a fraction or "-0" gives them an empty optional.
bool integer_literal(const json::Value* v) {
    // "-0" is a float for the agent's JSON writer as much as for any strict reader.
    return v && v->is_integer() && v->text != "-0";
}

// A JSON integer from 0 to 2^64 - 1, taken by its low 32 bits.
std::optional<std::uint32_t> count(const json::Value* v) {
    // Negative literals are refused outright, and text above 2^64 - 1 fails in from_chars with an
    // out-of-range error.
    if (!integer_literal(v) || v->text.front() == '-') return std::nullopt;
    std::uint64_t n = 0;
    const char* end = v->text.data() + v->text.size();
    if (auto [ptr, ec] = std::from_chars(v->text.data(), end, n); ec != std::errc() || ptr != end) return std::nullopt;
    // Truncation example: 4294967297 (2^32 + 1) becomes 1, while 4294967295 stays 4294967295.
    return static_cast<std::uint32_t>(n);
}

// A JSON integer inside the signed 64-bit range, taken by its low 32 bits.
std::optional<std::int32_t> coordinate(const json::Value* v) {
    // Negative values are allowed here, but text outside the signed 64-bit range fails in
    // from_chars.
    if (!integer_literal(v)) return std::nullopt;
    std::int64_t n = 0;
    const char* end = v->text.data() + v->text.size();
    if (auto [ptr, ec] = std::from_chars(v->text.data(), end, n); ec != std::errc() || ptr != end) return std::nullopt;
    // Going through the unsigned types keeps the low 32 bits as a two's-complement pattern: -1
    // stays -1, 2147483648 becomes -2147483648 and 4294967296 becomes 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n)));
}

std::optional<std::string> text(const json::Value* v) {
    if (!v || v->kind != Kind::string) return std::nullopt;
    return v->text;
}

// Only a real JSON boolean counts; the string "true" or the number 1 gives the fallback.
bool boolean(const json::Value* v, bool fallback = false) {
    if (!v || v->kind != Kind::boolean) return fallback;
    return v->boolean;
}

// Non-string items are skipped rather than failing, so ["a", 3, "b"] gives {"a", "b"}. A missing
// or non-array value gives an empty list.
std::vector<std::string> text_list(const json::Value* v) {
    std::vector<std::string> out;
    if (!v || v->kind != Kind::array) return out;
    for (const auto& item : v->items)
        if (item.kind == Kind::string) out.push_back(item.text);
    return out;
}

// Present exactly when the object has "bounds", whatever its value.
std::optional<gp::ElementBounds> bounds(const json::Value& object) {
    const json::Value* b = field(object, "bounds");
    // Any value counts here. "bounds": null or a string still produces bounds, with all four parts
    // 0, because field finds nothing in a non-object.
    if (!b) return std::nullopt;
    return gp::ElementBounds{coordinate(field(*b, "x")).value_or(0), coordinate(field(*b, "y")).value_or(0),
                             coordinate(field(*b, "width")).value_or(0), coordinate(field(*b, "height")).value_or(0)};
}

// depth is 0 for the root and grows by one per level. cut is only ever set to true, so one branch
// that is too deep marks the whole tree, and the siblings after it are still converted.
gp::AccessibilityElement element_at(const json::Value& v, std::uint32_t depth, bool& cut) {
    gp::AccessibilityElement e;
    e.ref = count(field(v, "ref"));
    // role is the only field with a non-empty default; every other missing field stays empty.
    e.role = text(field(v, "role")).value_or("unknown");
    e.name = text(field(v, "name"));
    e.automation_id = text(field(v, "automation_id"));
    e.class_name = text(field(v, "class_name"));
    e.bounds = bounds(v);
    e.states = text_list(field(v, "states"));
    e.value = text(field(v, "value"));
    e.patterns = text_list(field(v, "patterns"));
    const json::Value* children = field(v, "children");
    // An absent, non-array or empty children value leaves the element childless and does not touch
    // cut.
    if (children && children->kind == Kind::array && !children->items.empty()) {
        // Example: with the limit at N, an element at depth N keeps its own fields but its
        // children are dropped.
        if (depth >= gp::kMaxSnapshotElementDepth) {
            cut = true;  // the client could not decode anything deeper
        } else {
            e.children.reserve(children->items.size());
            for (const auto& child : children->items) e.children.push_back(element_at(child, depth + 1, cut));
        }
    }
    return e;
}

// Compact JSON text of a value (nesting is bounded by the message reader's depth limit).
void write_compact(std::string& out, const json::Value& v) {
    switch (v.kind) {
        case Kind::null: out += "null"; break;
        case Kind::boolean: out += v.boolean ? "true" : "false"; break;
        // Numbers are copied as their original text, so 1e3 stays 1e3 and is not reformatted.
        case Kind::number: out += v.text; break;
        case Kind::string: json::write_string(out, v.text); break;
        case Kind::array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                write_compact(out, v.items[i]);
            }
            out += ']';
            break;
        case Kind::object:
            out += '{';
            // Members are written in stored order with duplicates included, so the output shows
            // what the agent sent.
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                json::write_string(out, v.members[i].key);
                out += ':';
                write_compact(out, v.members[i].value);
            }
            out += '}';
            break;
    }
}

std::string optional_text(const std::optional<std::int32_t>& v) {
    // Formats values for the click debug line: 5 gives "Some(5)" and an absent value gives "None".
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

gp::AccessibilityElement parse_element(const json::Value& value, bool* truncated) {
    bool cut = false;
    auto e = element_at(value, 0, cut);
    // Only sets the caller's flag and never clears it, so a caller can pass in a flag that already
    // records truncation reported elsewhere.
    if (truncated && cut) *truncated = true;
    return e;
}

gp::RunResult parse_run_response(const json::Value& v) {
    // exit_code may be negative and goes through coordinate; pid is unsigned and goes through
    // count.
    return gp::RunResult{coordinate(field(v, "exit_code")), text(field(v, "stdout")), text(field(v, "stderr")),
                         count(field(v, "pid"))};
}

Response convert_response(const AutomateRequest& request, const json::Value& data) {
    return std::visit(
        [&](const auto& op) -> Response {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, AutomateRequest::Snapshot>) {
                gp::AccessibilitySnapshot s;
                s.snapshot_id = text(field(data, "snapshot_id")).value_or("unknown");
                s.ref_count = count(field(data, "ref_count")).value_or(0);
                s.truncated = boolean(field(data, "truncated"));
                // Each missing field falls back: the id to "unknown", ref_count to 0, max_depth to
                // 10 and truncated to false.
                s.max_depth = count(field(data, "max_depth")).value_or(10);
                const json::Value* root = field(data, "root");
                // s.truncated already holds the agent's own flag, and parse_element can only raise
                // it, so the result is true if either the agent or the depth limit cut the tree. A
                // missing root becomes an element with role "unknown" and nothing else.
                s.root = parse_element(root ? *root : json::Value{}, &s.truncated);
                return Response::ok(std::move(s));
            } else if constexpr (std::is_same_v<Op, AutomateRequest::Get>) {
                return Response::ok(gp::ElementValue{text(field(data, "name")), text(field(data, "value")),
                                                     text_list(field(data, "states")), bounds(data)});
            } else if constexpr (std::is_same_v<Op, AutomateRequest::Click>) {
                // The whole data is serialized only when debug logging is on, so normal runs skip
                // building the string.
                if (spdlog::should_log(spdlog::level::debug)) {
                    std::string shown;
                    write_compact(shown, data);
                    spdlog::debug("Click response data: {}", shown);
                }
                gp::ClickResult c{boolean(field(data, "clicked")), text(field(data, "method")).value_or("unknown"),
                                  coordinate(field(data, "x")), coordinate(field(data, "y"))};
                spdlog::debug("Parsed click: clicked={}, method={}, x={}, y={}", c.clicked, c.method,
                              optional_text(c.x), optional_text(c.y));
                return Response::ok(std::move(c));
            } else if constexpr (std::is_same_v<Op, AutomateRequest::Window>) {
                // Every window action other than list succeeds with no data, whatever the agent
                // returned.
                if (op.action != gp::WindowAction::list) return Response::ok();
                const json::Value* windows = field(data, "windows");
                // A missing windows array is the only agent reply shape here that becomes a
                // failure rather than defaults.
                if (!windows || windows->kind != Kind::array) {
                    spdlog::error("Failed to parse window list response: {}", "Missing windows array");
                    return Response::failure(ErrorCode::automation_error, "Missing windows array");
                }
                ResponseData::WindowList list;
                list.windows.reserve(windows->items.size());
                for (const auto& w : windows->items) {
                    // A non-object entry still yields a window, with an empty title and every
                    // other field empty or false.
                    list.windows.push_back(gp::WindowInfo{text(field(w, "title")).value_or(""),
                                                          text(field(w, "process_name")), count(field(w, "process_id")),
                                                          bounds(w), boolean(field(w, "minimized")),
                                                          boolean(field(w, "maximized"))});
                }
                return Response::ok(std::move(list));
            } else if constexpr (std::is_same_v<Op, AutomateRequest::Run>) {
                return Response::ok(parse_run_response(data));
            } else if constexpr (std::is_same_v<Op, AutomateRequest::Status>) {
                // Missing fields give agent_running false, no pid, no capabilities and no version.
                return Response::ok(
                    gp::AutomationStatus{boolean(field(data, "agent_running")), count(field(data, "agent_pid")),
                                         text_list(field(data, "capabilities")), text(field(data, "version"))});
            } else {
                return Response::ok();  // the agent's data carries nothing the client shows
            }
        },
        request.kind);
}

}  // namespace glasshand_daemon::automation
