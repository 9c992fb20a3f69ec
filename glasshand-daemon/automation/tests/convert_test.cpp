// The agent's answers turned into the client's result records.
#include "glasshand_daemon/automation/convert.hpp"

#include <glasshand_protocol/response.hpp>

#include <gtest/gtest.h>

#include <string>

namespace gp = glasshand_protocol;
namespace ga = glasshand_daemon::automation;
using R = gp::AutomateRequest;

namespace {

// Parses with a nesting limit that defaults to the protocol's maximum. A failed parse is recorded
// against the text and a default Value is returned, so the conversion still runs and its own
// mismatch is reported too.
gp::json::Value value_of(const std::string& text, int depth = gp::json::kMaxDepth) {
    auto v = gp::json::parse(text, depth);
    EXPECT_TRUE(v.ok()) << text;
    return v ? v.value() : gp::json::Value{};
}

// An element chain `levels` deep below the root, each element with bounds.
std::string chain(int levels) {
    // Builds the text by opening levels + 1 element objects and leaving them open, then closing
    // them from the inside out. For example, chain(1) gives
    // {"role":"Pane","ref":1,"bounds":{...},"children":[{"role":"Pane","ref":2,"bounds":{...}}]}.
    // The final "}" closes the innermost element, and each "]}" closes one children array and its
    // parent. Refs run from 1 to levels + 1.
    std::string out;
    for (int i = 0; i <= levels; ++i) {
        out += R"({"role":"Pane","ref":)" + std::to_string(i + 1) + R"(,"bounds":{"x":0,"y":0,"width":1,"height":1})";
        // Every element but the last opens a children array, so the chain has exactly `levels`
        // parent-child links.
        if (i < levels) out += R"(,"children":[)";
    }
    out += "}";
    for (int i = 0; i < levels; ++i) out += "]}";
    return out;
}

}  // namespace

// The exact encoded line is compared, so key order, omitted keys and filled-in defaults all
// matter.
TEST(AutomationConversion, EveryOperationsResult) {
    struct Case {
        const char* name;
        R request;
        std::string data;
        std::string response;  // the client's line
    };
    // The cases pin down how agent values are coerced. A non-boolean agent_running reads as false,
    // and non-string entries in string arrays are dropped. A missing root or a non-object child
    // becomes {"role":"unknown"}. 4294967301 wraps to 5 and 4294967295 to -1. Negative refs and
    // pids, a fractional click x and numbers beyond 64 bits are left out, while bad bounds fields
    // become 0. Select, fill, wait_for and window focus answer plain ok whatever the data.
    const Case cases[] = {
        {"status without capabilities, negative pid", R::Status{},
         R"({"agent_running":true,"agent_pid":-1,"version":"1.1.0"})",
         R"({"success":true,"data":{"type":"automation_status","agent_running":true,"capabilities":[],"version":"1.1.0"}})"},
        {"status", R::Status{}, R"({"agent_running":"yes","agent_pid":4242,"capabilities":["click",1,"run"]})",
         R"({"success":true,"data":{"type":"automation_status","agent_running":false,"agent_pid":4242,"capabilities":["click","run"]}})"},
        {"snapshot with a wide ref count and no root", R::Snapshot{}, R"({"snapshot_id":"s1","ref_count":4294967301})",
         R"({"success":true,"data":{"type":"snapshot","snapshot_id":"s1","ref_count":5,"truncated":false,"max_depth":10,"root":{"role":"unknown"}}})"},
        {"snapshot tree", R::Snapshot{},
         R"({"snapshot_id":7,"ref_count":2,"truncated":true,"max_depth":3,"root":{"ref":1,"role":"Pane","states":["enabled"],"children":[{"ref":-1,"role":"Document","name":"Doc","automation_id":"d","class_name":"Edit","value":"v","bounds":{"x":-5,"y":1.5,"width":"w"},"patterns":["value",2]},"text",{"children":{}}]}})",
         R"({"success":true,"data":{"type":"snapshot","snapshot_id":"unknown","ref_count":2,"truncated":true,"max_depth":3,"root":{"ref":1,"role":"Pane","states":["enabled"],"children":[{"role":"Document","name":"Doc","automation_id":"d","class_name":"Edit","bounds":{"x":-5,"y":0,"width":0,"height":0},"value":"v","patterns":["value"]},{"role":"unknown"},{"role":"unknown"}]}}})"},
        {"get with null bounds", R::Get{"#ok"}, R"({"name":"OK","bounds":null,"states":["enabled",3,"focused"]})",
         R"({"success":true,"data":{"type":"element","name":"OK","states":["enabled","focused"],"bounds":{"x":0,"y":0,"width":0,"height":0}}})"},
        {"get with nothing known", R::Get{"#ok"}, R"(null)",
         R"({"success":true,"data":{"type":"element","states":[]}})"},
        {"click with a fractional x", R::Click{"OK"}, R"({"clicked":true,"method":"invoke","x":12.7,"y":-5})",
         R"({"success":true,"data":{"type":"click_result","clicked":true,"method":"invoke","y":-5}})"},
        {"click coordinates wrap to 32 bits", R::Click{"OK"},
         R"({"clicked":true,"method":"m","x":4294967296,"y":9223372036854775808})",
         R"({"success":true,"data":{"type":"click_result","clicked":true,"method":"m","x":0}})"},
        {"click without data", R::Click{"OK"}, R"(null)",
         R"({"success":true,"data":{"type":"click_result","clicked":false,"method":"unknown"}})"},
        {"select answers plain ok", R::Select{"List"}, R"({"selected":true,"method":"SelectionItemPattern"})",
         R"({"success":true,"data":{"type":"ok"}})"},
        {"window list", R::Window{gp::WindowAction::list},
         R"({"windows":[{"title":"A","process_name":"a.exe","process_id":12,"bounds":{"x":1,"y":2,"width":3,"height":4},"minimized":true},5,{"title":null,"maximized":true,"process_id":-3}]})",
         R"({"success":true,"data":{"type":"window_list","windows":[{"title":"A","process_name":"a.exe","process_id":12,"bounds":{"x":1,"y":2,"width":3,"height":4},"minimized":true,"maximized":false},{"title":"","minimized":false,"maximized":false},{"title":"","minimized":false,"maximized":true}]}})"},
        {"window list without an array", R::Window{gp::WindowAction::list}, R"({"windows":{}})",
         R"({"success":false,"error":{"code":"automation_error","message":"Missing windows array"}})"},
        {"window focus answers ok", R::Window{gp::WindowAction::focus, "x"}, R"({"windows":{}})",
         R"({"success":true,"data":{"type":"ok"}})"},
        {"run waited for", R::Run{"hostname"}, R"({"exit_code":4294967295,"stdout":"pc\r\n","stderr":"","pid":"x"})",
         R"({"success":true,"data":{"type":"run_result","exit_code":-1,"stdout":"pc\r\n","stderr":""}})"},
        {"run started", R::Run{"notepad"}, R"({"pid":1234,"exit_code":-9223372036854775809})",
         R"({"success":true,"data":{"type":"run_result","pid":1234}})"},
        {"fill", R::Fill{"x", "y"}, R"({"filled":true})", R"({"success":true,"data":{"type":"ok"}})"},
        {"wait_for", R::WaitFor{"x"}, R"({"found":true,"elapsed_ms":12})", R"({"success":true,"data":{"type":"ok"}})"},
    };
    for (const auto& c : cases) {
        // Each case goes through the converter and then the client encoder; a mismatch names the
        // case.
        auto response = ga::convert_response(c.request, value_of(c.data));
        EXPECT_EQ(gp::encode_response(response), c.response) << c.name;
    }
}

TEST(AutomationConversion, DuplicateKeysTakeTheLastValue) {
    // Both keys appear twice and the later value wins. The last stdout is a number, so stdout
    // comes back empty instead of falling back to the earlier string "a".
    auto r = ga::parse_run_response(value_of(R"({"exit_code":1,"exit_code":2,"stdout":"a","stdout":5})"));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stdout, std::nullopt);
}

TEST(AutomationConversion, TreesDeeperThanTheClientDecodesAreCutAndMarked) {
    // Deep trees come straight from the agent; the reply must still be one the client can read.
    for (int levels : {60, 61, 62, 80}) {
        // The parse limit is raised to 1000 so the 80-level chain, which nests an object and an
        // array per level, parses in the test itself.
        auto data = value_of(R"({"snapshot_id":"s","ref_count":1,"root":)" + chain(levels) + "}", 1000);
        auto response = ga::convert_response(R::Snapshot{}, data);
        const auto& snap = std::get<gp::AccessibilitySnapshot>(response.data->kind);
        // truncated is set only when the agent's tree is deeper than the client limit; a chain
        // exactly at the limit is kept whole and unmarked.
        EXPECT_EQ(snap.truncated, levels > static_cast<int>(gp::kMaxSnapshotElementDepth)) << levels;
        int depth = 0;
        // Walks down the first child until reaching a leaf, counting links. chain(levels) has one
        // child per element, so the count is the kept depth.
        for (const auto* e = &snap.root; !e->children.empty(); e = &e->children.front()) ++depth;
        // The kept depth is the smaller of the agent's depth and the client limit, so cutting
        // removes only the levels below the limit.
        EXPECT_EQ(depth, std::min<int>(levels, gp::kMaxSnapshotElementDepth)) << levels;

        // Encoding and then decoding the reply must succeed and return an equal value, which shows
        // the cut tree fits what the client decoder accepts.
        auto decoded = gp::decode_response(gp::encode_response(response));
        ASSERT_TRUE(decoded.ok()) << levels << ": " << decoded.error();
        EXPECT_EQ(decoded.value(), response) << levels;
    }
}
