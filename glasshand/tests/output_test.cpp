/*
 * Checks how glasshand::Output turns protocol responses and client errors into terminal output, in
 * text mode and in JSON mode. capture builds an Output whose two sinks append to the stdout and
 * stderr strings of a Captured, runs the given printing call, and returns what each sink received;
 * render first decodes a wire line with the protocol codec. Table-driven cases pair a wire line
 * with the exact text expected on each stream. The same tables are replayed in JSON mode, where
 * the expected output is the codec's re-encoding of the decoded response. Further tests cover
 * control-character escaping, print_error, the error-code words and tree indentation.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "glasshand_protocol/response.hpp"
#include "output.hpp"

namespace {

namespace gp = glasshand_protocol;
using glasshand::Output;

// What one printing call sent to each stream, kept apart so a test can prove that nothing reached
// the other stream.
struct Captured {
    std::string out, err;
};

template <typename F>
Captured capture(bool json, F&& f) {
    Captured c;
    // The first argument selects JSON mode. The two sinks capture `c` by reference, so the Output
    // must not outlive this call; `f` runs before `c` is returned.
    Output o(
        json, [&](std::string_view s) { c.out += s; }, [&](std::string_view s) { c.err += s; });
    f(o);
    return c;
}

Captured render(bool json, const std::string& line) {
    auto r = gp::decode_response(line);
    // A line the codec rejects fails the test with the decoder's message. The empty Captured
    // returned below then also fails the case's comparisons instead of reaching r.value() on an
    // error.
    EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    return capture(json, [&](const Output& o) { o.print_response(r.value()); });
}

// One table row: a label for SCOPED_TRACE, the wire line, and the exact stdout and stderr text
// expected in text mode.
struct Case {
    const char* name;
    std::string line;
    std::string text_out;
    std::string text_err;
};

// In the expected text, refs print as "e<n>", an empty name is left out, and each depth adds two
// spaces of indent. Referenced elements without "enabled" in their states gain "disabled" (refs 3
// and 4), while the unreferenced text node prints no bracket at all.
const std::string kSnapshot =
    R"({"success":true,"data":{"type":"snapshot","snapshot_id":"1a2b","ref_count":4,"truncated":true,"max_depth":2,)"
    R"("root":{"ref":1,"role":"window","name":"Notepad","children":[)"
    R"({"ref":2,"role":"button","name":"OK","automation_id":"ok","states":["focusable","enabled"]},)"
    R"({"ref":3,"role":"button","name":"","class_name":"Btn","states":["focusable"],"value":"v"},)"
    R"({"role":"text","states":["offscreen"],"children":[{"ref":4,"role":"edit","patterns":["value"]}]}]}}})";

// The rows pin down several rules. A failed response goes only to stderr, spells its code in words
// ("not_connected" becomes "not connected") and ignores any data. A width without a height drops
// the Resolution line, and a missing Host drops that line. A missing session host prints "(-)". In
// a window list, minimized wins over maximized. A click prints coordinates even when "clicked" is
// false, with absent x and y shown as 0. Run stderr goes to the error stream, and empty streams
// print nothing.
const std::vector<Case> kCases = {
    {"ok-without-data", R"({"success":true})", "OK\n", ""},
    {"ok", R"({"success":true,"data":{"type":"ok"}})", "OK\n", ""},
    {"failed-no-error", R"({"success":false})", "", "Error: Command failed (no details provided)\n"},
    {"failed-not-connected",
     R"({"success":false,"error":{"code":"not_connected","message":"Not connected to an RDP server"}})", "",
     "Error [not connected]: Not connected to an RDP server\n"},
    {"failed-stale-ref-with-data",
     R"({"success":false,"data":{"type":"pong"},"error":{"code":"stale_ref","message":"gone"}})", "",
     "Error [stale reference]: gone\n"},
    {"connected", R"({"success":true,"data":{"type":"connected","host":"10.0.0.5","width":1280,"height":800}})",
     "Connected to 10.0.0.5 (1280x800)\n", ""},
    {"screenshot",
     R"({"success":true,"data":{"type":"screenshot","width":1024,"height":768,"format":"jpeg","base64":"AAAA"}})",
     "Screenshot: 1024x768 (jpeg)\n", ""},
    {"clipboard", R"({"success":true,"data":{"type":"clipboard","text":"line1\nline2"}})", "line1\nline2\n", ""},
    {"clipboard-empty", R"({"success":true,"data":{"type":"clipboard","text":""}})", "\n", ""},
    {"session-info-full",
     R"({"success":true,"data":{"type":"session_info","name":"work","state":"connected","host":"h","width":1280,"height":800,"pid":42,"uptime_secs":17}})",
     "Session: work\nState: Connected\nHost: h\nResolution: 1280x800\nPID: 42\nUptime: 17s\n", ""},
    {"session-info-half-resolution",
     R"({"success":true,"data":{"type":"session_info","name":"default","state":"disconnected","width":5,"pid":4242,"uptime_secs":0}})",
     "Session: default\nState: Disconnected\nPID: 4242\nUptime: 0s\n", ""},
    {"drive-list-empty", R"({"success":true,"data":{"type":"drive_list","drives":[]}})", "No drives mapped\n", ""},
    {"drive-list",
     R"({"success":true,"data":{"type":"drive_list","drives":[{"name":"Share","path":"/srv/a"},{"name":"B","path":"/b"}]}})",
     "Share: /srv/a\nB: /b\n", ""},
    {"session-list-empty", R"({"success":true,"data":{"type":"session_list","sessions":[]}})", "No active sessions\n",
     ""},
    {"session-list",
     R"({"success":true,"data":{"type":"session_list","sessions":[{"name":"work","state":"disconnected"},{"name":"b","state":"failed","host":"h"}]}})",
     "work: Disconnected (-)\nb: Failed (h)\n", ""},
    {"pong", R"({"success":true,"data":{"type":"pong"}})", "Pong\n", ""},
    {"snapshot", kSnapshot,
     "Snapshot ID: 1a2b\nElements: 4\n[Truncated at depth 2 - use -d to increase or -s to scope to a window]\n\n"
     "- window \"Notepad\" [ref=e1]\n"
     "  - button \"OK\" [ref=e2, id=ok]\n"
     "  - button [ref=e3, class=Btn, value=\"v\", disabled]\n"
     "  - text\n"
     "    - edit [ref=e4, disabled]\n",
     ""},
    {"snapshot-not-truncated",
     R"({"success":true,"data":{"type":"snapshot","snapshot_id":"x","ref_count":0,"root":{"role":"Pane"}}})",
     "Snapshot ID: x\nElements: 0\n\n- Pane\n", ""},
    {"element-full",
     R"({"success":true,"data":{"type":"element","name":"N","value":"V","states":["enabled","focused"],"bounds":{"x":-1,"y":2,"width":30,"height":40}}})",
     "Name: N\nValue: V\nStates: enabled, focused\nBounds: 30x40 at (-1, 2)\n", ""},
    {"element-empty", R"({"success":true,"data":{"type":"element","states":[]}})", "", ""},
    {"window-list-empty", R"({"success":true,"data":{"type":"window_list","windows":[]}})", "No windows found\n", ""},
    {"window-list",
     R"({"success":true,"data":{"type":"window_list","windows":[{"title":"A","process_name":"a.exe","minimized":true,"maximized":true},{"title":"B","maximized":true},{"title":"C"}]}})",
     "A: a.exe (minimized)\nB: - (maximized)\nC: - (normal)\n", ""},
    {"automation-status-full",
     R"({"success":true,"data":{"type":"automation_status","agent_running":true,"agent_pid":77,"capabilities":["snapshot","click"],"version":"1.2"}})",
     "Agent running: true\nAgent PID: 77\nVersion: 1.2\nCapabilities: snapshot, click\n", ""},
    {"automation-status-bare",
     R"({"success":true,"data":{"type":"automation_status","agent_running":false,"capabilities":[]}})",
     "Agent running: false\n", ""},
    {"run-result-full",
     R"({"success":true,"data":{"type":"run_result","exit_code":-3,"stdout":"out","stderr":"err","pid":9}})",
     "Exit code: -3\nout\nProcess ID: 9\n", "err\n"},
    {"run-result-empty-streams", R"({"success":true,"data":{"type":"run_result","stdout":"","stderr":""}})", "", ""},
    {"click-result-double", R"({"success":true,"data":{"type":"click_result","clicked":true,"method":"double_click"}})",
     "Double-clicked at (0, 0)\n", ""},
    {"click-result-not-clicked",
     R"({"success":true,"data":{"type":"click_result","clicked":false,"method":"invoke","x":5,"y":-6}})",
     "Clicked at (5, -6)\n", ""},
    {"locate-none", R"({"success":true,"data":{"type":"locate_result","matches":[],"total_words":5}})",
     "No matches found (5 words detected)\n", ""},
    {"locate-matches",
     R"({"success":true,"data":{"type":"locate_result","matches":[{"text":"Save","x":20,"y":20,"width":40,"height":12,"center_x":40,"center_y":26},{"text":"It's","x":-1,"y":0,"width":1,"height":1,"center_x":-1,"center_y":0}],"total_words":7}})",
     "Found 2 match(es):\n  'Save' at (20, 20) size 40x12 - center: (40, 26)\n  'It's' at (-1, 0) size 1x1 - center: "
     "(-1, 0)\n",
     ""},
};

// Renders every row in text mode and compares both streams exactly; SCOPED_TRACE tags each failure
// with the row's name.
void expect_text_output(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Captured got = render(false, c.line);
        EXPECT_EQ(got.out, c.text_out);
        EXPECT_EQ(got.err, c.text_err);
    }
}

// The renderer writes the response as it was read: same keys, same order.
void expect_json_output(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Captured got = render(true, c.line);
        // JSON mode writes nothing to stderr, not even for failed responses.
        EXPECT_EQ(got.err, "");
        auto decoded = gp::decode_response(c.line);
        ASSERT_TRUE(decoded.ok());
        // The expected value is the codec's own re-encoding, not the raw line. Fields the decoder
        // drops or fills in therefore differ from the input, as the explicit checks in the JSON
        // test show.
        EXPECT_EQ(got.out, gp::encode_response(decoded.value()) + "\n");
    }
}

// Runs the whole kCases table in text mode.
TEST(OutputText, EveryKind) { expect_text_output(kCases); }

// Replays the same table in JSON mode, then pins three normalizations byte for byte.
TEST(OutputJson, EveryKindIsTheResponseUnchangedOnStdout) {
    expect_json_output(kCases);
    // Null data and a null error are dropped from the output rather than printed as null.
    EXPECT_EQ(render(true, R"({"success":false,"data":null,"error":null})").out, "{\"success\":false}\n");
    EXPECT_EQ(render(true, R"({"success":true,"data":{"type":"element"}})").out,
              "{\"success\":true,\"data\":{\"type\":\"element\",\"states\":[]}}\n");
    // In JSON the error code stays in its wire form, unlike text mode, which prints it in words.
    EXPECT_EQ(render(true, R"({"success":false,"error":{"code":"timeout","message":"t"}})").out,
              "{\"success\":false,\"error\":{\"code\":\"timeout\",\"message\":\"t\"}}\n");
}

// Text from the remote side reaches the terminal with its control characters escaped, whichever
// kind of answer carries it; line feeds, tabs and Windows line ends stay.
const std::vector<Case> kRemoteControlCases = {
    {"agent-error", R"({"success":false,"error":{"code":"command_failed","message":"no \u001b[31mred\u001b[0m here"}})",
     "", "Error [command failed]: no \\x1b[31mred\\x1b[0m here\n"},
    {"window-title",
     R"({"success":true,"data":{"type":"window_list","windows":[{"title":"T\u0007\u009b2J","process_name":"p\u007f"}]}})",
     "T\\x07\\u009b2J: p\\x7f (normal)\n", ""},
    {"element-name-and-value",
     R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":{"role":"r\u0000","name":"n\u001b]0;t\u0007","value":"\u0085v"}}})",
     "Snapshot ID: s\nElements: 1\n\n- r\\x00 \"n\\x1b]0;t\\x07\" [value=\"\\u0085v\"]\n", ""},
    {"element-get", R"({"success":true,"data":{"type":"element","name":"\u001bc","value":"a\tb","states":["\u0008"]}})",
     "Name: \\x1bc\nValue: a\tb\nStates: \\x08\n", ""},
    {"run-output",
     R"({"success":true,"data":{"type":"run_result","stdout":"one\r\ntwo\rover\u001b[2K","stderr":"\u009d8;;x\u009c"}})",
     "one\r\ntwo\\x0dover\\x1b[2K\n", "\\u009d8;;x\\u009c\n"},
    {"clipboard", R"({"success":true,"data":{"type":"clipboard","text":"tab\there\nbell\u0007\u0080é"}})",
     "tab\there\nbell\\x07\\u0080é\n", ""},
    {"ocr-text",
     R"({"success":true,"data":{"type":"locate_result","matches":[{"text":"\u001b[8mx","x":1,"y":2,"width":3,"height":4,"center_x":2,"center_y":4}],"total_words":1}})",
     "Found 1 match(es):\n  '\\x1b[8mx' at (1, 2) size 3x4 - center: (2, 4)\n", ""},
    {"drive-and-host",
     R"({"success":true,"data":{"type":"session_list","sessions":[{"name":"w","state":"connected","host":"h\u001b"}]}})",
     "w: Connected (h\\x1b)\n", ""},
};

// Runs the escaping table in text mode, then checks print_error and escape_controls directly.
TEST(OutputText, RemoteControlCharactersAreEscaped) {
    expect_text_output(kRemoteControlCases);
    // The client's own errors go the same way.
    auto error =
        capture(false, [](const Output& o) { o.print_error("invalid_drive", "Drive path '\x1b' does not exist"); });
    // print_error prints the code string as given, underscores included, but escapes its message
    // like remote text.
    EXPECT_EQ(error.err, "Error [invalid_drive]: Drive path '\\x1b' does not exist\n");
    // A lone carriage return is escaped, while the "\r\n" pair in the run-output row passes
    // through unchanged.
    EXPECT_EQ(glasshand::escape_controls("\r"), "\\x0d");
    EXPECT_EQ(glasshand::escape_controls("\x1f\x20\xc2\xa0\xc2\x9f"), "\\x1f \xc2\xa0\\u009f");
}

// The same escaping rows in JSON mode: the output is the codec's re-encoding, so the JSON encoder
// alone handles control characters.
TEST(OutputJson, RemoteControlCharactersAreLeftToJson) { expect_json_output(kRemoteControlCases); }

// In JSON every control character is an escape too, DEL and the C1 controls included: the raw
// bytes never reach the terminal, whichever way the line is printed.
TEST(OutputJson, ControlCharactersAreEscaped) {
    // One JSON-mode case: a printing call and the single line expected on stdout, without its
    // trailing newline.
    struct JsonCase {
        const char* name;
        std::function<void(const Output&)> print;
        std::string out;
    };
    // Builds a printing call that decodes `line` only when it runs. ASSERT_TRUE inside this lambda
    // returns from the lambda alone, so a bad line only skips the print.
    const auto response = [](std::string line) {
        return [line](const Output& o) {
            auto r = gp::decode_response(line);
            ASSERT_TRUE(r.ok()) << r.error();
            o.print_response(r.value());
        };
    };
    const std::vector<JsonCase> cases = {
        {"error-response",
         response(R"({"success":false,"error":{"code":"command_failed","message":"a\u001b[2J\u007f\u009b"}})"),
         R"({"success":false,"error":{"code":"command_failed","message":"a\u001b[2J\u007f\u009b"}})"},
        {"window-title",
         response(R"({"success":true,"data":{"type":"window_list","windows":[{"title":"\u0080\u009f\u00a0"}]}})"),
         "{\"success\":true,\"data\":{\"type\":\"window_list\",\"windows\":[{\"title\":\"\\u0080\\u009f\xc2\xa0\","
         "\"minimized\":false,\"maximized\":false}]}}"},
        {"client-error",
         [](const Output& o) { o.print_error("invalid_drive", "Drive path '\x7f\xc2\x85' does not exist"); },
         R"({"success":false,"error":{"code":"internal_error","message":"Drive path '\u007f\u0085' does not exist"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs in JSON mode and must leave stderr empty.
        Captured got = capture(true, c.print);
        EXPECT_EQ(got.out, c.out + "\n");
        EXPECT_EQ(got.err, "");
    }
}

TEST(OutputError, TextAndJson) {
    auto text = capture(
        false, [](const Output& o) { o.print_error("daemon_not_running", "No daemon running for this session"); });
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "Error [daemon_not_running]: No daemon running for this session\n");
    auto json =
        capture(true, [](const Output& o) { o.print_error("invalid_format", "Format must be 'png' or 'jpeg'"); });
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(
        json.out,
        "{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"Format must be 'png' or 'jpeg'\"}}\n");
    // A quote and a line feed in the message are JSON-escaped rather than breaking the line.
    auto quoted =
        capture(true, [](const Output& o) { o.print_error("invalid_drive", "Drive path '/a\"b\n' does not exist"); });
    EXPECT_EQ(quoted.out,
              "{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"Drive path '/a\\\"b\\n' does "
              "not exist\"}}\n");
}

TEST(OutputCodes, WordsForEveryCode) {
    EXPECT_EQ(glasshand::error_code_words(gp::ErrorCode::stale_ref), "stale reference");
    EXPECT_EQ(glasshand::error_code_words(gp::ErrorCode::not_connected), "not connected");
    EXPECT_EQ(glasshand::error_code_words(gp::ErrorCode::automation_not_enabled), "automation not enabled");
    EXPECT_EQ(glasshand::error_code_words(gp::ErrorCode::timeout), "timeout");
    // Casting every index below kErrorCodeCount assumes the enumerators run contiguously from 0.
    // Each must map to non-empty words with no underscore left.
    for (std::size_t i = 0; i < gp::kErrorCodeCount; ++i) {
        auto code = static_cast<gp::ErrorCode>(i);
        std::string words = glasshand::error_code_words(code);
        EXPECT_EQ(words.find('_'), std::string::npos);
        EXPECT_FALSE(words.empty());
    }
}

TEST(OutputTree, DeepTreeIndentsByDepth) {
    gp::AccessibilityElement root;
    root.role = "Pane";
    // `cur` points into its parent's children vector. Each vector gets only one push before `cur`
    // moves into it, so no later push moves the element `cur` points at.
    gp::AccessibilityElement* cur = &root;
    for (int i = 0; i < 3; ++i) {
        cur->children.push_back(gp::AccessibilityElement{});
        cur = &cur->children.back();
        cur->role = "L" + std::to_string(i + 1);
        cur->patterns = {"Invoke"};  // case matters: not interactive
    }
    // Starting at depth 1 indents the root by two spaces; each level below adds two more.
    auto c = capture(false, [&](const Output& o) { o.print_element_tree(root, 1); });
    EXPECT_EQ(c.out, "  - Pane\n    - L1\n      - L2\n        - L3\n");
}

}  // namespace
