// Key tables of every record, tagged type and enumeration.
#pragma once

#include "codec_core.hpp"
#include "glasshand_protocol/automation.hpp"
#include "glasshand_protocol/request.hpp"
#include "glasshand_protocol/response.hpp"
#include "names.hpp"

namespace glasshand_protocol::codec {

// ----- enumerations

#define GLASSHAND_ENUM(T, NAMES)                                           \
    template <>                                                            \
    struct Enum<T> {                                                       \
        static constexpr std::string_view name = #T;                       \
        static constexpr auto& names = ::glasshand_protocol::names::NAMES; \
    };
// Each specialisation pairs an enumeration with its name as written, which error texts show (a
// test that rejects "action":0 expects "WindowAction" in the message), and with its table in
// names.hpp, which lists the accepted strings. Matching is exact, so "LIST" is refused where
// "list" is accepted, and the tests show an integer refused for WindowAction.
GLASSHAND_ENUM(ImageFormat, kImageFormat)
GLASSHAND_ENUM(MouseButton, kMouseButton)
GLASSHAND_ENUM(ScrollDirection, kScrollDirection)
GLASSHAND_ENUM(WindowAction, kWindowAction)
GLASSHAND_ENUM(WaitState, kWaitState)
GLASSHAND_ENUM(AutomationScrollDirection, kAutomationScrollDirection)
GLASSHAND_ENUM(ErrorCode, kErrorCode)
GLASSHAND_ENUM(ConnectionState, kConnectionState)
#undef GLASSHAND_ENUM

// ----- records

using I = In;
using O = Out;

// The description text of a record (its array-form text adds the number of its fields).
#define GLASSHAND_RECORD_TEXTS(TEXT) static constexpr std::string_view text = TEXT;

// Kinds without values.
#define GLASSHAND_UNIT(T, TAG)                            \
    template <>                                           \
    struct Record<T> {                                    \
        static constexpr std::string_view kind_tag = TAG; \
        GLASSHAND_RECORD_TEXTS("")                        \
        static constexpr std::tuple<> fields{};           \
    };
// A unit kind has an empty field tuple, so its array form must stop right after the tag:
// ["automate","status",1] fails with "invalid length 1" and "no elements". In object form the
// tests show extra keys such as "selector" ignored and left out of the output.
GLASSHAND_UNIT(Request::Disconnect, "disconnect")
GLASSHAND_UNIT(Request::SessionInfo, "session_info")
GLASSHAND_UNIT(Request::Ping, "ping")
GLASSHAND_UNIT(Request::Shutdown, "shutdown")
GLASSHAND_UNIT(ClipboardRequest::Get, "get")
GLASSHAND_UNIT(DriveRequest::List, "list")
GLASSHAND_UNIT(AutomateRequest::Status, "status")
GLASSHAND_UNIT(ResponseData::Ok, "ok")
GLASSHAND_UNIT(ResponseData::Pong, "pong")
#undef GLASSHAND_UNIT

template <>
struct Record<DriveMapping> {
    // The order of a field tuple sets the order in which keys are written and the position of each
    // value in the array form. Both DriveMapping keys are required, so input that lacks either one
    // fails to decode.
    GLASSHAND_RECORD_TEXTS("struct DriveMapping")
    static constexpr std::tuple fields{
        field("path", &DriveMapping::path, I::required),
        field("name", &DriveMapping::name, I::required),
    };
};

// From host to height every field is required. The fields from drives onward are I::defaulted, so
// they may be left out and then take the member's default value. Domain is the one field here with
// the default_absent and null_absent pair.
template <>
struct Record<ConnectRequest> {
    static constexpr std::string_view kind_tag = "connect";
    using R = ConnectRequest;
    // Array-form length errors add the field count to this text, giving "struct ConnectRequest
    // with 13 elements" for the thirteen fields below.
    GLASSHAND_RECORD_TEXTS("struct ConnectRequest")
    static constexpr std::tuple fields{
        field("host", &R::host, I::required),
        field("port", &R::port, I::required),
        field("username", &R::username, I::required),
        field("password", &R::password, I::required),
        field("domain", &R::domain, I::default_absent, O::null_absent),
        field("width", &R::width, I::required),
        field("height", &R::height, I::required),
        field("drives", &R::drives, I::defaulted),
        field("enable_win_automation", &R::enable_win_automation, I::defaulted),
        field("stream_port", &R::stream_port, I::defaulted),
        field("stream_fps", &R::stream_fps, I::defaulted),
        field("stream_quality", &R::stream_quality, I::defaulted),
        field("serve_viewer", &R::serve_viewer, I::defaulted),
    };
};

// The one field is defaulted, so input that carries only the tag decodes to the member's default
// format.
template <>
struct Record<ScreenshotRequest> {
    static constexpr std::string_view kind_tag = "screenshot";
    GLASSHAND_RECORD_TEXTS("struct ScreenshotRequest")
    static constexpr std::tuple fields{field("format", &ScreenshotRequest::format, I::defaulted)};
};

// This macro generates the five kinds that differ only in their type and tag. Each one needs x and
// then y, in that order in the array form, and its text names MouseRequest as the owner.
#define GLASSHAND_POINT_KIND(K, TAG)                                                      \
    template <>                                                                           \
    struct Record<MouseRequest::K> {                                                      \
        static constexpr std::string_view kind_tag = TAG;                                 \
        GLASSHAND_RECORD_TEXTS("struct variant MouseRequest::" #K)                        \
        static constexpr std::tuple fields{field("x", &MouseRequest::K::x, I::required),  \
                                           field("y", &MouseRequest::K::y, I::required)}; \
    };
// MouseRequest is declared with numeric_tag true at the end of this file. Its "action" key may
// therefore also hold the kind's index, in the way the tests use "op":3 for the automate click.
GLASSHAND_POINT_KIND(Move, "move")
GLASSHAND_POINT_KIND(Click, "click")
GLASSHAND_POINT_KIND(RightClick, "right_click")
GLASSHAND_POINT_KIND(DoubleClick, "double_click")
GLASSHAND_POINT_KIND(MiddleClick, "middle_click")
#undef GLASSHAND_POINT_KIND

template <>
struct Record<MouseRequest::Drag> {
    static constexpr std::string_view kind_tag = "drag";
    using R = MouseRequest::Drag;
    // All four coordinates are required, so array-form errors for Drag report "with 4 elements".
    GLASSHAND_RECORD_TEXTS("struct variant MouseRequest::Drag")
    static constexpr std::tuple fields{
        field("from_x", &R::from_x, I::required),
        field("from_y", &R::from_y, I::required),
        field("to_x", &R::to_x, I::required),
        field("to_y", &R::to_y, I::required),
    };
};

// The macro covers kinds that carry a single required key. #KEY turns the member name into the
// wire key, so the two cannot differ. The text becomes "struct variant Owner::Kind", which array
// errors extend with "with 1 element", as the tests expect for AutomateRequest::Focus.
#define GLASSHAND_ONE_KEY_KIND(OWNER, K, KEY, TAG)                                    \
    template <>                                                                       \
    struct Record<OWNER::K> {                                                         \
        static constexpr std::string_view kind_tag = TAG;                             \
        GLASSHAND_RECORD_TEXTS("struct variant " #OWNER "::" #K)                      \
        static constexpr std::tuple fields{field(#KEY, &OWNER::K::KEY, I::required)}; \
    };
// Each ResponseData kind here holds one list. The tests show each window_list entry decoded
// through the WindowInfo table further down.
GLASSHAND_ONE_KEY_KIND(MouseRequest, ButtonDown, button, "button_down")
GLASSHAND_ONE_KEY_KIND(MouseRequest, ButtonUp, button, "button_up")
GLASSHAND_ONE_KEY_KIND(KeyboardRequest, Type, text, "type")
GLASSHAND_ONE_KEY_KIND(KeyboardRequest, Press, keys, "press")
GLASSHAND_ONE_KEY_KIND(KeyboardRequest, KeyDown, key, "key_down")
GLASSHAND_ONE_KEY_KIND(KeyboardRequest, KeyUp, key, "key_up")
GLASSHAND_ONE_KEY_KIND(ClipboardRequest, Set, text, "set")
GLASSHAND_ONE_KEY_KIND(AutomateRequest, Focus, selector, "focus")
GLASSHAND_ONE_KEY_KIND(AutomateRequest, Expand, selector, "expand")
GLASSHAND_ONE_KEY_KIND(AutomateRequest, Collapse, selector, "collapse")
GLASSHAND_ONE_KEY_KIND(AutomateRequest, ContextMenu, selector, "context_menu")
GLASSHAND_ONE_KEY_KIND(AutomateRequest, Clear, selector, "clear")
GLASSHAND_ONE_KEY_KIND(ResponseData, Clipboard, text, "clipboard")
GLASSHAND_ONE_KEY_KIND(ResponseData, DriveList, drives, "drive_list")
GLASSHAND_ONE_KEY_KIND(ResponseData, SessionList, sessions, "session_list")
GLASSHAND_ONE_KEY_KIND(ResponseData, WindowList, windows, "window_list")
#undef GLASSHAND_ONE_KEY_KIND

template <>
struct Record<ScrollRequest> {
    static constexpr std::string_view kind_tag = "scroll";
    using R = ScrollRequest;
    // Only direction is required. The position x and y use default_absent with null_absent rather
    // than the absent and omit_absent pair that the automation records use.
    GLASSHAND_RECORD_TEXTS("struct ScrollRequest")
    static constexpr std::tuple fields{
        field("direction", &R::direction, I::required),
        field("amount", &R::amount, I::defaulted),
        field("x", &R::x, I::default_absent, O::null_absent),
        field("y", &R::y, I::default_absent, O::null_absent),
    };
};

template <>
struct Record<LocateRequest> {
    static constexpr std::string_view kind_tag = "locate";
    using R = LocateRequest;
    // Every field is defaulted, so a locate request that carries only its tag still decodes, with
    // every member at its default.
    GLASSHAND_RECORD_TEXTS("struct LocateRequest")
    static constexpr std::tuple fields{
        field("text", &R::text, I::defaulted),
        field("pattern", &R::pattern, I::defaulted),
        field("ignore_case", &R::ignore_case, I::defaulted),
        field("all", &R::all, I::defaulted),
    };
};

// ----- automation operation kinds

#define GLASSHAND_AUTOMATE_TEXTS(K, TAG)              \
    static constexpr std::string_view kind_tag = TAG; \
    GLASSHAND_RECORD_TEXTS("struct variant AutomateRequest::" #K)

// The automation kinds below use GLASSHAND_AUTOMATE_TEXTS, which sets both the kind tag and the
// "struct variant AutomateRequest::K" text that array-form errors quote.
template <>
struct Record<AutomateRequest::Snapshot> {
    using R = AutomateRequest::Snapshot;
    // The tests show these defaults: false for interactive_only, compact and focused, and 10 for
    // max_depth. Selector is the only absent field, so a missing or null selector is dropped on
    // output, while "max_depth":null is an error ("expected u32").
    GLASSHAND_AUTOMATE_TEXTS(Snapshot, "snapshot")
    static constexpr std::tuple fields{
        field("interactive_only", &R::interactive_only, I::defaulted),
        field("compact", &R::compact, I::defaulted),
        field("max_depth", &R::max_depth, I::defaulted),
        field("selector", &R::selector, I::absent, O::omit_absent),
        field("focused", &R::focused, I::defaulted),
    };
};

template <>
struct Record<AutomateRequest::Get> {
    using R = AutomateRequest::Get;
    // Property is omitted from the output when unset, so Get{"g", nullopt} is written as
    // {"op":"get","selector":"g"}.
    GLASSHAND_AUTOMATE_TEXTS(Get, "get")
    static constexpr std::tuple fields{
        field("selector", &R::selector, I::required),
        field("property", &R::property, I::absent, O::omit_absent),
    };
};

template <>
struct Record<AutomateRequest::Click> {
    using R = AutomateRequest::Click;
    // Double_click defaults to false and is always written, so {"op":"click","selector":""} gains
    // "double_click":false.
    GLASSHAND_AUTOMATE_TEXTS(Click, "click")
    static constexpr std::tuple fields{
        field("selector", &R::selector, I::required),
        field("double_click", &R::double_click, I::defaulted),
    };
};

template <>
struct Record<AutomateRequest::Select> {
    using R = AutomateRequest::Select;
    GLASSHAND_AUTOMATE_TEXTS(Select, "select")
    static constexpr std::tuple fields{
        field("selector", &R::selector, I::required),
        field("item", &R::item, I::absent, O::omit_absent),
    };
};

template <>
struct Record<AutomateRequest::Toggle> {
    using R = AutomateRequest::Toggle;
    // State is an optional boolean that is omitted when unset. The tests show a string such as
    // "on" rejected with "expected a boolean".
    GLASSHAND_AUTOMATE_TEXTS(Toggle, "toggle")
    static constexpr std::tuple fields{
        field("selector", &R::selector, I::required),
        field("state", &R::state, I::absent, O::omit_absent),
    };
};

template <>
struct Record<AutomateRequest::Fill> {
    using R = AutomateRequest::Fill;
    // Both fields are required, but an empty text ("text":"") is accepted and written back as it
    // is.
    GLASSHAND_AUTOMATE_TEXTS(Fill, "fill")
    static constexpr std::tuple fields{
        field("selector", &R::selector, I::required),
        field("text", &R::text, I::required),
    };
};

template <>
struct Record<AutomateRequest::Scroll> {
    using R = AutomateRequest::Scroll;
    // Only selector is required. Amount is signed, and the tests round-trip -4. Unset optional
    // fields vanish from the output, so ["automate","scroll","Files",null,null,null] is written
    // with the selector alone.
    GLASSHAND_AUTOMATE_TEXTS(Scroll, "scroll")
    static constexpr std::tuple fields{
        field("selector", &R::selector, I::required),
        field("direction", &R::direction, I::absent, O::omit_absent),
        field("amount", &R::amount, I::absent, O::omit_absent),
        field("to_child", &R::to_child, I::absent, O::omit_absent),
    };
};

template <>
struct Record<AutomateRequest::Window> {
    using R = AutomateRequest::Window;
    // Action comes first and is required, so ["automate",12,"minimize",null] decodes as window
    // (kind index 12) with action minimize and no selector.
    GLASSHAND_AUTOMATE_TEXTS(Window, "window")
    static constexpr std::tuple fields{
        field("action", &R::action, I::required),
        field("selector", &R::selector, I::absent, O::omit_absent),
    };
};

template <>
struct Record<AutomateRequest::Run> {
    using R = AutomateRequest::Run;
    // The tests show these defaults: empty args, wait and hidden false, and timeout_ms 10000.
    // Timeout_ms keeps the full unsigned 64-bit range, up to 18446744073709551615. Args must hold
    // only strings, so ["a",1] fails.
    GLASSHAND_AUTOMATE_TEXTS(Run, "run")
    static constexpr std::tuple fields{
        field("command", &R::command, I::required),
        field("args", &R::args, I::defaulted),
        field("wait", &R::wait, I::defaulted),
        field("hidden", &R::hidden, I::defaulted),
        field("timeout_ms", &R::timeout_ms, I::defaulted),
    };
};

template <>
struct Record<AutomateRequest::WaitFor> {
    using R = AutomateRequest::WaitFor;
    // The tests show the defaults timeout_ms 30000 and state visible. State accepts only visible,
    // enabled and gone, so "hidden" is rejected.
    GLASSHAND_AUTOMATE_TEXTS(WaitFor, "wait_for")
    static constexpr std::tuple fields{
        field("selector", &R::selector, I::required),
        field("timeout_ms", &R::timeout_ms, I::defaulted),
        field("state", &R::state, I::defaulted),
    };
};
#undef GLASSHAND_AUTOMATE_TEXTS

// ----- response records

template <>
struct Record<ErrorInfo> {
    // This record has no kind_tag, and both code and message must be present.
    GLASSHAND_RECORD_TEXTS("struct ErrorInfo")
    static constexpr std::tuple fields{
        field("code", &ErrorInfo::code, I::required),
        field("message", &ErrorInfo::message, I::required),
    };
};

template <>
struct Record<ResponseData::Connected> {
    static constexpr std::string_view kind_tag = "connected";
    using R = ResponseData::Connected;
    // All three fields are required, so array-form errors read "with 3 elements".
    GLASSHAND_RECORD_TEXTS("struct variant ResponseData::Connected")
    static constexpr std::tuple fields{
        field("host", &R::host, I::required),
        field("width", &R::width, I::required),
        field("height", &R::height, I::required),
    };
};

template <>
struct Record<ResponseData::Screenshot> {
    static constexpr std::string_view kind_tag = "screenshot";
    using R = ResponseData::Screenshot;
    // All four fields are required. The array form takes width, height, format and base64 in that
    // order.
    GLASSHAND_RECORD_TEXTS("struct variant ResponseData::Screenshot")
    static constexpr std::tuple fields{
        field("width", &R::width, I::required),
        field("height", &R::height, I::required),
        field("format", &R::format, I::required),
        field("base64", &R::base64, I::required),
    };
};

template <>
struct Record<SessionInfo> {
    static constexpr std::string_view kind_tag = "session_info";
    using R = SessionInfo;
    // Host, width and height are omitted when unset. Name, state, pid and uptime_secs must always
    // be present.
    GLASSHAND_RECORD_TEXTS("struct SessionInfo")
    static constexpr std::tuple fields{
        field("name", &R::name, I::required),
        field("state", &R::state, I::required),
        field("host", &R::host, I::absent, O::omit_absent),
        field("width", &R::width, I::absent, O::omit_absent),
        field("height", &R::height, I::absent, O::omit_absent),
        field("pid", &R::pid, I::required),
        field("uptime_secs", &R::uptime_secs, I::required),
    };
};

template <>
struct Record<SessionSummary> {
    using R = SessionSummary;
    // This is a three-field record in which only host is optional, and host is left out of the
    // output when unset.
    GLASSHAND_RECORD_TEXTS("struct SessionSummary")
    static constexpr std::tuple fields{
        field("name", &R::name, I::required),
        field("state", &R::state, I::required),
        field("host", &R::host, I::absent, O::omit_absent),
    };
};

template <>
struct Record<MappedDrive> {
    // Name comes before path here, which is the reverse of DriveMapping above, so the array forms
    // of the two records differ.
    GLASSHAND_RECORD_TEXTS("struct MappedDrive")
    static constexpr std::tuple fields{
        field("name", &MappedDrive::name, I::required),
        field("path", &MappedDrive::path, I::required),
    };
};

template <>
struct Record<LocateResult> {
    static constexpr std::string_view kind_tag = "locate_result";
    // Both fields are required: the list of matches and total_words.
    GLASSHAND_RECORD_TEXTS("struct LocateResult")
    static constexpr std::tuple fields{
        field("matches", &LocateResult::matches, I::required),
        field("total_words", &LocateResult::total_words, I::required),
    };
};

template <>
struct Record<OcrMatch> {
    using R = OcrMatch;
    // All seven fields are required, so an array form needs seven elements in this order.
    GLASSHAND_RECORD_TEXTS("struct OcrMatch")
    static constexpr std::tuple fields{
        field("text", &R::text, I::required),
        field("x", &R::x, I::required),
        field("y", &R::y, I::required),
        field("width", &R::width, I::required),
        field("height", &R::height, I::required),
        field("center_x", &R::center_x, I::required),
        field("center_y", &R::center_y, I::required),
    };
};

// ----- automation result records

template <>
struct Record<ElementBounds> {
    using R = ElementBounds;
    // All four fields are required. The tests accept negative values (x -1, height -4) and the
    // array form [1,2,3,4] in field order. A scalar such as 7 fails and names "struct
    // ElementBounds".
    GLASSHAND_RECORD_TEXTS("struct ElementBounds")
    static constexpr std::tuple fields{
        field("x", &R::x, I::required),
        field("y", &R::y, I::required),
        field("width", &R::width, I::required),
        field("height", &R::height, I::required),
    };
};

template <>
struct Record<AccessibilityElement> {
    using R = AccessibilityElement;
    // Children holds further elements, so the table applies at every depth of the tree. Only role
    // is required. The fields states, patterns and children use omit_empty, so empty arrays are
    // dropped on output, but null for them is still rejected ("expected an array"). Ref is a u32:
    // 4294967295 passes and -1 fails.
    GLASSHAND_RECORD_TEXTS("struct AccessibilityElement")
    static constexpr std::tuple fields{
        field("ref", &R::ref, I::absent, O::omit_absent),
        field("role", &R::role, I::required),
        field("name", &R::name, I::absent, O::omit_absent),
        field("automation_id", &R::automation_id, I::absent, O::omit_absent),
        field("class_name", &R::class_name, I::absent, O::omit_absent),
        field("bounds", &R::bounds, I::absent, O::omit_absent),
        field("states", &R::states, I::defaulted, O::omit_empty),
        field("value", &R::value, I::absent, O::omit_absent),
        field("patterns", &R::patterns, I::defaulted, O::omit_empty),
        field("children", &R::children, I::defaulted, O::omit_empty),
    };
};

template <>
struct Record<AccessibilitySnapshot> {
    static constexpr std::string_view kind_tag = "snapshot";
    using R = AccessibilitySnapshot;
    // Snapshot_id, ref_count and root are required. The tests show that a missing truncated
    // becomes false and a missing max_depth becomes 0, unlike the request-side max_depth default
    // of 10.
    GLASSHAND_RECORD_TEXTS("struct AccessibilitySnapshot")
    static constexpr std::tuple fields{
        field("snapshot_id", &R::snapshot_id, I::required),
        field("ref_count", &R::ref_count, I::required),
        field("truncated", &R::truncated, I::defaulted),
        field("max_depth", &R::max_depth, I::defaulted),
        field("root", &R::root, I::required),
    };
};

template <>
struct Record<ElementValue> {
    static constexpr std::string_view kind_tag = "element";
    using R = ElementValue;
    // States is defaulted without omit_empty, so it is written even when empty. This is why a bare
    // {"type":"element"} comes back with "states":[].
    GLASSHAND_RECORD_TEXTS("struct ElementValue")
    static constexpr std::tuple fields{
        field("name", &R::name, I::absent, O::omit_absent),
        field("value", &R::value, I::absent, O::omit_absent),
        field("states", &R::states, I::defaulted),
        field("bounds", &R::bounds, I::absent, O::omit_absent),
    };
};

template <>
struct Record<WindowInfo> {
    using R = WindowInfo;
    // Only title is required. Minimized and maximized default to false and are always written, so
    // {"title":"only"} gains both keys.
    GLASSHAND_RECORD_TEXTS("struct WindowInfo")
    static constexpr std::tuple fields{
        field("title", &R::title, I::required),
        field("process_name", &R::process_name, I::absent, O::omit_absent),
        field("process_id", &R::process_id, I::absent, O::omit_absent),
        field("bounds", &R::bounds, I::absent, O::omit_absent),
        field("minimized", &R::minimized, I::defaulted),
        field("maximized", &R::maximized, I::defaulted),
    };
};

template <>
struct Record<RunResult> {
    static constexpr std::string_view kind_tag = "run_result";
    using R = RunResult;
    // Every field is absent and omit_absent, so a run_result with no fields is valid and comes
    // back as {"type":"run_result"}.
    GLASSHAND_RECORD_TEXTS("struct RunResult")
    static constexpr std::tuple fields{
        field("exit_code", &R::exit_code, I::absent, O::omit_absent),
        field("stdout", &R::stdout, I::absent, O::omit_absent),
        field("stderr", &R::stderr, I::absent, O::omit_absent),
        field("pid", &R::pid, I::absent, O::omit_absent),
    };
};

template <>
struct Record<ClickResult> {
    static constexpr std::string_view kind_tag = "click_result";
    using R = ClickResult;
    // X and y are i32: -2147483648 round-trips, while 2147483648 fails with "expected i32".
    GLASSHAND_RECORD_TEXTS("struct ClickResult")
    static constexpr std::tuple fields{
        field("clicked", &R::clicked, I::required),
        field("method", &R::method, I::required),
        field("x", &R::x, I::absent, O::omit_absent),
        field("y", &R::y, I::absent, O::omit_absent),
    };
};

template <>
struct Record<AutomationStatus> {
    static constexpr std::string_view kind_tag = "automation_status";
    using R = AutomationStatus;
    // Capabilities is defaulted and is written even when empty, whereas a null agent_pid is
    // dropped.
    GLASSHAND_RECORD_TEXTS("struct AutomationStatus")
    static constexpr std::tuple fields{
        field("agent_running", &R::agent_running, I::required),
        field("agent_pid", &R::agent_pid, I::absent, O::omit_absent),
        field("capabilities", &R::capabilities, I::defaulted),
        field("version", &R::version, I::absent, O::omit_absent),
    };
};

#undef GLASSHAND_RECORD_TEXTS

// ----- tagged types (after the records: their kinds' tags are read from the kinds' tables)

#define GLASSHAND_TAGGED(T, TAG, NUMERIC, KIND_TAG)                            \
    template <>                                                                \
    struct Tagged<T> {                                                         \
        static constexpr std::string_view tag = TAG;                           \
        static constexpr std::string_view text = "internally tagged enum " #T; \
        static constexpr auto names = kind_tags<T::Kind>();                    \
        static constexpr bool numeric_tag = NUMERIC;                           \
        static constexpr std::string_view kind_tag = KIND_TAG;                 \
    };
// A tagged type that stands by itself takes its tag only as a string; one whose tag is flattened
// beside an outer tag also takes the kind's index.
GLASSHAND_TAGGED(MouseRequest, "action", true, "mouse")
GLASSHAND_TAGGED(KeyboardRequest, "action", true, "keyboard")
GLASSHAND_TAGGED(ClipboardRequest, "action", true, "clipboard")
GLASSHAND_TAGGED(DriveRequest, "action", true, "drive")
GLASSHAND_TAGGED(AutomateRequest, "op", true, "automate")
GLASSHAND_TAGGED(Request, "type", false, "")
GLASSHAND_TAGGED(ResponseData, "type", false, "")
#undef GLASSHAND_TAGGED

}  // namespace glasshand_protocol::codec
