// Response lines: exact re-encoding, defaults, failures, and the helpers for the client.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace glasshand_protocol {
namespace {

using test::expect_contains_all;
using test::response_round;

// Checks the response-line codec from both ends: exact re-encoding of well-formed lines, how odd
// input is normalised, the wording and position of decode errors, and the client-side helpers.
// Most cases go through response_round, which decodes and re-encodes in one step, so a mismatch
// shows whether the decoder dropped something or the encoder wrote it back differently. Error
// cases check substrings of the message, not the whole text; the one exception is a non-string
// error code, whose message is compared whole. The last two tests cover the factories, the
// error-code and connection-state name tables, and the two JSON forms of an OCR match.
TEST(ResponseCodec, ExampleLinesReencodeToTheSameBytes) {
    // Each line is already in the encoder's own form: keys in the order success, data, error, and
    // no null or absent optional fields. The edge values are deliberate. A screenshot width of
    // 70000 passes here, although the same number is rejected as a connected width. The uptime is
    // the largest u64, and -2147483648 is the smallest i32. The last line shows that a failure
    // carrying both data and error is accepted and written back unchanged.
    const std::vector<std::string> lines = {
        R"({"success":true,"data":{"type":"pong"}})",
        R"({"success":false,"error":{"code":"not_connected","message":"Not connected to an RDP server"}})",
        R"({"success":true,"data":{"type":"session_info","name":"default","state":"disconnected","pid":4242,"uptime_secs":17}})",
        R"({"success":true,"data":{"type":"locate_result","matches":[{"text":"Save","x":20,"y":20,"width":40,"height":12,"center_x":40,"center_y":26}],"total_words":5}})",
        R"({"success":true})",
        R"({"success":true,"data":{"type":"ok"}})",
        R"({"success":true,"data":{"type":"connected","host":"10.0.0.5","width":1280,"height":800}})",
        R"({"success":true,"data":{"type":"screenshot","width":70000,"height":2,"format":"jpeg","base64":"AAAA"}})",
        R"({"success":true,"data":{"type":"clipboard","text":"x"}})",
        R"({"success":true,"data":{"type":"drive_list","drives":[{"name":"share","path":"/srv/share"}]}})",
        R"({"success":true,"data":{"type":"session_list","sessions":[{"name":"a","state":"connected","host":"h"},{"name":"b","state":"failed"}]}})",
        R"({"success":true,"data":{"type":"session_info","name":"s","state":"connected","host":"h","width":0,"height":768,"pid":1,"uptime_secs":18446744073709551615}})",
        R"({"success":true,"data":{"type":"locate_result","matches":[],"total_words":0}})",
        R"({"success":true,"data":{"type":"locate_result","matches":[{"text":"A","x":-5,"y":-2147483648,"width":1,"height":1,"center_x":-5,"center_y":-2147483648}],"total_words":1}})",
        R"({"success":false,"data":{"type":"ok"},"error":{"code":"stale_ref","message":"m"}})",
    };
    // Byte equality means the key order and the omission of absent fields are part of the
    // contract, as in the second session_list entry, which has no host.
    for (const auto& line : lines) EXPECT_EQ(response_round(line), line);
}

// Pairs a line that decodes with the canonical line the encoder must write for it.
struct Normalised {
    std::string input;
    std::string written;
};

// The array forms are positional. A response is [success, data, error], and a data array starts
// with its type tag. For example, ["session_info","d","connected",null,null,5,1,2] maps to name d,
// state connected, host null, width null, height 5, pid 1 and uptime 2. The nulls are then dropped
// on output. Unknown keys are skipped even when repeated, and an error code may also be written as
// a one-entry object whose value is null.
TEST(ResponseCodec, NullsUnknownKeysAndArrayForm) {
    const std::vector<Normalised> cases = {
        {R"({"success":false,"data":null,"error":null})", R"({"success":false})"},
        {R"([true,null,null])", R"({"success":true})"},
        {R"([false,["pong"],["timeout","late"]])",
         R"({"success":false,"data":{"type":"pong"},"error":{"code":"timeout","message":"late"}})"},
        {R"({"success":true,"data":{"type":"ok","host":"x"}})", R"({"success":true,"data":{"type":"ok"}})"},
        {R"({"success":true,"data":["pong"]})", R"({"success":true,"data":{"type":"pong"}})"},
        {R"({"extra":[{"a":1}],"success":true,"extra":2})", R"({"success":true})"},
        {R"({"success":true,"data":{"type":"session_info","name":"d","state":"connecting","host":null,"width":null,"height":null,"pid":1,"uptime_secs":2}})",
         R"({"success":true,"data":{"type":"session_info","name":"d","state":"connecting","pid":1,"uptime_secs":2}})"},
        {R"({"success":true,"data":["session_info","d","connected",null,null,5,1,2]})",
         R"({"success":true,"data":{"type":"session_info","name":"d","state":"connected","height":5,"pid":1,"uptime_secs":2}})"},
        {R"({"success":true,"data":["drive_list",[["n","/p"]]]})",
         R"({"success":true,"data":{"type":"drive_list","drives":[{"name":"n","path":"/p"}]}})"},
        {R"({"success":false,"error":{"message":"m","code":{"stale_ref":null},"extra":[[[]]]}})",
         R"({"success":false,"error":{"code":"stale_ref","message":"m"}})"},
        {R"({"data":{"type":"pong"},"success":true})", R"({"success":true,"data":{"type":"pong"}})"},
    };
    // Streaming the input into the failure message shows which case broke, since all cases share
    // one assertion.
    for (const auto& c : cases) EXPECT_EQ(response_round(c.input), c.written) << c.input;
}

// A rejected line and the substrings its error message must contain, in any order.
struct Failure {
    std::string input;
    std::vector<std::string> parts;
};

// Duplicate known keys are rejected, while the unknown "extra" key above was allowed twice. Length
// errors report the number of elements found against the number expected: 3 for a response, 7 for
// SessionInfo, 2 for ErrorInfo. The variant-list case spells out every accepted data tag, so
// adding a data type means updating that string too.
TEST(ResponseCodec, FailuresNameWhatWentWrong) {
    const std::vector<Failure> cases = {
        {R"({"data":{"type":"ok"}})", {"missing field `success`"}},
        {R"({"success":"true"})", {"invalid type: string \"true\"", "expected a boolean", "line 1 column 12"}},
        {R"({"success":true,"success":true})", {"duplicate field `success`"}},
        {R"({"success":true,"data":{"type":"ok"},"data":null})", {"duplicate field `data`"}},
        {R"({"success":false,"error":{"code":"timeout","message":"a","code":"timeout"}})", {"duplicate field `code`"}},
        {R"([true])", {"invalid length 1", "struct Response with 3 elements"}},
        {R"([true,null])", {"invalid length 2", "struct Response with 3 elements"}},
        {R"([true,null,null,null])", {"invalid length 4", "3 elements"}},
        {R"(true)", {"invalid type: boolean `true`", "struct Response"}},
        {R"({"success":true,"data":{"type":"OK"}})",
         {"unknown variant \"OK\"",
          "`ok`, `connected`, `screenshot`, `clipboard`, `session_info`, `drive_list`, `session_list`, `pong`, "
          "`snapshot`, `element`, `window_list`, `automation_status`, `run_result`, `click_result`, `locate_result`"}},
        {R"({"success":true,"data":{"host":"x","width":1,"height":1}})", {"missing field `type`"}},
        {R"({"success":true,"data":{"type":0}})", {"invalid type: integer `0`", "variant identifier"}},
        {R"({"success":true,"data":5})", {"invalid type: integer `5`", "internally tagged enum ResponseData"}},
        {R"({"success":true,"data":["pong",1]})", {"invalid length 1", "no elements"}},
        {R"({"success":true,"data":{"type":"connected","host":"h","width":70000,"height":1}})",
         {"integer `70000`", "expected u16"}},
        {R"({"success":true,"data":{"type":"connected","host":"h","width":1}})", {"missing field `height`"}},
        {R"({"success":true,"data":["connected","h",1]})",
         {"invalid length 2", "struct variant ResponseData::Connected with 3 elements"}},
        {R"({"success":true,"data":["screenshot",1,1,"png"]})",
         {"struct variant ResponseData::Screenshot with 4 elements"}},
        {R"({"success":true,"data":["clipboard"]})", {"struct variant ResponseData::Clipboard with 1 element"}},
        {R"({"success":true,"data":["drive_list"]})", {"struct variant ResponseData::DriveList with 1 element"}},
        {R"({"success":true,"data":["session_list"]})", {"struct variant ResponseData::SessionList with 1 element"}},
        {R"({"success":true,"data":["window_list"]})", {"struct variant ResponseData::WindowList with 1 element"}},
        {R"({"success":true,"data":["session_info","d","connected"]})",
         {"invalid length 2", "struct SessionInfo with 7 elements"}},
        {R"({"success":true,"data":{"type":"session_list","sessions":[["a","connected"]]}})",
         {"invalid length 2", "struct SessionSummary with 3 elements"}},
        {R"({"success":true,"data":{"type":"session_list","sessions":[7]}})", {"integer `7`", "struct SessionSummary"}},
        {R"({"success":true,"data":{"type":"drive_list","drives":[["n"]]}})", {"struct MappedDrive with 2 elements"}},
        {R"({"success":true,"data":["locate_result",[]]})", {"struct LocateResult with 2 elements"}},
        {R"({"success":true,"data":{"type":"locate_result","matches":[["t",1,2,3,4,5]],"total_words":1}})",
         {"invalid length 6", "struct OcrMatch with 7 elements"}},
        {R"({"success":true,"data":{"type":"locate_result","matches":[null],"total_words":1}})",
         {"invalid type: null", "struct OcrMatch"}},
        {R"({"success":true,"data":{"type":"session_info","name":"d","state":"Connected","pid":1,"uptime_secs":1}})",
         {"unknown variant \"Connected\"", "`disconnected`, `connecting`, `connected`, `failed`"}},
        {R"({"success":false,"error":{"code":"Timeout","message":"m"}})",
         {"unknown variant \"Timeout\"", "`not_connected`, `already_connected`", "`stale_ref`, `command_failed`"}},
        {R"({"success":false,"error":{"message":"m"}})", {"missing field `code`"}},
        {R"({"success":false,"error":{"code":"timeout"}})", {"missing field `message`"}},
        {R"({"success":false,"error":["timeout"]})", {"invalid length 1", "struct ErrorInfo with 2 elements"}},
        {R"({"success":false,"error":"timeout"})", {"invalid type: string \"timeout\"", "struct ErrorInfo"}},
        {R"({"success":false,"error":{"code":{},"message":"m"}})", {"empty object"}},
        {R"({"success":false,"error":{"code":{"timeout":null,"x":null},"message":"m"}})", {"more than one entry"}},
        {R"({"success":false,"error":{"code":{"timeout":1},"message":"m"}})",
         {"invalid type: integer `1`", "unit variant"}},
        {R"({"success":false,"error":{"code":{"timeout":null,},"message":"m"}})", {"trailing comma", "column 50"}},
        {R"({"success":false,"error":{"code":{"timeout":null "x"},"message":"m"}})",
         {"expected `,` or `}`", "column 50"}},
        {R"({"success":true,"data":{"type":"session_info","name":"d","state":2,"pid":1,"uptime_secs":1}})",
         {"invalid type: integer `2`, expected enum ConnectionState, one of `disconnected`, `connecting`, `connected`, "
          "`failed`"}},
        {R"({"success":true} x)", {"trailing characters", "column 18"}},
        {R"({"success":true,"x":[1,]})", {"trailing comma"}},
        {R"({"success":true,"x":[1,}])", {"expected value"}},
    };
    for (const auto& c : cases) {
        // r converts to true only when decoding succeeded; error() and value() are then read
        // according to that result.
        auto r = decode_response(c.input);
        // The streamed encode_response(r.value()) is evaluated only when the assertion fails,
        // which is exactly when r holds a value. ASSERT stops the test at the first line that
        // decodes by mistake.
        ASSERT_FALSE(r) << c.input << " decoded to " << encode_response(r.value());
        expect_contains_all(r.error(), c.parts, c.input);
        // Every message must also carry a position, not only the parts listed for its case.
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
}

// An error code is read either as a string or as a one-entry object. Any other token, including
// null, gets a generic complaint at the code's start. In {"success":false,"error":{"code": the
// colon is column 33, so the value begins at column 34.
TEST(ResponseCodec, ErrorCodeThatIsNotStringOrObjectIsAPlainComplaint) {
    for (const std::string code : {"5", "null", "true", "[\"timeout\"]"}) {
        const std::string line = R"({"success":false,"error":{"code":)" + code + R"(,"message":"m"}})";
        auto r = decode_response(line);
        ASSERT_FALSE(r) << line;
        EXPECT_EQ(r.error(), "expected value at line 1 column 34") << line;
    }
}

TEST(ResponseCodec, FailureFactoryAndNames) {
    EXPECT_EQ(encode_response(Response::failure(ErrorCode::not_connected, "Not connected to an RDP server")),
              R"({"success":false,"error":{"code":"not_connected","message":"Not connected to an RDP server"}})");
    EXPECT_EQ(encode_response(Response::ok()), R"({"success":true,"data":{"type":"ok"}})");
    EXPECT_EQ(encode_response(Response::ok(ResponseData::Pong{})), R"({"success":true,"data":{"type":"pong"}})");

    // The list order must match the ErrorCode enumerators, because index i is cast straight to the
    // enum below.
    const std::vector<std::string> wire = {
        "not_connected",      "already_connected", "connection_failed", "authentication_failed",  "timeout",
        "invalid_request",    "not_supported",     "internal_error",    "session_not_found",      "ipc_error",
        "daemon_not_running", "clipboard_error",   "drive_error",       "automation_not_enabled", "automation_error",
        "element_not_found",  "stale_ref",         "command_failed"};
    // A code added to the enum without a wire name here makes the count differ and stops the test
    // before the loop.
    ASSERT_EQ(wire.size(), kErrorCodeCount);
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // This relies on the enumerators running from 0 to kErrorCodeCount-1 with no gaps.
        const auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(to_string(code), wire[i]);
        EXPECT_EQ(error_code_from_string(wire[i]), code);
        // Every code survives a response line.
        auto back = decode_response(encode_response(Response::failure(code, "m")));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back.value().error->code, code);
    }
    // Lookup is case-sensitive and returns nullopt for a near miss rather than guessing.
    EXPECT_EQ(error_code_from_string("Timeout"), std::nullopt);

    // display_name gives the capitalised label, while to_string keeps the lower-case wire
    // spelling.
    EXPECT_EQ(display_name(ConnectionState::disconnected), "Disconnected");
    EXPECT_EQ(display_name(ConnectionState::connecting), "Connecting");
    EXPECT_EQ(display_name(ConnectionState::connected), "Connected");
    EXPECT_EQ(display_name(ConnectionState::failed), "Failed");
    EXPECT_EQ(to_string(ConnectionState::failed), "failed");
}

TEST(ResponseCodec, OcrMatchTextAndValueForms) {
    // The positional order is text, x, y, width, height, center_x, center_y, the same order the
    // encoder writes.
    const OcrMatch match{"Save", 20, 20, 40, 12, 40, 26};
    const std::string line = encode_response(Response::ok(LocateResult{{match}, 1}));
    EXPECT_EQ(line,
              R"({"success":true,"data":{"type":"locate_result","matches":[)"
              R"({"text":"Save","x":20,"y":20,"width":40,"height":12,"center_x":40,"center_y":26}],"total_words":1}})");
    // to_value emits keys alphabetically, unlike encode_response, which keeps declaration order,
    // so the two strings differ only in key order.
    EXPECT_EQ(to_value(match).dump(),
              R"({"center_x":40,"center_y":26,"height":12,"text":"Save","width":40,"x":20,"y":20})");
    // A lone 0xFF byte is not valid UTF-8 and comes out as U+FFFD (EF BF BD) instead of failing
    // the dump. Negative coordinates are kept as signed values.
    const OcrMatch negative{"\xFF", -3, 0, 0, 0, -3, 0};
    EXPECT_EQ(to_value(negative).dump(),
              "{\"center_x\":-3,\"center_y\":0,\"height\":0,\"text\":\"\xEF\xBF\xBD\",\"width\":0,\"x\":-3,\"y\":0}");
    auto back = decode_response(line);
    ASSERT_TRUE(back) << back.error();
    // std::get throws if the decoded data is not a LocateResult, so this also checks the variant
    // chosen.
    EXPECT_EQ(std::get<LocateResult>(back.value().data->kind).matches.at(0), match);
    EXPECT_EQ(encode_response(Response::ok(ResponseData::DriveList{{MappedDrive{"n", "/p"}}})),
              R"({"success":true,"data":{"type":"drive_list","drives":[{"name":"n","path":"/p"}]}})");
    // The request-side DriveMapping puts path before name, both in its constructor and on the
    // wire, which is the reverse of MappedDrive in responses.
    ConnectRequest connect;
    connect.drives = {DriveMapping{"/p", "n"}};
    EXPECT_NE(encode_request(Request(connect)).find(R"("drives":[{"path":"/p","name":"n"}])"), std::string::npos);
}

}  // namespace
}  // namespace glasshand_protocol
