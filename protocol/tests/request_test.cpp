// Request lines: exact re-encoding, defaults, failures and integer widths.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace glasshand_protocol {
namespace {

using test::expect_contains_all;
using test::request_round;

// Each line is already in the encoder's canonical form, with every field present and in the order
// the encoder writes them. A decode followed by an encode must therefore return the very same
// bytes.
TEST(RequestCodec, ExampleLinesReencodeToTheSameBytes) {
    const std::vector<std::string> lines = {
        R"({"type":"connect","host":"10.0.0.5","port":3389,"username":"admin","password":"","domain":null,"width":1280,"height":800,"drives":[{"path":"/srv/share","name":"share"}],"enable_win_automation":false,"stream_port":0,"stream_fps":10,"stream_quality":80,"serve_viewer":false})",
        R"({"type":"disconnect"})",
        R"({"type":"session_info"})",
        R"({"type":"ping"})",
        R"({"type":"shutdown"})",
        R"({"type":"screenshot","format":"png"})",
        R"({"type":"mouse","action":"double_click","x":640,"y":400})",
        R"({"type":"mouse","action":"drag","from_x":10,"from_y":20,"to_x":300,"to_y":400})",
        R"({"type":"mouse","action":"button_down","button":"left"})",
        R"({"type":"keyboard","action":"type","text":"hello"})",
        R"({"type":"keyboard","action":"press","keys":"ctrl+c"})",
        R"({"type":"keyboard","action":"key_up","key":"shift"})",
        R"({"type":"scroll","direction":"down","amount":3,"x":null,"y":null})",
        R"({"type":"clipboard","action":"get"})",
        R"({"type":"clipboard","action":"set","text":"hello"})",
        R"({"type":"drive","action":"list"})",
        R"({"type":"locate","text":"Save","pattern":false,"ignore_case":true,"all":false})",
        R"({"type":"automate","op":"status"})",
        R"({"type":"mouse","action":"click","x":100,"y":200})",
    };
    for (const auto& line : lines) EXPECT_EQ(request_round(line), line);
}

// A decodable input and the canonical line it must re-encode to.
struct Normalised {
    std::string input;
    std::string written;
};

// Absent connect fields take their defaults on decode and are then written out in full. The tag
// may appear anywhere among the keys. Unknown keys, even repeated ones, are dropped, as are fields
// the chosen variant lacks, such as text on a clipboard get.
TEST(RequestCodec, DefaultsNullsTagsAndArrayForm) {
    // Enums decode from their name, from a variant index, or from a one-key object with a null
    // value. Mouse actions count from move = 0, so 1 is click, 5 is drag and 7 is button_up. The
    // array form lists the tag, then the action if any, then the fields in declared order, and
    // trailing defaulted fields may be left off.
    const std::vector<Normalised> cases = {
        // Every default of a connect request; absent domain written as null, empty drives as [].
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","width":1280,"height":800})",
         R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","domain":null,"width":1280,"height":800,"drives":[],"enable_win_automation":false,"stream_port":0,"stream_fps":10,"stream_quality":80,"serve_viewer":false})"},
        {R"({"type":"connect","host":"h","port":65535,"username":"u","password":"p","domain":"D","width":1,"height":2,"stream_quality":255})",
         R"({"type":"connect","host":"h","port":65535,"username":"u","password":"p","domain":"D","width":1,"height":2,"drives":[],"enable_win_automation":false,"stream_port":0,"stream_fps":10,"stream_quality":255,"serve_viewer":false})"},
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","domain":null,"width":1280,"height":800})",
         R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","domain":null,"width":1280,"height":800,"drives":[],"enable_win_automation":false,"stream_port":0,"stream_fps":10,"stream_quality":80,"serve_viewer":false})"},
        {R"(["connect","h",3389,"u","",null,1280,800])",
         R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","domain":null,"width":1280,"height":800,"drives":[],"enable_win_automation":false,"stream_port":0,"stream_fps":10,"stream_quality":80,"serve_viewer":false})"},
        {R"(["connect","h",1,"u","p","d",2,3,[["/a","A"]],true,9,30,50,true])",
         R"({"type":"connect","host":"h","port":1,"username":"u","password":"p","domain":"d","width":2,"height":3,"drives":[{"path":"/a","name":"A"}],"enable_win_automation":true,"stream_port":9,"stream_fps":30,"stream_quality":50,"serve_viewer":true})"},
        {R"({"type":"scroll","direction":"down"})",
         R"({"type":"scroll","direction":"down","amount":3,"x":null,"y":null})"},
        {R"({"type":"scroll","direction":"left","x":0,"y":null})",
         R"({"type":"scroll","direction":"left","amount":3,"x":0,"y":null})"},
        {R"(["scroll","up"])", R"({"type":"scroll","direction":"up","amount":3,"x":null,"y":null})"},
        {R"({"type":"locate"})", R"({"type":"locate","text":"","pattern":false,"ignore_case":true,"all":false})"},
        {R"({"type":"screenshot"})", R"({"type":"screenshot","format":"png"})"},
        {R"({"type":"screenshot","format":{"jpeg":null}})", R"({"type":"screenshot","format":"jpeg"})"},
        {R"({"type":"mouse","action":"button_up","button":"middle"})",
         R"({"type":"mouse","action":"button_up","button":"middle"})"},
        {R"({"type":"mouse","action":7,"button":"left"})", R"({"type":"mouse","action":"button_up","button":"left"})"},
        {R"({"type":"mouse","action":1,"x":5,"y":6})", R"({"type":"mouse","action":"click","x":5,"y":6})"},
        {R"({"x":1,"y":2,"action":"click","type":"mouse"})", R"({"type":"mouse","action":"click","x":1,"y":2})"},
        {R"(["mouse","click",100,200])", R"({"type":"mouse","action":"click","x":100,"y":200})"},
        {R"(["mouse",5,1,2,3,4])", R"({"type":"mouse","action":"drag","from_x":1,"from_y":2,"to_x":3,"to_y":4})"},
        {R"({"type":"clipboard","action":"get","text":"x"})", R"({"type":"clipboard","action":"get"})"},
        {R"({"type":"drive","action":"list","extra":[1,2]})", R"({"type":"drive","action":"list"})"},
        {R"({"type":"keyboard","action":"key_down","key":""})", R"({"type":"keyboard","action":"key_down","key":""})"},
        {R"({"type":"ping","extra":1})", R"({"type":"ping"})"},
        {R"(["ping"])", R"({"type":"ping"})"},
        {"{\"type\":\"ping\"}   \n", R"({"type":"ping"})"},
        {R"({"type":"ping","x":1,"x":{"y":[]}})", R"({"type":"ping"})"},  // unknown keys may repeat
        // Text escapes decode and are written with the minimal escapes.
        {R"({"type":"keyboard","action":"type","text":"a\nb\"c\\d\u0001\u00e9\/\u001F"})",
         "{\"type\":\"keyboard\",\"action\":\"type\",\"text\":\"a\\nb\\\"c\\\\d\\u0001\xC3\xA9/\\u001f\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_round(c.input), c.written) << c.input;
}

// An input that must fail, with the pieces its error message has to contain.
struct Failure {
    std::string input;
    std::vector<std::string> parts;  // each must appear in the message
};

TEST(RequestCodec, FailuresNameWhatWentWrong) {
    // Array-form lengths count the elements after the tag. ["connect",...] with 4 fields reports
    // length 4 against the full 13, while ["ping",1] reports 1 against none. An index one past the
    // last variant names the variant count, as in "0 <= i < 8" for the eight mouse actions.
    const std::vector<Failure> cases = {
        {R"({"type":"connect","port":3389,"username":"u","password":"","width":1280})",
         {"missing field `host`", "line 1 column 72"}},
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","width":1,"height":2,"stream_fps":null})",
         {"invalid type: null", "expected u32", "column 105"}},
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","width":1,"height":2,"drives":[{"path":"/x"}]})",
         {"missing field `name`"}},
        {R"({"type":"scroll"})", {"missing field `direction`"}},
        {R"({"type":"screenshot","format":"PNG"})", {"unknown variant \"PNG\"", "`png`, `jpeg`", "column 31"}},
        {R"({"type":"screenshot","format":0})", {"invalid type: integer `0`", "ImageFormat", "`png`, `jpeg`"}},
        {R"({"type":"screenshot","format":true})",
         {"invalid type: boolean `true`, expected enum ImageFormat, one of `png`, `jpeg`"}},
        {R"({"type":"scroll","direction":null})",
         {"invalid type: null, expected enum ScrollDirection, one of `up`, `down`, `left`, `right`"}},
        {R"({"type":"screenshot","format":{"png":null,"jpeg":null}})", {"object with 2 entries"}},
        {R"({"type":"screenshot","format":{"png":1}})", {"invalid type: integer `1`", "unit variant"}},
        {R"({"type":"mouse","action":"button_up","button":"Middle"})",
         {"unknown variant \"Middle\"", "`left`, `right`, `middle`"}},
        {R"({"type":"mouse","action":8,"button":"left"})", {"integer `8`", "variant index 0 <= i < 8"}},
        {R"({"type":"mouse","action":-1,"button":"left"})", {"integer `-1`", "variant identifier"}},
        {R"({"type":"mouse","action":1.5,"x":1,"y":1})", {"floating point `1.5`", "variant identifier"}},
        {R"({"type":"mouse","action":"CLICK","x":1,"y":1})",
         {"unknown variant \"CLICK\"",
          "`move`, `click`, `right_click`, `double_click`, `middle_click`, `drag`, `button_down`, `button_up`"}},
        {R"({"type":"mouse","x":1,"y":1})", {"missing field `action`"}},
        {R"({"type":"mouse","type":"mouse","action":"move","x":1,"y":1})", {"duplicate field `type`"}},
        {R"({"type":"mouse","action":"move","action":"move","x":1,"y":1})", {"duplicate field `action`"}},
        {R"({"type":"mouse","action":"move","x":1,"x":2,"y":1})", {"duplicate field `x`", "column 43"}},
        {R"({"type":"mouse","action":"drag","from_x":1,"from_y":1,"to_x":1})", {"missing field `to_y`"}},
        {R"({"type":1})", {"invalid type: integer `1`", "variant identifier"}},
        {R"({"type":null})", {"invalid type: null", "variant identifier"}},
        {R"({"type":"PING"})",
         {"unknown variant \"PING\"",
          "`connect`, `disconnect`, `screenshot`, `mouse`, `keyboard`, `scroll`, `clipboard`, `drive`, `automate`, "
          "`locate`, `session_info`, `ping`, `shutdown`"}},
        {R"({"action":"click"})", {"missing field `type`"}},
        {R"([])", {"missing field `type`"}},
        {R"(["ping",1])", {"invalid length 1", "no elements"}},
        {R"(["connect","h",3389,"u",""])", {"invalid length 4", "struct ConnectRequest with 13 elements"}},
        {R"(["connect","h",3389,"u","",null,1,2,[],false,0,10,80,false,1])", {"invalid length 14", "13 elements"}},
        {R"(["mouse","click",1])", {"invalid length 1", "struct variant MouseRequest::Click with 2 elements"}},
        {R"(["mouse","button_down"])", {"invalid length 0", "struct variant MouseRequest::ButtonDown with 1 element"}},
        {R"(["keyboard","type"])", {"struct variant KeyboardRequest::Type with 1 element"}},
        {R"(["clipboard","set"])", {"struct variant ClipboardRequest::Set with 1 element"}},
        {R"(["scroll"])", {"invalid length 0", "struct ScrollRequest with 4 elements"}},
        {R"(["drive"])", {"missing field `action`"}},
        {R"({"type":"drive"})", {"missing field `action`"}},
        {R"({"type":"drive","action":1})", {"variant index 0 <= i < 1"}},
        {R"({"type":"keyboard","action":4,"key":"a"})", {"variant index 0 <= i < 4"}},
        {R"({"type":"clipboard","action":2})", {"variant index 0 <= i < 2"}},
        {R"({"type":"clipboard","action":"set"})", {"missing field `text`"}},
        {R"({"type":"keyboard","action":"press"})", {"missing field `keys`"}},
        {R"({"type":"keyboard","action":"type","text":5})", {"invalid type: integer `5`", "expected a string"}},
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","width":1,"height":2,"enable_win_automation":"true"})",
         {"invalid type: string \"true\"", "expected a boolean"}},
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","width":1,"height":2,"serve_viewer":1})",
         {"invalid type: integer `1`", "expected a boolean"}},
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","width":1,"height":2,"drives":[5]})",
         {"invalid type: integer `5`", "struct DriveMapping"}},
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","width":1,"height":2,"drives":[["/a"]]})",
         {"invalid length 1", "struct DriveMapping with 2 elements"}},
        {R"({"type":"connect","host":"h","port":3389,"username":"u","password":"","width":1,"height":2,"drives":{}})",
         {"invalid type: object", "expected an array"}},
        {R"(5)", {"invalid type: integer `5`", "internally tagged enum Request"}},
        {R"("ping")", {"invalid type: string \"ping\"", "internally tagged enum Request"}},
        {R"({"type":"ping"}x)", {"trailing characters", "line 1 column 16"}},
        {"{\"type\":\"ping\"}\n{\"type\":\"ping\"}", {"trailing characters", "line 2 column 1"}},
        {R"({"type":"ping")", {"EOF while parsing an object"}},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.input);
        // The streamed message is evaluated only when the assertion fails, so r.value() is read
        // only when decoding unexpectedly succeeded.
        ASSERT_FALSE(r) << c.input << " decoded to " << encode_request(r.value());
        expect_contains_all(r.error(), c.parts, c.input);
        // Every failure, type errors included, carries a position.
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
}

// One integer-width case for the connect request.
struct WidthCase {
    std::string key;       // key inside a request that is otherwise complete
    std::string value;     // JSON literal
    std::string expected;  // "" = decodes; else part of the message
};

// Range checks follow the target width: u8 accepts 0 to 255, u16 accepts up to 65535, and u32
// accepts up to 4294967295. The kind of value follows the literal, so "1.0" and "5e0" are floating
// point and refused even though their values are whole. Strings and booleans are never coerced,
// and "-0" counts as integer zero.
TEST(RequestCodec, IntegerWidthEdges) {
    const std::vector<WidthCase> cases = {
        {"stream_quality", "0", ""},
        {"stream_quality", "255", ""},
        {"stream_quality", "256", "invalid value: integer `256`, expected u8"},
        {"stream_quality", "-1", "invalid value: integer `-1`, expected u8"},
        {"stream_quality", "1.0", "invalid type: floating point `1.0`, expected u8"},
        {"stream_quality", "5e0", "invalid type: floating point `5e0`, expected u8"},
        {"stream_quality", "\"80\"", "invalid type: string \"80\", expected u8"},
        {"stream_quality", "true", "invalid type: boolean `true`, expected u8"},
        {"port", "65535", ""},
        {"port", "65536", "invalid value: integer `65536`, expected u16"},
        {"port", "-1", "invalid value: integer `-1`, expected u16"},
        {"port", "1.0", "invalid type: floating point `1.0`, expected u16"},
        {"port", "5e0", "invalid type: floating point `5e0`, expected u16"},
        {"port", "\"80\"", "invalid type: string \"80\", expected u16"},
        {"port", "true", "invalid type: boolean `true`, expected u16"},
        {"stream_fps", "4294967295", ""},
        {"stream_fps", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"stream_fps", "99999999999999999999999", "invalid value: integer `99999999999999999999999`, expected u32"},
        {"stream_fps", "-0", ""},
    };
    for (const auto& c : cases) {
        std::string line = R"({"type":"connect","host":"h","username":"u","password":"","width":1,"height":2)";
        // port is required, so it is added unless it is the key under test; otherwise the line
        // would fail on a duplicate field.
        if (c.key != "port") line += R"(,"port":1)";
        line += ",\"" + c.key + "\":" + c.value + "}";
        auto r = decode_request(line);
        if (c.expected.empty()) {
            EXPECT_TRUE(r) << line << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << line;
            EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
        }
    }
}

// The u64 edges go through an automate run's timeout_ms and the i32 edges through an automate
// scroll's amount. The largest u64 and both i32 bounds are accepted, and one step beyond either
// end is refused.
TEST(RequestCodec, SixtyFourBitAndSignedEdges) {
    const std::vector<WidthCase> cases = {
        {"timeout_ms", "18446744073709551615", ""},
        {"timeout_ms", "18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
        {"timeout_ms", "-1", "expected u64"},
        {"amount", "-2147483648", ""},
        {"amount", "2147483647", ""},
        {"amount", "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"amount", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"amount", "1e2", "invalid type: floating point `1e2`, expected i32"},
    };
    for (const auto& c : cases) {
        const std::string line = c.key == "amount"
                                     ? R"({"type":"automate","op":"scroll","selector":"s","amount":)" + c.value + "}"
                                     : R"({"type":"automate","op":"run","command":"c","timeout_ms":)" + c.value + "}";
        auto r = decode_request(line);
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << line << ": " << r.error();
            // The value survives exactly.
            EXPECT_NE(encode_request(r.value()).find(":" + c.value), std::string::npos);
        } else {
            ASSERT_FALSE(r) << line;
            EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
        }
    }
}

// Requests built in code must encode and decode back to an equal value. The cases cover a quote
// inside the password, a newline and an emoji in typed text, an optional field left empty, and
// variants without fields.
TEST(RequestCodec, BuiltRequestsEncodeAndDecodeBack) {
    ConnectRequest connect;
    connect.host = "host";
    connect.port = 3389;
    connect.username = "user";
    connect.password = "p\"w";
    connect.width = 1024;
    connect.height = 768;
    connect.drives = {{"/tmp/a", "a"}, {"/tmp/b", "b"}};
    const std::vector<Request> requests = {
        connect,
        Request::Disconnect{},
        ScreenshotRequest{ImageFormat::jpeg},
        MouseRequest::Drag{1, 2, 3, 4},
        MouseRequest::ButtonDown{MouseButton::right},
        KeyboardRequest::Type{"line\nfeed \xF0\x9F\x98\x80"},
        ScrollRequest{ScrollDirection::right, 0, 7, std::nullopt},
        ClipboardRequest::Set{""},
        DriveRequest::List{},
        AutomateRequest::Run{"cmd", {"a", "b c"}, true, false, 5},
        LocateRequest{"Save*", true, false, true},
        Request::SessionInfo{},
        Request::Shutdown{},
    };
    for (const auto& request : requests) {
        const std::string line = encode_request(request);
        // The encoded line must hold no raw newline, so the '\n' in the typed text has to leave as
        // an escape.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        auto back = decode_request(line);
        ASSERT_TRUE(back) << line << ": " << back.error();
        EXPECT_TRUE(back.value() == request) << line;
    }
    // type_name gives the same tag that is written under "type", shared by all mouse actions.
    EXPECT_EQ(Request(MouseRequest::Click{3, 4}).type_name(), "mouse");
}

// The encoder writes U+FFFD for an invalid byte instead of passing it on, so its output stays
// decodable by a reader that refuses invalid UTF-8.
TEST(RequestCodec, InvalidUtf8IsWrittenAsReplacementCharacter) {
    const std::string line =
        encode_request(KeyboardRequest::Type{"a\xFF"
                                             "b"});
    EXPECT_EQ(line,
              "{\"type\":\"keyboard\",\"action\":\"type\",\"text\":\"a\xEF\xBF\xBD"
              "b\"}");
    auto back = decode_request(line);
    ASSERT_TRUE(back) << back.error();
}

}  // namespace
}  // namespace glasshand_protocol
