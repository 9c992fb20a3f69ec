// Automation operations (text and value form) and automation result records.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace glasshand_protocol {
namespace {

using test::expect_contains_all;
using test::request_round;
using test::response_round;

// Each line is already in canonical form: "type" then "op", then the fields in table order, with
// every defaulted field present. Encoding after the round trip must therefore give back the same
// bytes.
TEST(AutomateRequestCodec, ExampleLinesReencodeToTheSameBytes) {
    const std::vector<std::string> lines = {
        R"({"type":"automate","op":"snapshot","interactive_only":false,"compact":false,"max_depth":10,"focused":false})",
        R"({"type":"automate","op":"click","selector":"OK","double_click":false})",
        R"({"type":"automate","op":"scroll","selector":"Files","direction":"down","amount":3})",
        R"({"type":"automate","op":"window","action":"list"})",
        R"({"type":"automate","op":"run","command":"hostname","args":[],"wait":true,"hidden":true,"timeout_ms":10000})",
        R"({"type":"automate","op":"status"})",
        R"({"type":"automate","op":"snapshot","interactive_only":true,"compact":true,"max_depth":0,"selector":"name:Main","focused":true})",
        R"({"type":"automate","op":"get","selector":"#1","property":"value"})",
        R"({"type":"automate","op":"focus","selector":"a"})",
        R"({"type":"automate","op":"select","selector":"list","item":"two"})",
        R"({"type":"automate","op":"toggle","selector":"cb","state":false})",
        R"({"type":"automate","op":"expand","selector":"tree"})",
        R"({"type":"automate","op":"collapse","selector":"tree"})",
        R"({"type":"automate","op":"context_menu","selector":"file"})",
        R"({"type":"automate","op":"fill","selector":"edit","text":""})",
        R"({"type":"automate","op":"clear","selector":"edit"})",
        R"({"type":"automate","op":"scroll","selector":"s","direction":"up","amount":-4,"to_child":"c"})",
        R"({"type":"automate","op":"window","action":"close","selector":"Notepad"})",
        R"({"type":"automate","op":"wait_for","selector":"x","timeout_ms":5,"state":"gone"})",
    };
    for (const auto& line : lines) EXPECT_EQ(request_round(line), line);
}

// This pairs an input with the canonical text that request_round or response_round must turn it
// into.
struct Normalised {
    std::string input;
    std::string written;
};

// The cases cover defaults filled in and null absent fields dropped. They also cover key order
// restored (a leading "selector" is moved after "op"), kind indexes ("op":3 is click, 12 window,
// 15 status, counting from snapshot at 0 in the order of the error listing), the object-form enum
// {"list":null}, and the array form.
TEST(AutomateRequestCodec, DefaultsIndexesAndArrayForm) {
    const std::vector<Normalised> cases = {
        {R"({"type":"automate","op":"snapshot"})",
         R"({"type":"automate","op":"snapshot","interactive_only":false,"compact":false,"max_depth":10,"focused":false})"},
        {R"({"type":"automate","op":"snapshot","selector":null,"max_depth":0})",
         R"({"type":"automate","op":"snapshot","interactive_only":false,"compact":false,"max_depth":0,"focused":false})"},
        {R"({"type":"automate","op":"click","selector":""})",
         R"({"type":"automate","op":"click","selector":"","double_click":false})"},
        {R"({"selector":"OK","type":"automate","op":"click"})",
         R"({"type":"automate","op":"click","selector":"OK","double_click":false})"},
        {R"({"type":"automate","op":3,"selector":"OK"})",
         R"({"type":"automate","op":"click","selector":"OK","double_click":false})"},
        {R"({"type":"automate","op":"toggle","selector":"t"})", R"({"type":"automate","op":"toggle","selector":"t"})"},
        {R"({"type":"automate","op":"run","command":"c"})",
         R"({"type":"automate","op":"run","command":"c","args":[],"wait":false,"hidden":false,"timeout_ms":10000})"},
        {R"({"type":"automate","op":"wait_for","selector":"w"})",
         R"({"type":"automate","op":"wait_for","selector":"w","timeout_ms":30000,"state":"visible"})"},
        {R"({"type":"automate","op":"status","selector":"x"})", R"({"type":"automate","op":"status"})"},
        {R"({"type":"automate","op":15})", R"({"type":"automate","op":"status"})"},
        {R"({"type":"automate","op":"window","action":{"list":null}})",
         R"({"type":"automate","op":"window","action":"list"})"},
        {R"(["automate","click","OK"])", R"({"type":"automate","op":"click","selector":"OK","double_click":false})"},
        {R"(["automate","snapshot",false,false,10,null])",
         R"({"type":"automate","op":"snapshot","interactive_only":false,"compact":false,"max_depth":10,"focused":false})"},
        {R"(["automate","scroll","Files",null,null,null])", R"({"type":"automate","op":"scroll","selector":"Files"})"},
        {R"(["automate","status"])", R"({"type":"automate","op":"status"})"},
        {R"(["automate",12,"minimize",null])", R"({"type":"automate","op":"window","action":"minimize"})"},
    };
    // Streaming c.input labels which case failed, since one test runs every case.
    for (const auto& c : cases) EXPECT_EQ(request_round(c.input), c.written) << c.input;
}

// A failure case pairs the input with substrings that must all occur in the error text.
struct Failure {
    std::string input;
    std::vector<std::string> parts;
};

TEST(AutomateRequestCodec, FailuresNameWhatWentWrong) {
    // There are 16 kinds (indexes 0 to 15), so "op":16 is out of range. Array lengths count only
    // the elements after the two tags, so ["automate","focus"] reports "invalid length 0" against
    // "with 1 element". A boolean op is refused as not a variant identifier.
    const std::vector<Failure> cases = {
        {R"({"type":"automate"})", {"missing field `op`"}},
        {R"(["automate"])", {"missing field `op`"}},
        {R"({"type":"automate","op":"status","op":"status"})", {"duplicate field `op`"}},
        {R"({"type":"automate","op":"Click","selector":"a"})",
         {"unknown variant \"Click\"",
          "`snapshot`, `get`, `focus`, `click`, `select`, `toggle`, `expand`, `collapse`, `context_menu`, `fill`, "
          "`clear`, `scroll`, `window`, `run`, `wait_for`, `status`"}},
        {R"({"type":"automate","op":16})", {"integer `16`", "variant index 0 <= i < 16"}},
        {R"({"type":"automate","op":true})", {"boolean `true`", "variant identifier"}},
        {R"({"type":"automate","op":"snapshot","max_depth":null})", {"invalid type: null", "expected u32"}},
        {R"({"type":"automate","op":"click"})", {"missing field `selector`"}},
        {R"({"type":"automate","op":"get"})", {"missing field `selector`"}},
        {R"({"type":"automate","op":"fill","selector":"a"})", {"missing field `text`"}},
        {R"({"type":"automate","op":"window"})", {"missing field `action`"}},
        {R"({"type":"automate","op":"run"})", {"missing field `command`"}},
        {R"({"type":"automate","op":"window","action":"LIST"})",
         {"unknown variant \"LIST\"", "`list`, `focus`, `maximize`, `minimize`, `restore`, `close`"}},
        {R"({"type":"automate","op":"window","action":0})", {"invalid type: integer `0`", "WindowAction"}},
        {R"({"type":"automate","op":"wait_for","selector":"a","state":"hidden"})",
         {"unknown variant \"hidden\"", "`visible`, `enabled`, `gone`"}},
        {R"({"type":"automate","op":"scroll","selector":"a","direction":"north"})",
         {"unknown variant \"north\"", "`up`, `down`, `left`, `right`"}},
        {R"({"type":"automate","op":"run","command":"c","args":["a",1]})",
         {"invalid type: integer `1`", "expected a string"}},
        {R"({"type":"automate","op":"toggle","selector":"a","state":"on"})",
         {"invalid type: string \"on\"", "expected a boolean"}},
        {R"(["automate","scroll","Files"])",
         {"invalid length 1", "struct variant AutomateRequest::Scroll with 4 elements"}},
        {R"(["automate","snapshot",true,false])",
         {"invalid length 2", "position 3", "struct variant AutomateRequest::Snapshot with 5 elements"}},
        {R"(["automate","get","a"])", {"struct variant AutomateRequest::Get with 2 elements"}},
        {R"(["automate","focus"])", {"invalid length 0", "struct variant AutomateRequest::Focus with 1 element"}},
        {R"(["automate","click"])", {"struct variant AutomateRequest::Click with 2 elements"}},
        {R"(["automate","select","a"])", {"struct variant AutomateRequest::Select with 2 elements"}},
        {R"(["automate","toggle","a"])", {"struct variant AutomateRequest::Toggle with 2 elements"}},
        {R"(["automate","expand"])", {"struct variant AutomateRequest::Expand with 1 element"}},
        {R"(["automate","collapse"])", {"struct variant AutomateRequest::Collapse with 1 element"}},
        {R"(["automate","context_menu"])", {"struct variant AutomateRequest::ContextMenu with 1 element"}},
        {R"(["automate","fill","a"])", {"struct variant AutomateRequest::Fill with 2 elements"}},
        {R"(["automate","clear"])", {"struct variant AutomateRequest::Clear with 1 element"}},
        {R"(["automate","window","list"])", {"struct variant AutomateRequest::Window with 2 elements"}},
        {R"(["automate","run"])", {"struct variant AutomateRequest::Run with 5 elements"}},
        {R"(["automate","wait_for"])", {"struct variant AutomateRequest::WaitFor with 3 elements"}},
        {R"(["automate","status",1])", {"invalid length 1", "no elements"}},
    };
    // Every case must fail to decode. The check stops at the first case that unexpectedly decodes.
    for (const auto& c : cases) {
        auto r = decode_request(c.input);
        // Google Test evaluates the streamed message only when the assertion fails, that is when r
        // holds a value. So r.value() is called only when it has one.
        ASSERT_FALSE(r) << c.input << " decoded to " << encode_request(r.value());
        // C.input is passed along so that a missing substring is reported against the input that
        // produced it.
        expect_contains_all(r.error(), c.parts, c.input);
    }
}

// The value form is the nlohmann::json built by serialize(). It carries "op" but no "type", and
// its keys come out ascending.
TEST(AutomateRequestValueForm, KeysAscendingOpAndNoType) {
    struct Case {
        AutomateRequest op;
        std::string dumped;
    };
    // In the Fill case the lone byte 0xFF is not valid UTF-8. The dump shows it replaced by EF BF
    // BD, the UTF-8 encoding of U+FFFD.
    const std::vector<Case> cases = {
        {AutomateRequest::Click{"OK", false}, R"({"double_click":false,"op":"click","selector":"OK"})"},
        {AutomateRequest::Run{"hostname", {}, false, false, 10000},
         R"({"args":[],"command":"hostname","hidden":false,"op":"run","timeout_ms":10000,"wait":false})"},
        {AutomateRequest::Status{}, R"({"op":"status"})"},
        {AutomateRequest::Snapshot{},
         R"({"compact":false,"focused":false,"interactive_only":false,"max_depth":10,"op":"snapshot"})"},
        {AutomateRequest::Scroll{"s", AutomationScrollDirection::left, -3, std::nullopt},
         R"({"amount":-3,"direction":"left","op":"scroll","selector":"s"})"},
        {AutomateRequest::Window{WindowAction::restore, "W"}, R"({"action":"restore","op":"window","selector":"W"})"},
        {AutomateRequest::WaitFor{"w", 1, WaitState::enabled},
         R"({"op":"wait_for","selector":"w","state":"enabled","timeout_ms":1})"},
        {AutomateRequest::Toggle{"t", true}, R"({"op":"toggle","selector":"t","state":true})"},
        {AutomateRequest::Get{"g", std::nullopt}, R"({"op":"get","selector":"g"})"},
        {AutomateRequest::Get{"g", "value"}, R"({"op":"get","property":"value","selector":"g"})"},
        {AutomateRequest::Focus{"f"}, R"({"op":"focus","selector":"f"})"},
        {AutomateRequest::Select{"list", "two"}, R"({"item":"two","op":"select","selector":"list"})"},
        {AutomateRequest::Select{"item", std::nullopt}, R"({"op":"select","selector":"item"})"},
        {AutomateRequest::Toggle{"t", std::nullopt}, R"({"op":"toggle","selector":"t"})"},
        {AutomateRequest::Expand{"e"}, R"({"op":"expand","selector":"e"})"},
        {AutomateRequest::Collapse{"c"}, R"({"op":"collapse","selector":"c"})"},
        {AutomateRequest::ContextMenu{"m"}, R"({"op":"context_menu","selector":"m"})"},
        {AutomateRequest::Clear{"x"}, R"({"op":"clear","selector":"x"})"},
        {AutomateRequest::Snapshot{true, true, 0, "name:Main", true},
         R"({"compact":true,"focused":true,"interactive_only":true,"max_depth":0,"op":"snapshot","selector":"name:Main"})"},
        {AutomateRequest::Scroll{"s", std::nullopt, std::nullopt, "child"},
         R"({"op":"scroll","selector":"s","to_child":"child"})"},
        {AutomateRequest::Run{"cmd", {"a", "b"}, true, true, 18446744073709551615ULL},
         R"({"args":["a","b"],"command":"cmd","hidden":true,"op":"run","timeout_ms":18446744073709551615,"wait":true})"},
        {AutomateRequest::Window{WindowAction::list, std::nullopt}, R"({"action":"list","op":"window"})"},
        {AutomateRequest::Fill{"f", "bad\xFF"}, "{\"op\":\"fill\",\"selector\":\"f\",\"text\":\"bad\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) {
        // Nlohmann::json keeps object keys in a sorted std::map by default, so dump() lists keys
        // ascending whatever the table order is.
        const nlohmann::json v = c.op.serialize();
        EXPECT_EQ(v.dump(), c.dumped);
        // The value form of an operation never carries the outer "type" key, only "op".
        EXPECT_FALSE(v.contains("type"));
    }
    // Integer kinds are kept: unsigned for counts, signed for the scroll amount.
    EXPECT_TRUE(AutomateRequest(AutomateRequest::Snapshot{}).serialize()["max_depth"].is_number_unsigned());
    EXPECT_TRUE(AutomateRequest(AutomateRequest::Scroll{"s", std::nullopt, 3, std::nullopt})
                    .serialize()["amount"]
                    .is_number_integer());
}

// Response bodies must round-trip unchanged. They cover a nested snapshot tree, negative bounds,
// an empty states array on element, and the largest u32 ref.
TEST(AutomationResultCodec, BodiesReencodeToTheSameBytes) {
    const std::vector<std::string> lines = {
        R"({"success":true,"data":{"type":"snapshot","snapshot_id":"1a2b3c4d","ref_count":2,"truncated":false,"max_depth":10,"root":{"ref":1,"role":"Pane","states":["enabled"],"children":[{"ref":2,"role":"Document","bounds":{"x":0,"y":0,"width":800,"height":600},"states":["enabled","focusable"],"patterns":["value"]}]}}})",
        R"({"success":true,"data":{"type":"click_result","clicked":true,"method":"click","x":512,"y":300}})",
        R"({"success":true,"data":{"type":"element","states":[]}})",
        R"({"success":true,"data":{"type":"element","name":"n","value":"v","states":["a"],"bounds":{"x":-1,"y":-2,"width":0,"height":-4}}})",
        R"({"success":true,"data":{"type":"run_result"}})",
        R"({"success":true,"data":{"type":"run_result","exit_code":-1,"stdout":"o\n","stderr":"","pid":7}})",
        R"({"success":true,"data":{"type":"automation_status","agent_running":false,"capabilities":[]}})",
        R"({"success":true,"data":{"type":"automation_status","agent_running":true,"agent_pid":9,"capabilities":["snapshot"],"version":"1.0"}})",
        R"({"success":true,"data":{"type":"window_list","windows":[{"title":"T","process_name":"p","process_id":3,"bounds":{"x":1,"y":2,"width":3,"height":4},"minimized":false,"maximized":true},{"title":"","minimized":false,"maximized":false}]}})",
        R"({"success":true,"data":{"type":"snapshot","snapshot_id":"","ref_count":0,"truncated":true,"max_depth":0,"root":{"role":"Pane"}}})",
        R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"truncated":false,"max_depth":1,"root":{"ref":4294967295,"role":"R","name":"n","automation_id":"a","class_name":"c","bounds":{"x":0,"y":0,"width":1,"height":1},"states":["s"],"value":"v","patterns":["p"],"children":[{"role":"C"}]}}})",
    };
    for (const auto& line : lines) EXPECT_EQ(response_round(line), line);
}

// The cases show unknown keys ("depth") ignored, null absent fields dropped, empty omit_empty
// arrays removed, and missing defaulted fields filled in. A short run_result array of nulls
// collapses to the bare tag, and an eight-element root array is accepted because only the
// defaulted patterns and children are missing.
TEST(AutomationResultCodec, DefaultsAndNulls) {
    const std::vector<Normalised> cases = {
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":{"role":"Pane","depth":3,"name":null,"states":[],"children":[]}}})",
         R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"truncated":false,"max_depth":0,"root":{"role":"Pane"}}})"},
        {R"({"success":true,"data":{"type":"window_list","windows":[{"title":"only"}]}})",
         R"({"success":true,"data":{"type":"window_list","windows":[{"title":"only","minimized":false,"maximized":false}]}})"},
        {R"({"success":true,"data":{"type":"element"}})", R"({"success":true,"data":{"type":"element","states":[]}})"},
        {R"({"success":true,"data":{"type":"automation_status","agent_running":true,"agent_pid":null}})",
         R"({"success":true,"data":{"type":"automation_status","agent_running":true,"capabilities":[]}})"},
        {R"({"success":true,"data":{"type":"click_result","clicked":false,"method":"m","x":null}})",
         R"({"success":true,"data":{"type":"click_result","clicked":false,"method":"m"}})"},
        {R"({"success":true,"data":["run_result",null,null,null,null]})",
         R"({"success":true,"data":{"type":"run_result"}})"},
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":[null,"Pane",null,null,null,[1,2,3,4],["x"],null]}})",
         R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"truncated":false,"max_depth":0,"root":{"role":"Pane","bounds":{"x":1,"y":2,"width":3,"height":4},"states":["x"]}}})"},
        {R"({"success":true,"data":{"type":"click_result","clicked":true,"method":"c","x":-2147483648}})",
         R"({"success":true,"data":{"type":"click_result","clicked":true,"method":"c","x":-2147483648}})"},
    };
    // Each input is normalised through response_round, and the result is compared with its
    // canonical text.
    for (const auto& c : cases) EXPECT_EQ(response_round(c.input), c.written) << c.input;
}

TEST(AutomationResultCodec, FailuresNameWhatWentWrong) {
    // The cases cover missing required fields at any depth, wrong types deep inside children, and
    // a string root that names "struct AccessibilityElement". They also cover array lengths
    // checked against each record's field count, out-of-range integers, and a duplicate pid key.
    const std::vector<Failure> cases = {
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","root":{"role":"P"}}})",
         {"missing field `ref_count`"}},
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1}})", {"missing field `root`"}},
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":{"role":"P","states":null}}})",
         {"invalid type: null", "expected an array"}},
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":{"role":"P","ref":-1}}})",
         {"integer `-1`", "expected u32"}},
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":{"name":"x"}}})",
         {"missing field `role`"}},
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":{"role":"P","children":[{"role":"C","children":[{"role":1}]}]}}})",
         {"invalid type: integer `1`", "expected a string"}},
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":"P"}})",
         {"string \"P\"", "struct AccessibilityElement"}},
        {R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s","ref_count":1,"root":[1,"P"]}})",
         {"invalid length 2", "struct AccessibilityElement with 10 elements"}},
        {R"({"success":true,"data":["snapshot","s",1]})", {"struct AccessibilitySnapshot with 5 elements"}},
        {R"({"success":true,"data":{"type":"click_result","clicked":true,"method":"c","x":2147483648}})",
         {"integer `2147483648`", "expected i32"}},
        {R"({"success":true,"data":{"type":"click_result","clicked":true}})", {"missing field `method`"}},
        {R"({"success":true,"data":["click_result",true,"c",1]})", {"struct ClickResult with 4 elements"}},
        {R"({"success":true,"data":{"type":"window_list","windows":[{"minimized":true}]}})", {"missing field `title`"}},
        {R"({"success":true,"data":{"type":"window_list","windows":[["t",null,null,null,true,false,1]]}})",
         {"invalid length 7", "6 elements"}},
        {R"({"success":true,"data":{"type":"window_list","windows":[["t"]]}})", {"struct WindowInfo with 6 elements"}},
        {R"({"success":true,"data":{"type":"element","bounds":{"x":1,"y":2,"width":3}}})", {"missing field `height`"}},
        {R"({"success":true,"data":{"type":"element","bounds":[1,2,3]}})", {"struct ElementBounds with 4 elements"}},
        {R"({"success":true,"data":{"type":"element","bounds":7}})", {"struct ElementBounds"}},
        {R"({"success":true,"data":["element",null]})", {"struct ElementValue with 4 elements"}},
        {R"({"success":true,"data":["run_result",1]})", {"struct RunResult with 4 elements"}},
        {R"({"success":true,"data":{"type":"automation_status"}})", {"missing field `agent_running`"}},
        {R"({"success":true,"data":["automation_status",true]})", {"struct AutomationStatus with 4 elements"}},
        {R"({"success":true,"data":{"type":"run_result","pid":1,"pid":2}})", {"duplicate field `pid`"}},
    };
    for (const auto& c : cases) {
        auto r = decode_response(c.input);
        // As with requests, r.value() in the message is reached only when decoding unexpectedly
        // succeeds.
        ASSERT_FALSE(r) << c.input << " decoded to " << encode_response(r.value());
        expect_contains_all(r.error(), c.parts, c.input);
    }
}

}  // namespace
}  // namespace glasshand_protocol
