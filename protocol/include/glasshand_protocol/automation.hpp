// Windows UI automation: the operation sent to the remote agent and the result records it reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace glasshand_protocol {

// ---------------------------------------------------------------------------------------------
// Operation

enum class WindowAction : std::uint8_t { list, focus, maximize, minimize, restore, close };
enum class WaitState : std::uint8_t { visible, enabled, gone };
enum class AutomationScrollDirection : std::uint8_t { up, down, left, right };

std::string_view to_string(WindowAction v);
std::string_view to_string(WaitState v);
std::string_view to_string(AutomationScrollDirection v);

// Kinds of AutomateRequest.
namespace automate {
struct Snapshot {
    bool interactive_only = false;
    bool compact = false;
    std::uint32_t max_depth = 10;
    std::optional<std::string> selector;
    bool focused = false;
    bool operator==(const Snapshot&) const = default;
};
struct Get {
    std::string selector;
    std::optional<std::string> property;
    bool operator==(const Get&) const = default;
};
struct Focus {
    std::string selector;
    bool operator==(const Focus&) const = default;
};
struct Click {
    std::string selector;
    bool double_click = false;
    bool operator==(const Click&) const = default;
};
struct Select {
    std::string selector;
    std::optional<std::string> item;
    bool operator==(const Select&) const = default;
};
struct Toggle {
    std::string selector;
    std::optional<bool> state;
    bool operator==(const Toggle&) const = default;
};
struct Expand {
    std::string selector;
    bool operator==(const Expand&) const = default;
};
struct Collapse {
    std::string selector;
    bool operator==(const Collapse&) const = default;
};
struct ContextMenu {
    std::string selector;
    bool operator==(const ContextMenu&) const = default;
};
struct Fill {
    std::string selector;
    std::string text;
    bool operator==(const Fill&) const = default;
};
struct Clear {
    std::string selector;
    bool operator==(const Clear&) const = default;
};
struct Scroll {
    std::string selector;
    std::optional<AutomationScrollDirection> direction;
    std::optional<std::int32_t> amount;
    std::optional<std::string> to_child;
    bool operator==(const Scroll&) const = default;
};
struct Window {
    WindowAction action = WindowAction::list;
    std::optional<std::string> selector;
    bool operator==(const Window&) const = default;
};
struct Run {
    std::string command;
    std::vector<std::string> args;
    bool wait = false;
    bool hidden = false;
    std::uint64_t timeout_ms = 10000;
    bool operator==(const Run&) const = default;
};
struct WaitFor {
    std::string selector;
    std::uint64_t timeout_ms = 30000;
    WaitState state = WaitState::visible;
    bool operator==(const WaitFor&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
}  // namespace automate

// One operation for the remote agent, tagged by "op" on the wire.
struct AutomateRequest {
    using Snapshot = automate::Snapshot;
    using Get = automate::Get;
    using Focus = automate::Focus;
    using Click = automate::Click;
    using Select = automate::Select;
    using Toggle = automate::Toggle;
    using Expand = automate::Expand;
    using Collapse = automate::Collapse;
    using ContextMenu = automate::ContextMenu;
    using Fill = automate::Fill;
    using Clear = automate::Clear;
    using Scroll = automate::Scroll;
    using Window = automate::Window;
    using Run = automate::Run;
    using WaitFor = automate::WaitFor;
    using Status = automate::Status;

    // Declaration order = the numeric index accepted for "op" (0 = snapshot ... 15 = status).
    using Kind = std::variant<Snapshot, Get, Focus, Click, Select, Toggle, Expand, Collapse, ContextMenu, Fill, Clear,
                              Scroll, Window, Run, WaitFor, Status>;
    Kind kind;

    AutomateRequest() : kind(Status{}) {}
    template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&> &&
                                                !std::is_same_v<std::decay_t<K>, AutomateRequest>>>
    AutomateRequest(K&& k) : kind(std::forward<K>(k)) {}

    // The "op" value of this operation ("snapshot", "click", ...).
    std::string_view op() const;

    // Value form for the automation channel: an object with "op" and the operation's entries, keys in
    // ascending byte order, absent optional entries left out, no "type". Never fails (texts that are
    // not valid UTF-8 are stored with U+FFFD so the value can always be dumped).
    nlohmann::json serialize() const;

    bool operator==(const AutomateRequest&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Results

struct ElementBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const ElementBounds&) const = default;
};

struct AccessibilityElement {
    std::optional<std::uint32_t> ref;
    std::string role;
    std::optional<std::string> name;
    std::optional<std::string> automation_id;
    std::optional<std::string> class_name;
    std::optional<ElementBounds> bounds;
    std::vector<std::string> states;
    std::optional<std::string> value;
    std::vector<std::string> patterns;
    std::vector<AccessibilityElement> children;
    bool operator==(const AccessibilityElement&) const;
};

struct AccessibilitySnapshot {
    std::string snapshot_id;
    std::uint32_t ref_count = 0;
    bool truncated = false;
    std::uint32_t max_depth = 0;
    AccessibilityElement root;
    bool operator==(const AccessibilitySnapshot&) const = default;
};

struct ElementValue {
    std::optional<std::string> name;
    std::optional<std::string> value;
    std::vector<std::string> states;
    std::optional<ElementBounds> bounds;
    bool operator==(const ElementValue&) const = default;
};

struct WindowInfo {
    std::string title;
    std::optional<std::string> process_name;
    std::optional<std::uint32_t> process_id;
    std::optional<ElementBounds> bounds;
    bool minimized = false;
    bool maximized = false;
    bool operator==(const WindowInfo&) const = default;
};

struct RunResult {
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> stdout;  // glibc's stdout/stderr macros expand to themselves
    std::optional<std::string> stderr;
    std::optional<std::uint32_t> pid;
    bool operator==(const RunResult&) const = default;
};

struct ClickResult {
    bool clicked = false;
    std::string method;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    bool operator==(const ClickResult&) const = default;
};

struct AutomationStatus {
    bool agent_running = false;
    std::optional<std::uint32_t> agent_pid;
    std::vector<std::string> capabilities;
    std::optional<std::string> version;
    bool operator==(const AutomationStatus&) const = default;
};

// Depth of snapshot trees the client can decode. Inside a response line the snapshot's `root`
// object is the third level of nesting and every level of elements below it adds two (the
// `children` array and the child's object), while the reader allows 127 levels. An element at
// depth kMaxSnapshotElementDepth below `root` (root = depth 0) still decodes with its bounds and
// lists; one level deeper an element decodes only without bounds and lists, and anything deeper
// makes the client refuse the whole response.
inline constexpr std::uint32_t kMaxSnapshotElementDepth = 61;

}  // namespace glasshand_protocol
