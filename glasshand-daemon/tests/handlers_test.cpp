// The request handlers against a fake session: input batches and their pauses, key names,
// screenshots, clipboard, drives, session information, connect and disconnect.
#include "glasshand_daemon/daemon.hpp"
#include "glasshand_daemon/handlers.hpp"

#include "fake_session.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>

#include <boost/asio/this_coro.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <iterator>

namespace asio = boost::asio;
namespace gp = glasshand_protocol;
namespace rs = glasshand_daemon::rdp_session;
using namespace std::chrono_literals;
using glasshand_daemon::DaemonContext;
using glasshand_daemon::process_request;
using glasshand_daemon::testing::FakeSessionOptions;
using glasshand_daemon::testing::FakeSessionRecord;
using glasshand_daemon::testing::RecordedBatch;
using glasshand_daemon::testing::run_async;
using Clock = std::chrono::steady_clock;

namespace {

// Holds what one run_requests call saw. Only the last request's response is kept. The batches are
// a copy taken after the session slot was emptied. The record stays shared so tests can still read
// clipboard sets and shutdown counts. answered_at is stamped once the last request has returned.
struct Outcome {
    gp::Response response;
    std::vector<RecordedBatch> batches;
    std::shared_ptr<FakeSessionRecord> record;
    Clock::time_point answered_at;
};

// Each call builds a fresh daemon context with the name "test" and a path that does not exist. The
// session-info test below expects that name back, so the two must change together.
DaemonContext make_ctx() { return DaemonContext::create("test", "/nonexistent/test"); }

// Runs the requests one after another against a daemon context whose session slot holds a fake
// session (or nothing when `connected` is false); returns the last answer and what the session got.
Outcome run_requests(std::vector<gp::Request> requests, FakeSessionOptions opt = {}, bool connected = true,
                     std::function<void(DaemonContext&)> tweak = {}) {
    // The coroutine uses requests, opt, connected and tweak by reference. This works because
    // run_async hands back a finished Outcome, so the body has completed before run_requests
    // returns.
    return run_async([&]() -> asio::awaitable<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        auto record = std::make_shared<FakeSessionRecord>();
        auto ctx = make_ctx();
        // tweak runs before any session is installed. Tests use it to replace the connector,
        // shorten the clipboard timeout, backdate start_time or clear the build features while the
        // slot is still empty.
        if (tweak) tweak(ctx);
        // When connected is false the slot is never filled, and this is how every not-connected
        // answer in these tests is produced.
        if (connected)
            ctx.session->exchange(
                std::make_shared<rs::RdpSession>(glasshand_daemon::testing::make_fake_session(ex, opt, record)));
        Outcome out;
        // Requests run strictly one after another, each awaited to completion. Every response but
        // the last is overwritten, so a test that needs an earlier answer runs its own coroutine
        // instead.
        for (auto& r : requests) out.response = co_await process_request(r, ctx);
        // Stamped after the last handler returned. Comparing it with the last batch's queued_at
        // shows how long a handler kept waiting after it queued its final input.
        out.answered_at = Clock::now();
        ctx.session->exchange(nullptr);  // ends the fake frame task
        // The copy is taken under the record's mutex, after the slot was emptied, so later writes
        // by the task do not race the test's reads.
        out.batches = record->snapshot();
        out.record = record;
        co_return out;
    });
}

// Single-request form of run_requests. opt is moved in and then used by reference inside
// run_requests' coroutine.
Outcome run_request(gp::Request request, FakeSessionOptions opt = {}, bool connected = true) {
    return run_requests({std::move(request)}, std::move(opt), connected);
}

// The argument order differs from MouseEvent's field order. The wheel comes last here but second
// in the event, so mouse(f, x, y, w) builds {f, w, x, y}. With the default wheel of 0, mouse(0, 0,
// 0) is an all-zero event, used only as filler where no event is compared.
rs::InputEvent mouse(std::uint16_t flags, std::uint16_t x, std::uint16_t y, std::int16_t wheel = 0) {
    return rs::MouseEvent{flags, wheel, x, y};
}
// Both helpers map their arguments to the event fields in the same order. In the expectations
// below, flag 0 marks a press and 1 a release, and extended keys carry 2 and 3 instead.
rs::InputEvent key(std::uint8_t flags, std::uint8_t scancode) { return rs::KeyboardEvent{flags, scancode}; }
rs::InputEvent uni(std::uint8_t flags, std::uint16_t code) { return rs::UnicodeEvent{flags, code}; }

// Drops the timestamps so that whole batch sequences can be compared with a single EXPECT_EQ.
std::vector<std::vector<rs::InputEvent>> events_of(const std::vector<RecordedBatch>& batches) {
    std::vector<std::vector<rs::InputEvent>> out;
    for (const auto& b : batches) out.push_back(b.events);
    return out;
}

// Returns the time from batch i to batch i + 1, both stamped when queued. The caller must make
// sure i + 1 is in range. duration_cast truncates, so stamps of 0 ms and 20.7 ms give 20 ms, which
// still passes an EXPECT_GE against 20ms.
std::chrono::milliseconds gap(const std::vector<RecordedBatch>& b, std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b[i + 1].queued_at - b[i].queued_at);
}

// A failing ASSERT inside a void helper only returns from the helper. The calling test carries on,
// and the failure is still recorded against it.
void expect_error(const gp::Response& r, gp::ErrorCode code, const std::string& message) {
    ASSERT_FALSE(r.success);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code, code);
    EXPECT_EQ(r.error->message, message);
    EXPECT_FALSE(r.data.has_value());
}

// Success is not enough: the answer must also carry data, and that data must be of the Ok kind. On
// failure the error message is streamed into the assertion output.
void expect_ok(const gp::Response& r) {
    ASSERT_TRUE(r.success) << (r.error ? r.error->message : std::string());
    ASSERT_TRUE(r.data.has_value());
    EXPECT_TRUE(std::holds_alternative<gp::ResponseData::Ok>(r.data->kind));
}

// Decodes the handlers' base64 output. Each symbol adds 6 bits to acc, and whenever 8 or more bits
// are pending the oldest 8 are emitted as a byte. Four symbols give 24 bits, which is three bytes.
// Two symbols before "==" give 12 bits, which is one byte, and the 4 left-over bits are discarded.
std::vector<std::uint8_t> base64_decode(const std::string& s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    // Between symbols, bits stays below 8, and after adding six it reaches at most 13. Shifting
    // right by bits and masking with 0xFF therefore always picks the oldest unread byte. High bits
    // that overflow out of the 32-bit acc are never needed.
    int bits = 0;
    for (char c : s) {
        // The loop stops at the first padding character and does not check what follows it.
        if (c == '=') break;
        acc = (acc << 6) | static_cast<std::uint32_t>(val(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

// ---- mouse --------------------------------------------------------------------------------------

TEST(MouseHandler, BatchesAndPauses) {
    using M = gp::MouseRequest;
    // Each case lists the batches its request should queue, in order. min_pause is checked only
    // when exactly two batches arrive.
    struct Case {
        const char* name;
        M request;
        std::vector<std::vector<rs::InputEvent>> batches;
        std::chrono::milliseconds min_pause;  // between the first and the second batch
    };
    // Click and drag are split into two batches with a pause between them. Right, middle and
    // double click put all of their events into one batch. The last case shows that coordinates up
    // to 65535 are passed through unchanged.
    const Case cases[] = {
        // clang-format off
        {"move", M::Move{5, 6}, {{mouse(0x0800, 5, 6)}}, 0ms},
        {"click", M::Click{100, 200}, {{mouse(0x9000, 100, 200)}, {mouse(0x1000, 100, 200)}}, 20ms},
        {"right click", M::RightClick{7, 8}, {{mouse(0xA000, 7, 8), mouse(0x2000, 7, 8)}}, 0ms},
        {"middle click", M::MiddleClick{7, 8}, {{mouse(0xC000, 7, 8), mouse(0x4000, 7, 8)}}, 0ms},
        {"double click",
         // clang-format on
         M::DoubleClick{3, 4},
         {{mouse(0x9000, 3, 4), mouse(0x1000, 3, 4), mouse(0x9000, 3, 4), mouse(0x1000, 3, 4)}},
         0ms},
        {"drag",
         M::Drag{10, 10, 300, 400},
         {{mouse(0x0800, 10, 10), mouse(0x9000, 10, 10)}, {mouse(0x0800, 300, 400), mouse(0x1000, 300, 400)}},
         50ms},
        {"coordinates are not clamped", M::Move{65535, 65535}, {{mouse(0x0800, 65535, 65535)}}, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_request(c.request);
        expect_ok(out.response);
        EXPECT_EQ(events_of(out.batches), c.batches);
        // For two-batch requests the pause is measured between the queue stamps. The response must
        // also not arrive before the second batch was queued, which shows the handler waited for
        // it.
        if (out.batches.size() == 2) {
            EXPECT_GE(gap(out.batches, 0), c.min_pause);
            EXPECT_GE(out.answered_at, out.batches[1].queued_at);
        }
    }
}

// The button requests carry no coordinates: each reuses the position of the preceding move, here
// (40, 50). A release of a button other than the one last pressed is still sent, as the final left
// release after a middle press shows. Each request queues its own single batch.
TEST(MouseHandler, ButtonDownAndUpUseTheLastPointerPosition) {
    using M = gp::MouseRequest;
    auto out =
        run_requests({M::Move{40, 50}, M::ButtonDown{gp::MouseButton::right}, M::ButtonUp{gp::MouseButton::right},
                      M::ButtonDown{gp::MouseButton::middle}, M::ButtonUp{gp::MouseButton::left}});
    expect_ok(out.response);
    EXPECT_EQ(events_of(out.batches), (std::vector<std::vector<rs::InputEvent>>{{mouse(0x0800, 40, 50)},
                                                                                {mouse(0xA000, 40, 50)},
                                                                                {mouse(0x2000, 40, 50)},
                                                                                {mouse(0xC000, 40, 50)},
                                                                                {mouse(0x1000, 40, 50)}}));
}

TEST(MouseHandler, WithoutSessionAnswersNotConnected) {
    using M = gp::MouseRequest;
    // Four request shapes are covered, including a button press that has no coordinates. All of
    // them get the same not-connected text.
    for (gp::Request r : std::vector<gp::Request>{M::Move{1, 1}, M::Click{1, 1}, M::Drag{1, 1, 2, 2},
                                                  M::ButtonDown{gp::MouseButton::left}}) {
        auto out = run_request(r, {}, false);
        expect_error(out.response, gp::ErrorCode::not_connected, "Not connected to an RDP server");
    }
}

// Debug lines of the mouse handler: a move is logged only once the session is known to be there,
// a click before the session is looked at.
TEST(MouseHandler, DebugLinesAndWhenTheyAreWritten) {
    using M = gp::MouseRequest;
    struct Case {
        const char* name;
        gp::Request request;
        bool connected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"move with session", M::Move{5, 6}, true, {"Mouse move to (5, 6)"}},
        {"move without session", M::Move{5, 6}, false, {}},
        {"click without session", M::Click{7, 8}, false, {"Mouse click at (7, 8)"}},
    };
    // The default logger is process-wide. For each case it is swapped for one that writes to a
    // ring buffer, and restored right after the request. It is restored once more after the loop.
    auto previous = spdlog::default_logger();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        // The "%v" pattern keeps only the message text, so once trailing line breaks are stripped
        // the lines can be compared exactly.
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("mouse-test", sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
        (void)run_request(c.request, {}, c.connected);
        spdlog::set_default_logger(previous);
        std::vector<std::string> mouse_lines;
        for (auto line : sink->last_formatted()) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // rfind at position 0 works as a prefix test. Only lines beginning with "Mouse " are
            // kept, so other debug lines written during the request do not disturb the comparison.
            if (line.rfind("Mouse ", 0) == 0) mouse_lines.push_back(line);
        }
        EXPECT_EQ(mouse_lines, c.lines);
    }
    spdlog::set_default_logger(previous);
}

TEST(MouseHandler, ClosedSessionAnswersInternalErrorWithTheSessionMessage) {
    // A session whose frame task has ended: its queue is closed.
    auto out = run_async([]() -> asio::awaitable<gp::Response> {
        auto ctx = make_ctx();
        auto shared = std::make_shared<glasshand_daemon::sync::Locked<rs::SharedState, std::shared_mutex>>();
        auto [tx, rx] = glasshand_daemon::sync::make_bounded_queue<rs::SessionCommand>(32);
        // Dropping the receiver before anything is sent closes the queue. The click's send then
        // fails, and the handler answers internal_error carrying the session error's own text.
        rx.reset();
        ctx.session->exchange(std::make_shared<rs::RdpSession>(shared, std::move(tx)));
        gp::Request click = gp::MouseRequest{gp::MouseRequest::Click{1, 2}};
        co_return co_await process_request(click, ctx);
    });
    expect_error(out, gp::ErrorCode::internal_error, "Session closed");
}

// ---- scroll -------------------------------------------------------------------------------------

TEST(ScrollHandler, EventsPositionAndAmount) {
    using D = gp::ScrollDirection;
    struct Case {
        const char* name;
        gp::ScrollRequest request;
        std::uint16_t requested_width;
        std::size_t count;
        rs::InputEvent event;
    };
    // Without a position, the event lands at the centre of the requested size, not of the 64x48
    // image: 1280 / 2 = 640 and 800 / 2 = 400. An odd width of 1025 gives 512. Each unit of amount
    // adds one identical event with a wheel of ±120. An amount of 0 still queues one empty batch,
    // and 4,000,000,000 is cut to 1000 events.
    const Case cases[] = {
        {"down 5 at the centre", {D::down, 5, std::nullopt, std::nullopt}, 1280, 5, mouse(0x0300, 640, 400, -120)},
        {"up", {D::up, 3, 10, 20}, 1280, 3, mouse(0x0200, 10, 20, 120)},
        {"right", {D::right, 2, 10, 20}, 1280, 2, mouse(0x0400, 10, 20, 120)},
        {"left", {D::left, 1, 10, 20}, 1280, 1, mouse(0x0500, 10, 20, -120)},
        {"x 0 given, y defaulted", {D::up, 1, 0, std::nullopt}, 1280, 1, mouse(0x0200, 0, 400, 120)},
        {"odd width rounds down", {D::up, 1, std::nullopt, 7}, 1025, 1, mouse(0x0200, 512, 7, 120)},
        {"amount 0 sends an empty batch", {D::down, 0, 1, 1}, 1280, 0, mouse(0, 0, 0)},
        {"huge amount is capped", {D::down, 4000000000u, 1, 1}, 1280, 1000, mouse(0x0300, 1, 1, -120)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionOptions opt;
        opt.requested_width = c.requested_width;
        opt.requested_height = 800;
        auto out = run_request(c.request, opt);
        expect_ok(out.response);
        ASSERT_EQ(out.batches.size(), 1u);  // one batch, even when empty
        ASSERT_EQ(out.batches[0].events.size(), c.count);
        // Every event in the batch must equal the case's event. For the empty batch the loop body
        // never runs, so the filler event is never compared.
        for (const auto& e : out.batches[0].events) EXPECT_EQ(e, c.event);
    }
}

// The expected values match a nine-bit two's-complement wheel placed in the low bits. 120 is
// 0x078, so 0x0200 becomes 0x0278. -120 is 512 - 120 = 392 = 0x188; combined with 0x0300 that
// gives 0x0388, and with 0x0500 it gives 0x0588.
TEST(ScrollHandler, WheelIsFoldedIntoNineBitsOnTheWire) {
    EXPECT_EQ(rs::wire_pointer_flags(rs::MouseEvent{0x0200, 120, 0, 0}), 0x0278);
    EXPECT_EQ(rs::wire_pointer_flags(rs::MouseEvent{0x0300, -120, 0, 0}), 0x0388);
    EXPECT_EQ(rs::wire_pointer_flags(rs::MouseEvent{0x0500, -120, 0, 0}), 0x0588);
}

// ---- keyboard -----------------------------------------------------------------------------------

TEST(KeyNames, TableHas112NamesAndMapsThemAsSpecified) {
    namespace kb = glasshand_daemon::handlers::keyboard;
    // The count is pinned so that adding or removing a name fails here first, before any of the
    // lookups below.
    EXPECT_EQ(kb::key_table_size(), 112u);
    struct Case {
        const char* name;
        std::optional<kb::Key> key;
    };
    // Lookup ignores case ("ENTER") but does not trim: " enter", with its leading space, is
    // unknown. Aliases share one scancode, as "pause" and "break" do. Some keys differ only in the
    // extended flag, as ctrl and rctrl do. The empty name is unknown.
    const Case cases[] = {
        // clang-format off
        {"ctrl", kb::Key{0x1D, false}},   {"rctrl", kb::Key{0x1D, true}},   {"ralt", kb::Key{0x38, true}},
        {"rshift", kb::Key{0x36, false}}, {"meta", kb::Key{0x5B, true}},    {"rwin", kb::Key{0x5C, true}},
        {"f10", kb::Key{0x44, false}},    {"f11", kb::Key{0x57, false}},    {"f12", kb::Key{0x58, false}},
        {"pgdn", kb::Key{0x51, true}},    {"prtsc", kb::Key{0x37, true}},   {"pause", kb::Key{0x45, false}},
        {"break", kb::Key{0x45, false}},  {"0", kb::Key{0x0B, false}},      {"9", kb::Key{0x0A, false}},
        {"q", kb::Key{0x10, false}},      {"z", kb::Key{0x2C, false}},      {"\\", kb::Key{0x2B, false}},
        {"`", kb::Key{0x29, false}},      {"/", kb::Key{0x35, false}},      {"ENTER", kb::Key{0x1C, false}},
        // clang-format on
        {"\xE2\x84\xAA", kb::Key{0x25, false}},  // KELVIN SIGN lower-cases to "k"
        // clang-format off
        {" enter", std::nullopt},         {"plus", std::nullopt},           {"numlock", std::nullopt},
        {"", std::nullopt},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kb::key_to_scancode(c.name), c.key);
    }
}

TEST(KeyNames, ParseKeyCombination) {
    namespace kb = glasshand_daemon::handlers::keyboard;
    struct Case {
        const char* keys;
        std::vector<kb::Key> keys_out;
        std::string error;
    };
    // Within a combination, each part is trimmed and lower-cased before lookup, which is why "
    // Bogus " is reported as "bogus". An empty part, whether from a trailing "+", an empty string
    // or "++", yields "Unknown key: " with nothing after it. A repeated key is kept twice.
    const Case cases[] = {
        // clang-format off
        {"Ctrl + Shift + Esc", {{0x1D, false}, {0x2A, false}, {0x01, false}}, ""},
        {"rctrl+end", {{0x1D, true}, {0x4F, true}}, ""},
        {"a+a", {{0x1E, false}, {0x1E, false}}, ""},
        {"ctrl+", {}, "Unknown key: "},
        {"", {}, "Unknown key: "},
        {"ctrl++c", {}, "Unknown key: "},
        {"ctrl+ Bogus +c", {}, "Unknown key: bogus"},
        // clang-format on
        {"\xC3\x84", {}, "Unknown key: \xC3\xA4"},  // reported trimmed and lower-cased
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        auto r = kb::parse_key_combination(c.keys);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.value(), c.keys_out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The timing follows from the expectations. There is 10 ms after each press, then 50 ms more
// before the first release, so gap 1 is at least 60 ms. Releases are 10 ms apart, and a further 10
// ms follows the last one before the answer.
TEST(KeyboardHandler, PressSendsDownsThenUpsInReverseWithPauses) {
    auto out = run_request(gp::KeyboardRequest{gp::KeyboardRequest::Press{"ctrl+c"}});
    expect_ok(out.response);
    ASSERT_EQ(events_of(out.batches), (std::vector<std::vector<rs::InputEvent>>{
                                          {key(0, 0x1D)}, {key(0, 0x2E)}, {key(1, 0x2E)}, {key(1, 0x1D)}}));
    EXPECT_GE(gap(out.batches, 0), 10ms);
    EXPECT_GE(gap(out.batches, 1), 60ms);  // 10 ms after the last down, then 50 ms
    EXPECT_GE(gap(out.batches, 2), 10ms);
    EXPECT_GE(out.answered_at - out.batches[3].queued_at, 10ms);
}

// The extended flag follows each key on its own. In "rctrl+end" both keys are extended and carry 2
// and 3, while in "Ctrl + Shift + Esc" none are. Releases always run in the reverse order of the
// presses.
TEST(KeyboardHandler, ExtendedAndMixedCaseCombinations) {
    struct Case {
        const char* keys;
        std::vector<std::vector<rs::InputEvent>> batches;
    };
    const Case cases[] = {
        // clang-format off
        {"rctrl+end", {{key(2, 0x1D)}, {key(2, 0x4F)}, {key(3, 0x4F)}, {key(3, 0x1D)}}},
        {"Ctrl + Shift + Esc",
         {{key(0, 0x1D)}, {key(0, 0x2A)}, {key(0, 0x01)}, {key(1, 0x01)}, {key(1, 0x2A)}, {key(1, 0x1D)}}},
        {"pause", {{key(0, 0x45)}, {key(1, 0x45)}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        auto out = run_request(gp::KeyboardRequest{gp::KeyboardRequest::Press{c.keys}});
        expect_ok(out.response);
        EXPECT_EQ(events_of(out.batches), c.batches);
    }
}

// The order of checks differs by request. Press parses its keys before looking for a session, so a
// bad combination answers invalid_request even when disconnected. key_down and key_up look for the
// session first, then report the key name exactly as given, spaces and case included. Type checks
// the session first, then whether the server takes Unicode input.
TEST(KeyboardHandler, ErrorsAndTheirOrderAgainstTheSessionCheck) {
    using K = gp::KeyboardRequest;
    struct Case {
        const char* name;
        K request;
        bool connected;
        gp::ErrorCode code;
        std::string message;
        bool unicode_input = true;  // the server announced Unicode keyboard input
    };
    // This one constant is both the handler's error text and the session's invalid-input text, so
    // both tests follow it when it changes.
    const std::string no_unicode(rs::kNoUnicodeInput);
    const Case cases[] = {
        {"bad press, no session", K::Press{"ctrl+"}, false, gp::ErrorCode::invalid_request, "Unknown key: "},
        {"good press, no session", K::Press{"ctrl+c"}, false, gp::ErrorCode::not_connected,
         "Not connected to an RDP server"},
        {"key_down with a space", K::KeyDown{" enter"}, true, gp::ErrorCode::invalid_request, "Unknown key:  enter"},
        {"key_up keeps the case", K::KeyUp{"Bogus"}, true, gp::ErrorCode::invalid_request, "Unknown key: Bogus"},
        {"bad key_down, no session", K::KeyDown{"bogus"}, false, gp::ErrorCode::not_connected,
         "Not connected to an RDP server"},
        {"type, no session", K::Type{"ab"}, false, gp::ErrorCode::not_connected, "Not connected to an RDP server"},
        {"type, no session, no Unicode", K::Type{"ab"}, false, gp::ErrorCode::not_connected,
         "Not connected to an RDP server", false},
        // Such a server drops every Unicode event: nothing is sent rather than an OK for nothing.
        {"type, server without Unicode input", K::Type{"ab"}, true, gp::ErrorCode::invalid_request, no_unicode, false},
        {"type é, server without Unicode input", K::Type{"\xC3\xA9"}, true, gp::ErrorCode::invalid_request, no_unicode,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionOptions opt;
        opt.unicode_input = c.unicode_input;
        auto out = run_request(c.request, opt, c.connected);
        expect_error(out.response, c.code, c.message);
        // No case may queue anything: every error here has to be found before any input is sent.
        EXPECT_TRUE(out.batches.empty());
    }
}

TEST(KeyboardHandler, KeyDownAndKeyUp) {
    using K = gp::KeyboardRequest;
    // Names match case-insensitively for both down and up. "left" is an extended key, so its
    // events carry 2 and 3.
    auto out = run_requests({K::KeyDown{"Enter"}, K::KeyUp{"enter"}, K::KeyDown{"left"}, K::KeyUp{"LEFT"}});
    expect_ok(out.response);
    EXPECT_EQ(events_of(out.batches), (std::vector<std::vector<rs::InputEvent>>{
                                          {key(0, 0x1C)}, {key(1, 0x1C)}, {key(2, 0x4B)}, {key(3, 0x4B)}}));
}

TEST(KeyboardHandler, TypeSendsOneBatchPerCharacterEvery100ms) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::vector<rs::InputEvent>> batches;
    };
    // Each character becomes one batch holding its press and release. A character beyond the Basic
    // Multilingual Plane becomes its UTF-16 surrogate pair, with both halves pressed and released
    // in the same batch. Newline and tab are typed as characters, not mapped to keys.
    const Case cases[] = {
        {"accented",
         "h\xC3\xA9llo",
         {{uni(0, 'h'), uni(1, 'h')},
          {uni(0, 0xE9), uni(1, 0xE9)},
          {uni(0, 'l'), uni(1, 'l')},
          {uni(0, 'l'), uni(1, 'l')},
          {uni(0, 'o'), uni(1, 'o')}}},
        {"astral", "\xF0\x9F\x98\x80", {{uni(0, 0xD83D), uni(1, 0xD83D), uni(0, 0xDE00), uni(1, 0xDE00)}}},
        {"control characters stay characters", "\n\t", {{uni(0, 0x0A), uni(1, 0x0A)}, {uni(0, 0x09), uni(1, 0x09)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_request(gp::KeyboardRequest{gp::KeyboardRequest::Type{c.text}});
        expect_ok(out.response);
        ASSERT_EQ(events_of(out.batches), c.batches);
        // Gaps are checked only between neighbouring batches; the wait after the last batch is
        // measured against answered_at instead.
        for (std::size_t i = 0; i + 1 < out.batches.size(); ++i) EXPECT_GE(gap(out.batches, i), 100ms);
        EXPECT_GE(out.answered_at - out.batches.back().queued_at, 100ms);  // also after the last one
    }
}

// Named keys travel as scancodes, which every server takes.
TEST(KeyboardHandler, AServerWithoutUnicodeInputStillTakesNamedKeys) {
    using K = gp::KeyboardRequest;
    FakeSessionOptions opt;
    opt.unicode_input = false;
    // Six batches are expected: four from the press and two from key_down and key_up. The empty
    // Type adds none. It still answers OK, and that is the response checked, since it ran last.
    auto out = run_requests({K::Press{"ctrl+c"}, K::KeyDown{"a"}, K::KeyUp{"a"}, K::Type{""}}, opt);
    expect_ok(out.response);
    EXPECT_EQ(events_of(out.batches),
              (std::vector<std::vector<rs::InputEvent>>{
                  {key(0, 0x1D)}, {key(0, 0x2E)}, {key(1, 0x2E)}, {key(1, 0x1D)}, {key(0, 0x1E)}, {key(1, 0x1E)}}));
}

// An empty text is answered OK even with no session, whereas a non-empty one answers
// not_connected.
TEST(KeyboardHandler, EmptyTypeSucceedsWithoutSession) {
    auto out = run_request(gp::KeyboardRequest{gp::KeyboardRequest::Type{""}}, {}, false);
    expect_ok(out.response);
}

// ---- screenshot ---------------------------------------------------------------------------------

TEST(ScreenshotHandler, PngDecodesBackToThePaintedImage) {
    FakeSessionOptions opt;  // requested 1280x800, server chose 64x48
    auto out = run_request(gp::ScreenshotRequest{}, opt);
    ASSERT_TRUE(out.response.success);
    const auto& shot = std::get<gp::ResponseData::Screenshot>(out.response.data->kind);
    EXPECT_EQ(shot.format, "png");
    // The reported size is that of the image the server chose, 64x48, not the requested 1280x800.
    EXPECT_EQ(shot.width, 64u);
    EXPECT_EQ(shot.height, 48u);
    auto bytes = base64_decode(shot.base64);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 48u);
    // 8-bit RGB (colour type 2): the desktop's alpha byte is dropped, not blended into the colours.
    EXPECT_EQ(bytes[24], 8);
    // A PNG header puts the bit depth at offset 24: 8 signature bytes, then the header chunk's
    // 4-byte length and 4-byte type, then its 4-byte width and 4-byte height (8 + 4 + 4 + 4 + 4).
    // The colour type comes right after the bit depth.
    EXPECT_EQ(bytes[25], 2);
    EXPECT_FALSE(image.format & PNG_FORMAT_FLAG_ALPHA);
    // Asking libpng for RGB with no background matches the file's own layout, so the decoded
    // samples can be compared byte for byte with the painted pattern.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    const auto painted = glasshand_daemon::testing::painted_rgba(64, 48);
    std::vector<std::uint8_t> rgb;
    // Keeps the first three of every four painted bytes, dropping alpha, to build the expected RGB
    // data.
    for (std::size_t i = 0; i < painted.size(); i += 4)
        rgb.insert(rgb.end(), painted.begin() + i, painted.begin() + i + 3);
    EXPECT_EQ(pixels, rgb);
}

TEST(ScreenshotHandler, JpegHasTheSizeAndColoursWithoutAlpha) {
    auto out = run_request(gp::ScreenshotRequest{gp::ImageFormat::jpeg});
    ASSERT_TRUE(out.response.success);
    const auto& shot = std::get<gp::ResponseData::Screenshot>(out.response.data->kind);
    EXPECT_EQ(shot.format, "jpeg");
    auto bytes = base64_decode(shot.base64);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, subsamp = 0, colorspace = 0;
    // The header is read first so the buffer below can be sized from the decoded width and height.
    ASSERT_EQ(tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &hgt, &subsamp, &colorspace), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(hgt, 48);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * hgt * 3);
    ASSERT_EQ(tjDecompress2(h, bytes.data(), bytes.size(), rgb.data(), w, 0, hgt, TJPF_RGB, 0), 0);
    tjDestroy(h);
    // The smooth red and green ramps survive lossy compression closely (alpha is not blended in).
    const auto painted = glasshand_daemon::testing::painted_rgba(64, 48);
    // The error is averaged over the red and green channels only: 64 × 48 × 2 = 6144 samples. Blue
    // is x ^ y, which jumps between neighbouring pixels, so it is left out. Alpha has no
    // counterpart in the decoded RGB.
    double err = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * hgt; ++i)
        err += std::abs(int(rgb[i * 3]) - painted[i * 4]) + std::abs(int(rgb[i * 3 + 1]) - painted[i * 4 + 1]);
    EXPECT_LT(err / (w * hgt * 2), 8.0);
}

TEST(ScreenshotHandler, FailuresAnswerTheirErrors) {
    auto none = run_request(gp::ScreenshotRequest{}, {}, false);
    expect_error(none.response, gp::ErrorCode::not_connected, "Not connected to an RDP server");

    // A frame buffer shorter than width x height x 4.
    auto short_image = run_async([]() -> asio::awaitable<gp::Response> {
        auto ex = co_await asio::this_coro::executor;
        auto record = std::make_shared<FakeSessionRecord>();
        auto ctx = make_ctx();
        auto session = glasshand_daemon::testing::make_fake_session(ex, {}, record);
        // The shared frame buffer shrinks to 10 bytes while its size stays 64x48, which needs 64 ×
        // 48 × 4 = 12288 bytes. The handler must answer internal_error with the image-creation
        // text.
        session.shared()->value.image.bytes.resize(10);
        ctx.session->exchange(std::make_shared<rs::RdpSession>(std::move(session)));
        gp::Request shot = gp::ScreenshotRequest{};
        auto r = co_await process_request(shot, ctx);
        ctx.session->exchange(nullptr);
        co_return r;
    });
    expect_error(short_image, gp::ErrorCode::internal_error, "Failed to create image from decoded data");
}

// ---- clipboard ----------------------------------------------------------------------------------

TEST(ClipboardHandler, GetAndSet) {
    using C = gp::ClipboardRequest;
    struct Case {
        const char* name;
        C request;
        FakeSessionOptions opt;
        std::optional<std::string> text;  // expected clipboard reply text; nullopt: expect ok
        std::string error;                // expected clipboard_error message
    };
    // with_text supplies the remote clipboard content. failing makes the session answer every
    // clipboard command with the given text, which the handler wraps as a protocol error behind a
    // get or set prefix.
    FakeSessionOptions with_text;
    with_text.clipboard_text = "remote words";
    FakeSessionOptions failing;
    failing.clipboard_failure = "initiate_copy failed: boom";
    const Case cases[] = {
        {"get text", C::Get{}, with_text, "remote words", ""},
        // clang-format off
        {"get without text is empty", C::Get{}, {}, "", ""},
        {"set", C::Set{"hello"}, {}, std::nullopt, ""},
        {"set empty", C::Set{""}, {}, std::nullopt, ""},
        {"set fails", C::Set{"x"}, failing, std::nullopt, "Failed to set clipboard: Protocol error: initiate_copy failed: boom"},
        {"get fails", C::Get{}, failing, std::nullopt, "Failed to get clipboard: Protocol error: initiate_copy failed: boom"},
        // clang-format on
    };
    // An error text expects clipboard_error. An expected text expects a Clipboard answer.
    // Otherwise the case expects a plain OK.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_request(c.request, c.opt);
        if (!c.error.empty()) {
            expect_error(out.response, gp::ErrorCode::clipboard_error, c.error);
        } else if (c.text) {
            ASSERT_TRUE(out.response.success);
            EXPECT_EQ(std::get<gp::ResponseData::Clipboard>(out.response.data->kind).text, *c.text);
        } else {
            expect_ok(out.response);
        }
    }
    // The session keeps a set's text and serves it to the next get, so set followed by get returns
    // "abc". The record shows the set reached the session exactly once.
    auto set = run_requests({C::Set{"abc"}, C::Get{}});
    EXPECT_EQ(std::get<gp::ResponseData::Clipboard>(set.response.data->kind).text, "abc");
    EXPECT_EQ(set.record->clipboard_sets, std::vector<std::string>{"abc"});
}

TEST(ClipboardHandler, SilentServerIsBoundedAndReleasesTheSession) {
    using C = gp::ClipboardRequest;
    FakeSessionOptions silent;
    silent.silent_clipboard = true;
    // The timeout is shortened to 200 ms through tweak, and the message names that value, so the
    // wait is bounded by the context's setting, not by the silent server.
    auto out = run_requests({C::Get{}}, silent, true, [](DaemonContext& ctx) { ctx.clipboard_get_timeout = 200ms; });
    expect_error(out.response, gp::ErrorCode::clipboard_error,
                 "Failed to get clipboard: no answer from the remote clipboard within 200 ms");
    // The wait has ended: a following request is served.
    auto next = run_requests({C::Get{}, gp::Request{gp::Request::SessionInfo{}}}, silent, true,
                             [](DaemonContext& ctx) { ctx.clipboard_get_timeout = 50ms; });
    // The second run also uses a silent server, but with a 50 ms timeout. A session-info request
    // served after the timed-out read shows the read did not keep the session held.
    EXPECT_TRUE(next.response.success);
}

// A clipboard read waiting for a silent server holds nothing else up: input and the requests that
// only read are answered while it still waits.
TEST(ClipboardHandler, ASilentServerDelaysOnlyTheRead) {
    using C = gp::ClipboardRequest;
    using K = gp::KeyboardRequest;
    using M = gp::MouseRequest;
    // One request of each other kind, including a clipboard set, which the session answers at once
    // even while it still holds the read's reply.
    const std::vector<std::pair<std::string, gp::Request>> others = {
        {"session info", gp::Request::SessionInfo{}},
        {"screenshot", gp::ScreenshotRequest{}},
        {"drive list", gp::DriveRequest{}},
        {"mouse move", M{M::Move{5, 6}}},
        {"mouse click", M{M::Click{5, 6}}},
        {"scroll", gp::ScrollRequest{}},
        {"key down", K{K::KeyDown{"a"}}},
        {"clipboard set", C{C::Set{"t"}}},
    };
    struct Seen {
        std::string name;
        bool success = false;
        Clock::duration took{};
        // Sampled right after each answer. True means the request finished while the read was
        // still pending.
        bool read_waiting = false;  // the clipboard read had no answer yet
    };
    struct Result {
        std::vector<Seen> seen;
        gp::Response read;
    };
    FakeSessionOptions silent;
    silent.silent_clipboard = true;
    // The read gets a 10 s timeout so it cannot end by itself during the loop. Each of the other
    // requests must be answered in under 1 s.
    auto r = run_async([&]() -> asio::awaitable<Result> {
        auto ex = co_await asio::this_coro::executor;
        auto record = std::make_shared<FakeSessionRecord>();
        auto ctx = make_ctx();
        ctx.clipboard_get_timeout = 10s;
        ctx.session->exchange(
            std::make_shared<rs::RdpSession>(glasshand_daemon::testing::make_fake_session(ex, silent, record)));
        auto read = std::make_shared<std::optional<gp::Response>>();
        // The read runs as a separate detached coroutine so this one can keep issuing requests.
        // read is shared so both coroutines see the same answer.
        asio::co_spawn(
            ex,
            [ctx, read]() -> asio::awaitable<void> {
                gp::Request get = C{C::Get{}};
                *read = co_await process_request(get, ctx);
            },
            asio::detached);
        auto queued = [&] {
            std::lock_guard lk(record->mutex);
            return !record->pushes.empty();
        };
        while (!queued()) co_await glasshand_daemon::sync::sleep_for(1ms);  // the server has been asked

        Result out;
        for (const auto& [name, request] : others) {
            const auto begin = Clock::now();
            auto answer = co_await process_request(request, ctx);
            out.seen.push_back({name, answer.success, Clock::now() - begin, !read->has_value()});
        }
        // The session is told to shut down, which ends the read's wait.
        auto session = ctx.session->exchange(nullptr);
        (void)co_await session->disconnect();
        while (!read->has_value()) co_await glasshand_daemon::sync::sleep_for(1ms);
        out.read = **read;
        co_return out;
    });
    ASSERT_EQ(r.seen.size(), others.size());
    for (const auto& seen : r.seen) {
        SCOPED_TRACE(seen.name);
        EXPECT_TRUE(seen.success);
        EXPECT_TRUE(seen.read_waiting);
        EXPECT_LT(seen.took, 1s);
    }
    expect_error(r.read, gp::ErrorCode::clipboard_error, "Failed to get clipboard: Session closed");
}

TEST(ClipboardHandler, ClosedSessionAndNoSession) {
    using C = gp::ClipboardRequest;
    // Here a closed queue answers clipboard_error with the session's text, where the mouse handler
    // answered internal_error for the same cause.
    auto none = run_request(C::Get{}, {}, false);
    expect_error(none.response, gp::ErrorCode::not_connected, "Not connected to an RDP server");
    auto closed = run_async([]() -> asio::awaitable<gp::Response> {
        auto ctx = make_ctx();
        auto shared = std::make_shared<glasshand_daemon::sync::Locked<rs::SharedState, std::shared_mutex>>();
        auto [tx, rx] = glasshand_daemon::sync::make_bounded_queue<rs::SessionCommand>(32);
        rx.reset();
        ctx.session->exchange(std::make_shared<rs::RdpSession>(shared, std::move(tx)));
        gp::Request get = C::Get{};
        co_return co_await process_request(get, ctx);
    });
    expect_error(closed, gp::ErrorCode::clipboard_error, "Failed to get clipboard: Session closed");
}

// ---- drive, session info, ping, shutdown, automate, locate -------------------------------------

TEST(SessionHandlers, DriveListSessionInfoPingShutdown) {
    // Drive mappings are given as path then name. Each entry of the list answer holds name then
    // path, in the configured order.
    FakeSessionOptions opt;
    opt.drives = {{"/home/a", "docs"}, {"/tmp/b", "scratch"}};
    opt.host = "winbox";
    auto drives = run_request(gp::DriveRequest{}, opt);
    ASSERT_TRUE(drives.response.success);
    EXPECT_EQ(std::get<gp::ResponseData::DriveList>(drives.response.data->kind).drives,
              (std::vector<gp::MappedDrive>{{"docs", "/home/a"}, {"scratch", "/tmp/b"}}));
    auto empty = run_request(gp::DriveRequest{});
    EXPECT_TRUE(std::get<gp::ResponseData::DriveList>(empty.response.data->kind).drives.empty());
    expect_error(run_request(gp::DriveRequest{}, {}, false).response, gp::ErrorCode::not_connected,
                 "Not connected to an RDP server");

    // Session info reports the configured host and the requested size rather than the image's
    // size. The pid is this process's own, because the daemon context runs in the test process.
    auto info = run_request(gp::Request{gp::Request::SessionInfo{}}, opt);
    const auto& si = std::get<gp::SessionInfo>(info.response.data->kind);
    EXPECT_EQ(si.name, "test");
    EXPECT_EQ(si.state, gp::ConnectionState::connected);
    EXPECT_EQ(si.host, std::optional<std::string>("winbox"));
    EXPECT_EQ(si.width, std::optional<std::uint16_t>(1280));  // requested, not the image's 64
    EXPECT_EQ(si.height, std::optional<std::uint16_t>(800));
    EXPECT_EQ(si.pid, static_cast<std::uint32_t>(::getpid()));

    // Without a session, host, width and height are absent, and the encoded answer leaves the host
    // key out entirely.
    auto off = run_request(gp::Request{gp::Request::SessionInfo{}}, {}, false);
    const auto& si2 = std::get<gp::SessionInfo>(off.response.data->kind);
    EXPECT_EQ(si2.state, gp::ConnectionState::disconnected);
    EXPECT_FALSE(si2.host || si2.width || si2.height);
    EXPECT_EQ(gp::encode_response(off.response).find("\"host\""), std::string::npos);

    // Ping answers Pong and shutdown answers OK, both with and without a session.
    for (bool connected : {true, false}) {
        auto ping = run_request(gp::Request{gp::Request::Ping{}}, {}, connected);
        EXPECT_TRUE(std::holds_alternative<gp::ResponseData::Pong>(ping.response.data->kind));
        expect_ok(run_request(gp::Request{gp::Request::Shutdown{}}, {}, connected).response);
    }
}

TEST(SessionHandlers, UptimeCountsFromTheDaemonStart) {
    // start_time is moved 90 s into the past, so the reported uptime must be at least 90 whole
    // seconds.
    auto out = run_requests({gp::Request{gp::Request::SessionInfo{}}}, {}, true,
                            [](DaemonContext& ctx) { ctx.start_time = Clock::now() - std::chrono::seconds(90); });
    EXPECT_GE(std::get<gp::SessionInfo>(out.response.data->kind).uptime_secs, 90u);
}

TEST(SessionHandlers, AutomateAndLocateWithoutTheirSubsystems) {
    // With a session, automate reports that automation is not enabled and locate reports that the
    // OCR service is missing. Without a session both report not connected, each in its handler's
    // own wording.
    auto automate = gp::AutomateRequest{gp::AutomateRequest::Status{}};
    expect_error(run_request(automate, {}, false).response, gp::ErrorCode::not_connected,
                 "Not connected to RDP server");
    expect_error(run_request(automate).response, gp::ErrorCode::automation_not_enabled,
                 "Automation not enabled. Use --enable-win-automation when connecting");
    expect_error(run_request(gp::LocateRequest{}, {}, false).response, gp::ErrorCode::not_connected,
                 "Not connected to an RDP server");
    expect_error(run_request(gp::LocateRequest{}).response, gp::ErrorCode::internal_error,
                 "OCR service not available. Make sure OCR models are installed.");
}

// Every request kind reaches its own handler: without a session each answers as that handler does,
// never a blanket success. The table must grow with the request kinds.
TEST(Dispatch, EveryRequestKindHasItsOwnAnswer) {
    struct Row {
        gp::Request request;
        bool success;
        gp::ErrorCode code;             // when it fails
        gp::ResponseData::Kind answer;  // the kind of data when it succeeds (a default value of that kind)
    };
    using RD = gp::ResponseData;
    gp::ConnectRequest connect;
    connect.host = "h";
    connect.width = 800;
    connect.height = 600;
    // The connect row fails with connection_failed because the tweak installs a connector that
    // always refuses. Every other session-bound kind fails with not_connected because no session
    // is installed.
    const Row rows[] = {
        {connect, false, gp::ErrorCode::connection_failed, {}},
        {gp::Request::Disconnect{}, false, gp::ErrorCode::not_connected, {}},
        {gp::ScreenshotRequest{}, false, gp::ErrorCode::not_connected, {}},
        {gp::MouseRequest{gp::MouseRequest::Move{1, 2}}, false, gp::ErrorCode::not_connected, {}},
        {gp::KeyboardRequest{gp::KeyboardRequest::Press{"a"}}, false, gp::ErrorCode::not_connected, {}},
        {gp::ScrollRequest{}, false, gp::ErrorCode::not_connected, {}},
        {gp::ClipboardRequest{gp::ClipboardRequest::Get{}}, false, gp::ErrorCode::not_connected, {}},
        {gp::DriveRequest{}, false, gp::ErrorCode::not_connected, {}},
        {gp::AutomateRequest{gp::AutomateRequest::Status{}}, false, gp::ErrorCode::not_connected, {}},
        {gp::LocateRequest{}, false, gp::ErrorCode::not_connected, {}},
        {gp::Request::SessionInfo{}, true, {}, gp::SessionInfo{}},
        {gp::Request::Ping{}, true, {}, RD::Pong{}},
        {gp::Request::Shutdown{}, true, {}, RD::Ok{}},
    };
    // The static_assert only counts rows. The seen flags also catch a duplicated kind, which would
    // keep the count right but leave another kind's flag unset.
    static_assert(std::size(rows) == std::variant_size_v<gp::Request::Kind>, "one row per request kind");
    std::vector<bool> seen(std::variant_size_v<gp::Request::Kind>, false);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.request.type_name()));
        seen[row.request.kind.index()] = true;
        auto out = run_requests({row.request}, {}, false, [](DaemonContext& ctx) {
            ctx.connector = [](glasshand_daemon::ConnectParams) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
                co_return glasshand_protocol::err(rs::RdpError::connection_failed("refused"));
            };
        });
        ASSERT_EQ(out.response.success, row.success);
        if (row.success) {
            ASSERT_TRUE(out.response.data);
            // Only the index of the data alternative is compared, not its contents, so the
            // default-built values in the table do not need to match the real answers.
            EXPECT_EQ(out.response.data->kind.index(), row.answer.index());
        } else {
            ASSERT_TRUE(out.response.error);
            EXPECT_EQ(out.response.error->code, row.code);
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(seen.size()));
}

// ---- disconnect and connect ---------------------------------------------------------------------

TEST(ConnectHandlers, DisconnectEndsTheSessionTaskAndKeepsTheDaemon) {
    // Disconnect sends the session exactly one shutdown. A second disconnect finds the slot empty,
    // and session info afterwards reports disconnected, so the daemon context keeps serving.
    auto out = run_requests({gp::Request{gp::Request::Disconnect{}}});
    expect_ok(out.response);
    EXPECT_EQ(out.record->shutdowns, 1);
    auto twice = run_requests({gp::Request{gp::Request::Disconnect{}}, gp::Request{gp::Request::Disconnect{}}});
    expect_error(twice.response, gp::ErrorCode::not_connected, "Not connected to an RDP server");
    auto after = run_requests({gp::Request{gp::Request::Disconnect{}}, gp::Request{gp::Request::SessionInfo{}}});
    EXPECT_EQ(std::get<gp::SessionInfo>(after.response.data->kind).state, gp::ConnectionState::disconnected);
}

TEST(ConnectHandlers, ConnectReplacesTheSessionAndAnswersTheRequestedSize) {
    struct Result {
        gp::Response reply;
        gp::Response info;
        int old_shutdowns;
        std::vector<std::string> hosts;
        bool dropped_notifier_given;
    };
    auto r = run_async([]() -> asio::awaitable<Result> {
        auto ex = co_await asio::this_coro::executor;
        auto ctx = make_ctx();
        auto old_record = std::make_shared<FakeSessionRecord>();
        auto new_record = std::make_shared<FakeSessionRecord>();
        auto old_session = glasshand_daemon::testing::make_fake_session(ex, {}, old_record);
        ctx.session->exchange(std::make_shared<rs::RdpSession>(std::move(old_session)));
        auto hosts = std::make_shared<std::vector<std::string>>();
        auto notifier = std::make_shared<bool>(false);
        // The connector logs the host, records whether a drop notifier was passed, and returns a
        // session whose 32x16 image differs from the requested size. The reply must still echo the
        // requested size.
        ctx.connector = [ex, new_record, hosts, notifier](
                            glasshand_daemon::ConnectParams p) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
            hosts->push_back(p.host);
            *notifier = p.drop_notifier.has_value();
            FakeSessionOptions o;
            o.host = p.host;
            o.requested_width = p.width;
            o.requested_height = p.height;
            o.image_width = 32;  // the server chose another size
            o.image_height = 16;
            co_return glasshand_daemon::testing::make_fake_session(ex, o, new_record);
        };
        gp::ConnectRequest req;
        req.host = "10.0.0.5";
        req.port = 3389;
        req.username = "u";
        req.password = "p";
        req.width = 1280;
        req.height = 800;
        Result out;
        gp::Request connect_req = req;
        out.reply = co_await process_request(connect_req, ctx);
        gp::Request info_req = gp::Request::SessionInfo{};
        out.info = co_await process_request(info_req, ctx);
        ctx.session->exchange(nullptr);
        out.old_shutdowns = old_record->shutdowns;
        out.hosts = *hosts;
        out.dropped_notifier_given = *notifier;
        co_return out;
    });
    ASSERT_TRUE(r.reply.success);
    EXPECT_EQ(std::get<gp::ResponseData::Connected>(r.reply.data->kind),
              (gp::ResponseData::Connected{"10.0.0.5", 1280, 800}));
    EXPECT_EQ(std::get<gp::SessionInfo>(r.info.data->kind).state, gp::ConnectionState::connected);
    // The old session is replaced by the connect, and the replacement sends it a shutdown instead
    // of merely dropping it.
    EXPECT_EQ(r.old_shutdowns, 1);  // the replaced session was told to shut down, not dropped
    EXPECT_EQ(r.hosts, std::vector<std::string>{"10.0.0.5"});
    EXPECT_TRUE(r.dropped_notifier_given);
}

TEST(ConnectHandlers, FailedConnectLeavesNoSession) {
    // The slot holds a session when the refused connect arrives. Afterwards session info reports
    // disconnected, so a failed connect does not leave the previous session in place.
    auto r = run_async([]() -> asio::awaitable<std::pair<gp::Response, gp::Response>> {
        auto ex = co_await asio::this_coro::executor;
        auto ctx = make_ctx();
        auto old_record = std::make_shared<FakeSessionRecord>();
        auto old_session = glasshand_daemon::testing::make_fake_session(ex, {}, old_record);
        ctx.session->exchange(std::make_shared<rs::RdpSession>(std::move(old_session)));
        ctx.connector = [](glasshand_daemon::ConnectParams) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
            co_return glasshand_protocol::err(rs::RdpError::connection_failed("[connect] refused"));
        };
        gp::ConnectRequest req;
        req.host = "127.0.0.1";
        req.port = 9;
        gp::Request connect_req = req;
        auto reply = co_await process_request(connect_req, ctx);
        gp::Request info_req = gp::Request::SessionInfo{};
        auto info = co_await process_request(info_req, ctx);
        co_return std::make_pair(reply, info);
    });
    ASSERT_FALSE(r.first.success);
    EXPECT_EQ(r.first.error->code, gp::ErrorCode::connection_failed);
    // The handler prefixes nothing of its own: this is the RdpError's own message, category text
    // and detail.
    EXPECT_EQ(r.first.error->message, "Connection failed: [connect] refused");
    EXPECT_EQ(std::get<gp::SessionInfo>(r.second.data->kind).state, gp::ConnectionState::disconnected);
}

// A connect that asks for a subsystem the build lacks is refused before anything happens, instead of
// connecting and then silently lacking it.
TEST(ConnectHandlers, OptionsOfMissingSubsystemsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(gp::ConnectRequest&)> set;
        std::function<void(glasshand_daemon::BuildFeatures&)> provide;
        const char* message;
    };
    const Case cases[] = {
        {"drives",
         [](gp::ConnectRequest& r) {
             r.drives = {{"/tmp", "t"}};
         },
         [](glasshand_daemon::BuildFeatures& f) { f.drives = true; },
         "This build does not provide drive redirection (--drive)"},
        {"automation", [](gp::ConnectRequest& r) { r.enable_win_automation = true; },
         [](glasshand_daemon::BuildFeatures& f) { f.automation = true; },
         "This build does not provide Windows UI automation (--enable-win-automation)"},
        {"viewer", [](gp::ConnectRequest& r) { r.stream_port = 9224; },
         [](glasshand_daemon::BuildFeatures& f) { f.viewer = true; },
         "This build does not provide the live viewer (--stream-port)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gp::ConnectRequest req;
        req.host = "h";
        req.width = 800;
        req.height = 600;
        c.set(req);
        // A default-built BuildFeatures is expected to lack every feature, one with all three
        // flags set to allow every option, and one with only the case's flag set to allow just
        // that option.
        glasshand_daemon::BuildFeatures none;
        EXPECT_EQ(glasshand_daemon::handlers::connect::missing_feature(req, none),
                  std::optional<std::string>(c.message));
        glasshand_daemon::BuildFeatures all{true, true, true};
        EXPECT_EQ(glasshand_daemon::handlers::connect::missing_feature(req, all), std::nullopt);
        glasshand_daemon::BuildFeatures just_this;
        c.provide(just_this);
        EXPECT_EQ(glasshand_daemon::handlers::connect::missing_feature(req, just_this), std::nullopt);

        // Through the dispatcher: refused, and no connect attempted.
        auto attempts = std::make_shared<int>(0);
        // Through the dispatcher, with the features cleared, the answer must be not_supported, and
        // the counting connector must never run.
        auto out = run_requests({gp::Request{req}}, {}, false, [attempts](DaemonContext& ctx) {
            ctx.features = {};
            ctx.connector =
                [attempts](glasshand_daemon::ConnectParams) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
                ++*attempts;
                co_return glasshand_protocol::err(rs::RdpError::connection_failed("unexpected"));
            };
        });
        expect_error(out.response, gp::ErrorCode::not_supported, c.message);
        EXPECT_EQ(*attempts, 0);
    }
}

TEST(ConnectHandlers, ConcurrentConnectsAreSerialised) {
    // Two connects at once: the second starts only after the first has finished, and the session
    // left in the slot is the second one; the first is shut down properly.
    auto r = run_async([]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto ctx = make_ctx();
        auto log = std::make_shared<std::vector<std::string>>();
        auto records = std::make_shared<std::vector<std::shared_ptr<FakeSessionRecord>>>();
        // The connector waits 30 ms between its begin and end entries, so overlapping connects
        // would interleave in the log. The expected order shows the second connect begins only
        // after the first ends.
        ctx.connector = [ex, log,
                         records](glasshand_daemon::ConnectParams p) -> asio::awaitable<rs::RdpResult<rs::RdpSession>> {
            log->push_back("begin " + p.host);
            co_await glasshand_daemon::sync::sleep_for(30ms);
            log->push_back("end " + p.host);
            records->push_back(std::make_shared<FakeSessionRecord>());
            FakeSessionOptions o;
            o.host = p.host;
            co_return glasshand_daemon::testing::make_fake_session(ex, o, records->back());
        };
        gp::ConnectRequest a, b;
        a.host = "a";
        b.host = "b";
        auto done = std::make_shared<int>(0);
        // Both connects are spawned detached. The done counter is polled every 5 ms until both
        // handlers have returned.
        for (auto* req : {&a, &b})
            asio::co_spawn(
                ex,
                [ctx, r = gp::Request(*req), done]() -> asio::awaitable<void> {
                    co_await process_request(r, ctx);
                    ++*done;
                },
                asio::detached);
        while (*done < 2) co_await glasshand_daemon::sync::sleep_for(5ms);
        gp::Request info_req = gp::Request::SessionInfo{};
        auto info = co_await process_request(info_req, ctx);
        log->push_back("slot " + std::get<gp::SessionInfo>(info.data->kind).host.value_or("none"));
        ctx.session->exchange(nullptr);
        // The first connect's session was replaced by the second and must have received exactly
        // one shutdown.
        log->push_back("first shut down " + std::to_string((*records)[0]->shutdowns));
        co_return *log;
    });
    EXPECT_EQ(r, (std::vector<std::string>{"begin a", "end a", "begin b", "end b", "slot b", "first shut down 1"}));
}

// ---- the session handle itself ------------------------------------------------------------------

TEST(RdpSessionHandle, CommandsAfterTheTaskEndedFailButReadersAnswer) {
    auto r = run_async([]() -> asio::awaitable<std::vector<std::string>> {
        auto shared = std::make_shared<glasshand_daemon::sync::Locked<rs::SharedState, std::shared_mutex>>();
        // zeroed(4, 2) gives 4 × 2 × 4 = 32 bytes. This is what get_image_data reports even after
        // the queue is closed, because readers take the shared state, not the queue.
        shared->value.image = rs::FrameBuffer::zeroed(4, 2);
        shared->value.host = "h";
        auto [tx, rx] = glasshand_daemon::sync::make_bounded_queue<rs::SessionCommand>(32);
        rs::RdpSession session(shared, std::move(tx));
        rx.reset();  // the task has ended
        std::vector<std::string> out;
        std::vector<rs::InputEvent> none;
        // Even an empty event list fails with "Session closed" once the receiver is gone.
        out.push_back((co_await session.send_input(none)).error().message());
        out.push_back((co_await session.send_text("x")).error().message());
        out.push_back((co_await session.clipboard_set("x")).error().message());
        out.push_back((co_await session.clipboard_get()).error().message());
        auto img = session.get_image_data();
        out.push_back(std::to_string(img.width) + "x" + std::to_string(img.height) + " " +
                      std::to_string(img.data.size()));
        out.push_back(session.host());
        // Disconnect is the one command that still reports success on a closed queue.
        out.push_back((co_await session.disconnect()) ? "disconnect ok" : "disconnect failed");
        co_return out;
    });
    EXPECT_EQ(r, (std::vector<std::string>{"Session closed", "Session closed", "Session closed", "Session closed",
                                           "4x2 32", "h", "disconnect ok"}));
}

TEST(RdpSessionHandle, SendTextAndEmptyInput) {
    auto out = run_async([]() -> asio::awaitable<std::vector<RecordedBatch>> {
        auto ex = co_await asio::this_coro::executor;
        auto record = std::make_shared<FakeSessionRecord>();
        {
            auto session = glasshand_daemon::testing::make_fake_session(ex, {}, record);
            EXPECT_TRUE(co_await session.send_text(""));
            std::vector<rs::InputEvent> none;
            EXPECT_TRUE(co_await session.send_input(none));
            EXPECT_TRUE(co_await session.send_text("a\xF0\x9F\x98\x80"));
        }
        while (!record->task_ended) co_await glasshand_daemon::sync::sleep_for(1ms);
        co_return record->snapshot();
    });
    // Three batches are expected. The two empty calls together leave exactly one empty batch. The
    // text then makes one batch per character, the second holding the surrogate pair, and at least
    // 10 ms separate those two batches.
    EXPECT_EQ(events_of(out),
              (std::vector<std::vector<rs::InputEvent>>{
                  {}, {uni(0, 'a'), uni(1, 'a')}, {uni(0, 0xD83D), uni(1, 0xD83D), uni(0, 0xDE00), uni(1, 0xDE00)}}));
    EXPECT_GE(gap(out, 1), 10ms);
}

TEST(RdpSessionHandle, SendTextToAServerWithoutUnicodeInputSendsNothing) {
    std::vector<RecordedBatch> batches;
    auto results = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto record = std::make_shared<FakeSessionRecord>();
        FakeSessionOptions opt;
        opt.unicode_input = false;
        std::vector<std::string> out;
        {
            auto session = glasshand_daemon::testing::make_fake_session(ex, opt, record);
            EXPECT_FALSE(session.unicode_input());
            // With Unicode input off, empty text still succeeds. Any other text fails as invalid
            // input with the shared constant, and nothing reaches the queue.
            out.push_back((co_await session.send_text("")) ? "ok" : "failed");
            auto typed = co_await session.send_text("a");
            out.push_back(typed ? "ok" : typed.error().message());
        }
        while (!record->task_ended) co_await glasshand_daemon::sync::sleep_for(1ms);
        batches = record->snapshot();
        co_return out;
    });
    EXPECT_EQ(results, (std::vector<std::string>{"ok", "Invalid input: " + std::string(rs::kNoUnicodeInput)}));
    EXPECT_TRUE(batches.empty());
}

TEST(RdpSessionHandle, ErrorTexts) {
    struct Case {
        rs::RdpError error;
        const char* message;
        const char* debug;
    };
    const Case cases[] = {
        {rs::RdpError::connection_failed("refused"), "Connection failed: refused", "ConnectionFailed(\"refused\")"},
        {rs::RdpError::authentication_failed(), "Authentication failed", "AuthenticationFailed"},
        {rs::RdpError::tls_error("No peer certificate"), "TLS error: No peer certificate",
         "TlsError(\"No peer certificate\")"},
        {rs::RdpError::protocol_error("x"), "Protocol error: x", "ProtocolError(\"x\")"},
        {rs::RdpError::not_connected(), "Not connected", "NotConnected"},
        {rs::RdpError::session_closed(), "Session closed", "SessionClosed"},
        {rs::RdpError::io("broken pipe"), "IO error: broken pipe", "Io(\"broken pipe\")"},
        {rs::RdpError::invalid_input("Unknown key: q"), "Invalid input: Unknown key: q",
         "InvalidInput(\"Unknown key: q\")"},
    };
    // message() gives the readable text. debug() gives the variant's name, followed by its quoted
    // argument when it has one.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(RdpSessionHandle, ClipboardChangedNotifyReplacesTheSender) {
    auto shared = std::make_shared<glasshand_daemon::sync::Locked<rs::SharedState, std::shared_mutex>>();
    shared->value.clipboard = std::make_shared<glasshand_daemon::sync::Locked<rs::ClipboardState>>();
    auto [tx, rx] = glasshand_daemon::sync::make_bounded_queue<rs::SessionCommand>(32);
    rs::RdpSession session(shared, std::move(tx));
    auto [n1, r1] = glasshand_daemon::sync::make_unbounded_queue<glasshand_daemon::sync::Notice>();
    auto [n2, r2] = glasshand_daemon::sync::make_unbounded_queue<glasshand_daemon::sync::Notice>();
    // A second call replaces the stored sender: the first receiver then sees its queue closed, and
    // a send through the clipboard state's sender reaches the second receiver. The clipboard state
    // has to exist first, because that sender is stored inside it.
    session.set_clipboard_changed_notify(std::move(n1));
    session.set_clipboard_changed_notify(std::move(n2));
    EXPECT_TRUE(r1.try_receive().is_closed());  // the first sender was dropped
    EXPECT_TRUE(shared->value.clipboard->value.clipboard_changed_tx->send({}));
    EXPECT_TRUE(r2.try_receive().has_item());
}
