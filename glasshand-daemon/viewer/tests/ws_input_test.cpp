// Browser messages: what parses, what is refused, and the input events each one becomes.
#include "glasshand_daemon/viewer/ws_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wi = glasshand_daemon::ws_input;
namespace rs = glasshand_daemon::rdp_session;

namespace {

rs::InputEvent mouse(std::uint16_t flags, std::int16_t wheel, std::uint16_t x, std::uint16_t y) {
    return rs::MouseEvent{flags, wheel, x, y};
}
rs::InputEvent key(std::uint8_t flags, std::uint8_t scancode) { return rs::KeyboardEvent{flags, scancode}; }
rs::InputEvent uni(std::uint8_t flags, std::uint16_t code) { return rs::UnicodeEvent{flags, code}; }

// Parses `text` and converts it the way a viewer client does.
std::vector<rs::InputEvent> events_of(const std::string& text) {
    auto parsed = wi::parse_input_message(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
    if (!parsed) return {};
    if (auto* m = std::get_if<wi::MouseInputPayload>(&parsed.value())) return wi::mouse_to_fastpath(*m);
    if (auto* k = std::get_if<wi::KeyboardInputPayload>(&parsed.value())) return wi::keyboard_to_fastpath(*k);
    ADD_FAILURE() << "not an input message: " << text;
    return {};
}

TEST(WsInput, MouseMessagesBecomeOnePointerEvent) {
    struct Case {
        std::string json;
        std::vector<rs::InputEvent> events;
    } cases[] = {
        {R"({"type":"input_mouse","eventType":"mouseMoved","x":5,"y":6})", {mouse(0x0800, 0, 5, 6)}},
        {R"({"type":"input_mouse","eventType":"mousePressed","x":10,"y":20})", {mouse(0x9000, 0, 10, 20)}},
        {R"({"type":"input_mouse","eventType":"mousePressed","x":10,"y":20,"button":"right"})",
         {mouse(0xA000, 0, 10, 20)}},
        {R"({"type":"input_mouse","eventType":"mousePressed","x":10,"y":20,"button":"middle"})",
         {mouse(0xC000, 0, 10, 20)}},
        {R"({"type":"input_mouse","eventType":"mousePressed","x":10,"y":20,"button":"Right"})",
         {mouse(0x9000, 0, 10, 20)}},
        {R"({"type":"input_mouse","eventType":"mouseReleased","x":1,"y":2,"button":"middle"})",
         {mouse(0x4000, 0, 1, 2)}},
        {R"({"type":"input_mouse","eventType":"mouseReleased","x":1,"y":2,"button":null})", {mouse(0x1000, 0, 1, 2)}},
        {R"({"type":"input_mouse","eventType":"mouseWheel","x":3,"y":4,"deltaX":7,"deltaY":-2})",
         {mouse(0x0200, 2, 3, 4)}},
        // A rotation of 0 sends nothing: the page's sideways swipe comes with deltaY 0.
        {R"({"type":"input_mouse","eventType":"mouseWheel","x":3,"y":4,"deltaY":0})", {}},
        {R"({"type":"input_mouse","eventType":"mouseWheel","x":3,"y":4,"deltaX":7,"deltaY":0})", {}},
        {R"({"type":"input_mouse","eventType":"mouseWheel","x":3,"y":4,"deltaX":0})", {}},
        {R"({"type":"input_mouse","eventType":"mouseWheel","x":3,"y":4,"deltaX":0,"deltaY":0})", {}},
        {R"({"type":"input_mouse","eventType":"mouseWheel","x":3,"y":4})", {}},
        {R"({"type":"input_mouse","eventType":"mousemoved","x":3,"y":4})", {}},
        // Keys no payload names are ignored; the tag may stand anywhere.
        {R"({"x":65535,"eventType":"mouseMoved","extra":{"a":[1]},"y":0,"type":"input_mouse"})",
         {mouse(0x0800, 0, 65535, 0)}},
    };
    for (const auto& c : cases) EXPECT_EQ(events_of(c.json), c.events) << c.json;
}

// The browser's wheel delta becomes a rotation that fits the wire's 9 bits: down (positive deltaY)
// is a negative rotation, right (positive deltaX) a positive one, and a large delta is a full 255,
// never wrapped.
TEST(WsInput, WheelDeltasKeepTheirDirectionAndFitNineBits) {
    struct Case {
        std::int32_t delta;
        std::int16_t vertical;    // from deltaY
        std::int16_t horizontal;  // from deltaX
    } cases[] = {
        {100, -100, 100},
        {-100, 100, -100},
        {120, -120, 120},
        {255, -255, 255},
        {256, -255, 255},
        {300, -255, 255},
        {-256, 255, -255},
        {-300, 255, -255},
        {100000, -255, 255},
        {-100000, 255, -255},
        {1, -1, 1},
        {2147483647, -255, 255},
        {-2147483647 - 1, 255, -255},
    };
    for (const auto& c : cases) {
        const std::string d = std::to_string(c.delta);
        EXPECT_EQ(events_of(R"({"type":"input_mouse","eventType":"mouseWheel","x":3,"y":4,"deltaY":)" + d + "}"),
                  (std::vector<rs::InputEvent>{mouse(0x0200, c.vertical, 3, 4)}))
            << d;
        EXPECT_EQ(events_of(R"({"type":"input_mouse","eventType":"mouseWheel","x":3,"y":4,"deltaX":)" + d + "}"),
                  (std::vector<rs::InputEvent>{mouse(0x0400, c.horizontal, 3, 4)}))
            << d;
        // What goes on the wire: the magnitude's low byte and the sign flag give the rotation back.
        const auto flags = rs::wire_pointer_flags(rs::MouseEvent{0x0200, c.vertical, 0, 0});
        const int magnitude = flags & 0xFF;
        EXPECT_EQ((flags & 0x0100) ? magnitude - 256 : magnitude, c.vertical) << d;
    }
}

TEST(WsInput, KeyboardMessagesUseTheCodeThenTheKey) {
    struct Case {
        std::string json;
        std::vector<rs::InputEvent> events;
    } cases[] = {
        {R"({"type":"input_keyboard","eventType":"keyDown","code":"ControlRight"})", {key(0x02, 0x1D)}},
        {R"({"type":"input_keyboard","eventType":"keyUp","code":"ControlRight"})", {key(0x03, 0x1D)}},
        {R"({"type":"input_keyboard","eventType":"keyUp","code":"KeyA"})", {key(0x01, 0x1E)}},
        // The physical key wins over the layout's key value.
        {R"({"type":"input_keyboard","eventType":"keyDown","code":"KeyQ","key":"a"})", {key(0x00, 0x10)}},
        {R"({"type":"input_keyboard","eventType":"keyDown","code":"Lang9","key":"ArrowUp"})", {key(0x02, 0x48)}},
        {R"({"type":"input_keyboard","eventType":"keyDown","code":"Lang9","key":"ß"})", {}},
        {R"({"type":"input_keyboard","eventType":"keyDown","key":"Escape"})", {key(0x00, 0x01)}},
        {R"({"type":"input_keyboard","eventType":"keyDown","key":"ESCAPE"})", {key(0x00, 0x01)}},
        {R"({"type":"input_keyboard","eventType":"keyDown","key":"`"})", {key(0x00, 0x29)}},
        {R"({"type":"input_keyboard","eventType":"keyDown","key":"Meta"})", {key(0x02, 0x5B)}},
        {R"({"type":"input_keyboard","eventType":"keyDown","code":"Pause"})", {key(0x00, 0x45)}},
        {R"({"type":"input_keyboard","eventType":"keyDown","code":"NumpadDivide"})", {key(0x02, 0x35)}},
        {R"({"type":"input_keyboard","eventType":"keyDown","code":"keya"})", {}},
        {R"({"type":"input_keyboard","eventType":"keyDown"})", {}},
        {R"({"type":"input_keyboard","eventType":"char","text":"aé"})",
         {uni(0, 0x61), uni(1, 0x61), uni(0, 0xE9), uni(1, 0xE9)}},
        {R"({"type":"input_keyboard","eventType":"char","text":"\ud83d\ude00","code":"KeyA"})",
         {uni(0, 0xD83D), uni(1, 0xD83D), uni(0, 0xDE00), uni(1, 0xDE00)}},
        {R"({"type":"input_keyboard","eventType":"char","text":""})", {}},
        {R"({"type":"input_keyboard","eventType":"char","key":"a"})", {}},
        {R"({"type":"input_keyboard","eventType":"KeyDown","key":"a"})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(events_of(c.json), c.events) << c.json;
}

// A server without Unicode input (FreeRDP's shadow server drops those events) gets typed text as
// the keys of a US keyboard, with Shift around the characters that need it.
TEST(WsInput, TextForAServerWithoutUnicodeInputIsTypedWithKeys) {
    auto typed = [](const std::string& text) {
        wi::KeyboardInputPayload p;
        p.eventType = "char";
        p.text = text;
        return wi::keyboard_to_fastpath(p, false);
    };
    auto tap = [](std::uint8_t scancode) { return std::vector<rs::InputEvent>{key(0, scancode), key(1, scancode)}; };
    auto shifted = [](std::uint8_t scancode) {
        return std::vector<rs::InputEvent>{key(0, 0x2A), key(0, scancode), key(1, scancode), key(1, 0x2A)};
    };
    struct Case {
        std::string text;
        std::vector<rs::InputEvent> events;
    } cases[] = {
        {"a", tap(0x1E)},
        {"A", shifted(0x1E)},
        {"z", tap(0x2C)},
        {"Z", shifted(0x2C)},
        {"1", tap(0x02)},
        {"!", shifted(0x02)},
        {"0", tap(0x0B)},
        {")", shifted(0x0B)},
        {" ", tap(0x39)},
        {"-", tap(0x0C)},
        {"_", shifted(0x0C)},
        {"\\", tap(0x2B)},
        {"|", shifted(0x2B)},
        {"'", tap(0x28)},
        {"\"", shifted(0x28)},
        {"`", tap(0x29)},
        {"~", shifted(0x29)},
        {"/", tap(0x35)},
        {"?", shifted(0x35)},
        {"é", {}},
        {"\t", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(typed(c.text), c.events) << c.text;
    // Several characters: one after the other, those without a key left out.
    auto both = tap(0x23);
    const auto second = shifted(0x02);
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(typed("hé!"), both);
    // Key presses and releases are the same either way.
    wi::KeyboardInputPayload down;
    down.eventType = "keyDown";
    down.code = "ShiftLeft";
    EXPECT_EQ(wi::keyboard_to_fastpath(down, false), wi::keyboard_to_fastpath(down, true));
}

TEST(WsInput, ClipboardMessagesParse) {
    auto get = wi::parse_input_message(R"({"type":"clipboard_get","formats":["text","html"]})");
    ASSERT_TRUE(get);
    ASSERT_TRUE(std::holds_alternative<wi::ClipboardGetPayload>(get.value()));
    EXPECT_EQ(std::get<wi::ClipboardGetPayload>(get.value()).formats, (std::vector<std::string>{"text", "html"}));
    ASSERT_TRUE(wi::parse_input_message(R"({"type":"clipboard_get"})"));
    auto set = wi::parse_input_message(R"( {"text":"é!","type":"clipboard_set"} )");
    ASSERT_TRUE(set);
    EXPECT_EQ(std::get<wi::ClipboardSetPayload>(set.value()).text, "é!");
}

TEST(WsInput, MalformedMessagesAreRefusedWithoutQuotingThem) {
    const std::string secret = "hunter2-secret";
    const std::vector<std::string> refused = {
        "",
        "not json " + secret,
        R"({"type":"input_mouse","eventType":"mouseMoved","x":1,"y":2} x)",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":1,"y":2}{})",
        R"(["input_mouse"])",
        R"({"eventType":"mouseMoved","x":1,"y":2})",
        R"({"type":"input_touch","eventType":"mouseMoved","x":1,"y":2})",
        R"({"type":null,"eventType":"mouseMoved","x":1,"y":2})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":70000,"y":2})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":-1,"y":2})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":1})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":1,"y":null})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":1.0,"y":2})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":"1","y":2})",
        R"({"type":"input_mouse","eventType":"mouseWheel","x":1,"y":2,"deltaY":1.5})",
        R"({"type":"input_mouse","eventType":"mouseWheel","x":1,"y":2,"deltaY":2147483648})",
        R"({"type":"input_mouse","eventType":"mouseMoved","x":1,"x":2,"y":2})",
        R"({"type":"input_mouse","type":"input_mouse","eventType":"mouseMoved","x":1,"y":2})",
        R"({"type":"input_mouse","eventType":1,"x":1,"y":2})",
        R"({"type":"input_keyboard","key":"a"})",
        R"({"type":"input_keyboard","eventType":"keyDown","key":5})",
        R"({"type":"clipboard_set"})",
        R"({"type":"clipboard_set","text":)" + std::string("\"") + secret + "\",\"text\":\"b\"}",
        R"({"type":"clipboard_get","formats":[1]})",
        R"({"type":"clipboard_get","formats":"text"})",
        R"({"type":")" + secret + R"("})",
    };
    for (const auto& text : refused) {
        auto parsed = wi::parse_input_message(text);
        EXPECT_FALSE(parsed) << text;
        if (!parsed) {
            EXPECT_EQ(parsed.error().find(secret), std::string::npos) << parsed.error();
        }
    }
}

}  // namespace
