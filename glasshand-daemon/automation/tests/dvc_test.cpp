// The automation channel's messages, its shared state and the request client, against a fake
// agent (no RDP connection).
#include "glasshand_daemon/automation/dvc_ipc.hpp"
#include "glasshand_daemon/automation/dvc_state.hpp"

#include "fake_agent.hpp"
#include "hook_check.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <set>
#include <string>

namespace asio = boost::asio;
namespace gp = glasshand_protocol;
namespace ga = glasshand_daemon::automation;
using ga::testing::bytes_of;
using ga::testing::FakeAgent;
using ga::testing::LogCapture;
using ga::testing::response_for;
using glasshand_daemon::testing::run_async;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using Answer = FakeAgent::Answer;

// (Requests are named values: GCC 12 mishandles braced temporaries inside co_await expressions.)
const gp::AutomateRequest kStatus{gp::AutomateRequest::Status{}};

// Runs `body` with a fresh state, a fake agent on it (channel 7 open, handshake sent unless
// `handshake` is false) and a client with a short time limit.
template <class Body>
void with_agent(Body body, bool handshake = true, std::chrono::milliseconds timeout = 100ms) {
    // The state is created first and shared by the fake agent and the client. The agent opens
    // channel 7 and, unless told not to, sends its handshake before the client exists, so body
    // starts against a ready agent. State, agent and client all live until body's coroutine
    // finishes.
    run_async([&]() -> asio::awaitable<void> {
        auto state = ga::new_shared_dvc_state();
        FakeAgent agent(state, co_await asio::this_coro::executor);
        agent.open(7);
        if (handshake) agent.handshake();
        // The 100 ms default keeps time-out cases short and serves as the client's base limit for
        // every request.
        ga::DvcIpc ipc(state, timeout);
        co_await body(agent, ipc);
    });
}

}  // namespace

// ---- messages -----------------------------------------------------------------------------------

TEST(DvcMessages, ReadingAcceptsAndRefuses) {
    // Errors are matched by prefix only, because the text after the prefix carries the parser's
    // own details.
    struct Case {
        std::string payload;
        std::string error_prefix;  // empty: accepted
    };
    // Two hundred nested arrays, which decoding refuses with a parse error instead of accepting.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // A BOM alone is a parse error, but a BOM before a message is skipped, and a cut-off BOM is
    // invalid UTF-8. Field order does not matter. Unknown fields in a response are accepted, and a
    // null error is allowed. agent_pid must be non-negative and fit 32 bits. A payload of spaces
    // one byte over kMaxDvcMessageSize reports its size, not a parse error, so the size check
    // comes first.
    const Case cases[] = {
        {"", "Empty payload"},
        {"\xEF\xBB\xBF", "JSON parse error: "},
        {"\xEF\xBB", "Invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
        {"{\"type\":\"poll\",\"x\":\"\xC3\x28\"}", "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 20"},
        {"\xEF\xBB\xBF{\"type\":\"poll\"}", ""},
        {R"({"type":"shutdown"})", "JSON parse error: unknown variant \"shutdown\""},
        {R"({"type":"poll"} x)", "JSON parse error: "},
        {R"({"type":"poll","type":"poll"})", "JSON parse error: duplicate field `type`"},
        {R"(["poll"])", "JSON parse error: invalid type: an array"},
        {R"({"version":"1","agent_pid":1,"capabilities":[],"type":"handshake"})", ""},
        {R"({"type":"handshake","version":"1","agent_pid":1})", "JSON parse error: missing field `capabilities`"},
        {R"({"type":"handshake","version":"1","agent_pid":-1,"capabilities":[]})",
         "JSON parse error: invalid value for `agent_pid`"},
        {R"({"type":"handshake","version":"1","agent_pid":4294967296,"capabilities":[]})",
         "JSON parse error: invalid value"},
        {R"({"type":"handshake","version":"1","agent_pid":1,"capabilities":[1]})",
         "JSON parse error: invalid type in `capabilities`"},
        {R"({"type":"response","id":"a","success":true,"data":null,"extra":[1,{}]})", ""},
        {R"({"type":"response","id":"a","success":"yes"})", "JSON parse error: invalid type for `success`"},
        {R"({"type":"response","id":"a","success":false,"error":{"code":"x"}})",
         "JSON parse error: missing field `message`"},
        {R"({"type":"response","id":"a","success":false,"error":null})", ""},
        {R"({"type":"request","id":"a","command":"status"})", "JSON parse error: missing field `params`"},
        {R"({"type":"response","id":"a","success":true,"data":)" + deep + "}", "JSON parse error: "},
        {std::string(ga::kMaxDvcMessageSize + 1, ' '), "Message too large: "},
    };
    for (const auto& c : cases) {
        auto r = ga::decode_message(bytes_of(c.payload));
        // Only the first 60 bytes are printed, which keeps the oversized payload out of the
        // failure output.
        const std::string shown = c.payload.substr(0, 60);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(r.ok()) << shown << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << shown;
            // rfind from position 0 returns 0 only when the error begins with the prefix.
            EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << shown << " gave " << r.error();
        }
    }
}

TEST(DvcMessages, ResponseFieldsAndRequestText) {
    // The fields arrive in an unusual order, and the error object lists message before code;
    // decoding still fills DvcError as code, then message.
    auto r = ga::decode_message(bytes_of(
        R"({"success":false,"id":"ab12cd34","type":"response","data":{"x":[1,2]},"error":{"message":"m","code":"c"}})"));
    ASSERT_TRUE(r.ok());
    const auto& m = std::get<ga::DvcResponseMessage>(r.value());
    EXPECT_EQ(m.id, "ab12cd34");
    EXPECT_FALSE(m.response.success);
    ASSERT_TRUE(m.response.data.has_value());
    // data stays a JSON value whose object members keep their keys in order.
    EXPECT_EQ(m.response.data->members.at(0).key, "x");
    EXPECT_EQ(m.response.error, (ga::DvcError{"c", "m"}));

    auto null_data = ga::decode_message(bytes_of(R"({"type":"response","id":"a","success":true,"data":null})"));
    // A null data field yields no data at all, rather than a present null value.
    EXPECT_FALSE(std::get<ga::DvcResponseMessage>(null_data.value()).response.data.has_value());

    // params is inserted as given, escapes included, and the envelope keys come out as type, id,
    // command, params.
    EXPECT_EQ(
        ga::encode_request("0a1b2c3d", "click", R"({"double_click":false,"selector":"O\"K"})"),
        R"({"type":"request","id":"0a1b2c3d","command":"click","params":{"double_click":false,"selector":"O\"K"}})");
}

TEST(DvcMessages, RequestIdsAreEightHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = ga::new_request_id();
        // Each id must be exactly 8 characters of lowercase hex.
        ASSERT_EQ(id.size(), 8u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // Up to four repeats among 200 ids are tolerated instead of requiring every id to differ.
    EXPECT_GT(seen.size(), 195u);
}

// ---- handshake and requests --------------------------------------------------------------------

TEST(DvcClient, HandshakeMakesTheAgentReadyAndReplacesAnEarlierOne) {
    // handshake is false so the test sends the first handshake itself and can check the client
    // before any has arrived.
    with_agent(
        [](FakeAgent& agent, ga::DvcIpc& ipc) -> asio::awaitable<void> {
            EXPECT_FALSE(ipc.is_ready());
            EXPECT_EQ(ipc.agent_pid(), std::nullopt);
            EXPECT_TRUE(ipc.capabilities().empty());
            agent.handshake(100, "1.0.0");
            // The second handshake replaces pid and version; the capabilities are the fake agent's
            // defaults.
            agent.handshake(200, "1.1.0");
            EXPECT_TRUE(ipc.is_ready());
            EXPECT_EQ(ipc.agent_pid(), 200u);
            EXPECT_EQ(ipc.agent_version(), "1.1.0");
            EXPECT_EQ(ipc.capabilities(), (std::vector<std::string>{"snapshot", "click", "status"}));
            // Handshakes leave the channel id set by open(7) unchanged.
            EXPECT_EQ(agent.state->channel_id(), 7u);
            co_return;
        },
        false);
}

TEST(DvcClient, EachOperationReachesTheAgentWithItsCommandAndParameters) {
    using R = gp::AutomateRequest;
    struct Case {
        R request;
        std::string command;
        std::string params;
    };
    // params are compared as nlohmann dumps, whose keys come out sorted. Defaults such as
    // Snapshot's max_depth 10 are sent. Unset optional fields (toggle state, scroll child, window
    // selector, snapshot selector) are left out. Non-ASCII text is written as raw UTF-8 with only
    // the quotes escaped.
    const Case cases[] = {
        {R::Snapshot{}, "snapshot", R"({"compact":false,"focused":false,"interactive_only":false,"max_depth":10})"},
        {R::Snapshot{true, true, 3, "Window:Editor", true}, "snapshot",
         R"({"compact":true,"focused":true,"interactive_only":true,"max_depth":3,"selector":"Window:Editor"})"},
        {R::Get{"#ok", "name"}, "get", R"({"property":"name","selector":"#ok"})"},
        {R::Focus{"#f"}, "focus", R"({"selector":"#f"})"},
        {R::Click{"OK", false}, "click", R"({"double_click":false,"selector":"OK"})"},
        {R::Select{"List", "Item 2"}, "select", R"({"item":"Item 2","selector":"List"})"},
        {R::Toggle{"Check", false}, "toggle", R"({"selector":"Check","state":false})"},
        {R::Toggle{"Check", std::nullopt}, "toggle", R"({"selector":"Check"})"},
        {R::Expand{"Tree"}, "expand", R"({"selector":"Tree"})"},
        {R::Collapse{"Tree"}, "collapse", R"({"selector":"Tree"})"},
        {R::ContextMenu{"File"}, "context_menu", R"({"selector":"File"})"},
        {R::Fill{"Name", "h\u00e9llo \"x\""}, "fill",
         R"({"selector":"Name","text":"h)"
         "\u00e9"
         R"(llo \"x\""})"},
        {R::Clear{"Name"}, "clear", R"({"selector":"Name"})"},
        {R::Scroll{"Files", gp::AutomationScrollDirection::down, -3, std::nullopt}, "scroll",
         R"({"amount":-3,"direction":"down","selector":"Files"})"},
        {R::Window{gp::WindowAction::list, std::nullopt}, "window", R"({"action":"list"})"},
        {R::Window{gp::WindowAction::close, "Notepad"}, "window", R"({"action":"close","selector":"Notepad"})"},
        {R::Run{"hostname", {}, false, false, 10000}, "run",
         R"({"args":[],"command":"hostname","hidden":false,"timeout_ms":10000,"wait":false})"},
        {R::WaitFor{"Done", 50, gp::WaitState::gone}, "wait_for",
         R"({"selector":"Done","state":"gone","timeout_ms":50})"},
        {R::Status{}, "status", R"({})"},
    };
    with_agent([&](FakeAgent& agent, ga::DvcIpc& ipc) -> asio::awaitable<void> {
        // Every request is answered with success and a small data object, so each send succeeds
        // and the test can inspect what was written.
        agent.script = [](const nlohmann::json& r) { return Answer{response_for(r, true, R"("data":{"ok":1})")}; };
        for (const auto& c : cases) {
            auto r = co_await ipc.send_request(c.request);
            EXPECT_TRUE(r.ok()) << c.command << ": " << (r ? "" : r.error());
            // The loop sends one request per case, so the agent's last recorded request belongs to
            // this case.
            auto sent = agent.requests().back();
            EXPECT_EQ(sent.at("type"), "request");
            EXPECT_EQ(sent.at("command"), c.command);
            EXPECT_EQ(sent.at("params").dump(), c.params) << c.command;
            EXPECT_EQ(sent.at("id").get<std::string>().size(), 8u);
        }
        // The raw text: "type" first, then id, command and params.
        auto [command, params] = ga::DvcIpc::serialize_request(R::Click{"OK"}).value();
        EXPECT_EQ(command, "click");
        EXPECT_EQ(params.dump(), R"({"double_click":false,"selector":"OK"})");
    });
}

TEST(DvcClient, AnswersFailuresAndTheDeadChannelCount) {
    with_agent([](FakeAgent& agent, ga::DvcIpc& ipc) -> asio::awaitable<void> {
        const gp::AutomateRequest status{gp::AutomateRequest::Status{}};
        // Success with data, success without data.
        agent.script = [](const nlohmann::json& r) {
            return Answer{response_for(r, true, R"("data":{"agent_running":true})")};
        };
        // A success that carries an object returns that object as the value.
        auto data = co_await ipc.send_request(status);
        EXPECT_TRUE(data.ok());
        if (!data) co_return;
        EXPECT_EQ(data.value().kind, glasshand_protocol::json::Value::Kind::object);
        agent.script = [](const nlohmann::json& r) { return Answer{response_for(r, true)}; };
        // A success without data returns a null value, not an error.
        EXPECT_TRUE((co_await ipc.send_request(status)).value().is_null());

        // A silent agent: two time-outs, then the dead-channel text from the third on.
        agent.script = [](const nlohmann::json&) { return Answer{}; };
        const std::string dead3 =
            "DVC channel appears to be dead (3 consecutive failures). Please reconnect with --enable-win-automation.";
        {
            LogCapture log;
            EXPECT_EQ((co_await ipc.send_request(status)).error(), "Timeout waiting for DVC response");
            EXPECT_EQ((co_await ipc.send_request(status)).error(), "Timeout waiting for DVC response");
            // From the third consecutive time-out on, the dead-channel text with the count
            // replaces the time-out text, and an error is logged when the count reaches three.
            EXPECT_EQ((co_await ipc.send_request(status)).error(), dead3);
            EXPECT_TRUE(log.has("error DVC request timed out 3 consecutive times. Channel may be dead."));
        }
        EXPECT_EQ(ipc.consecutive_failures(), 3u);
        // Timed-out requests are removed from the pending set, so none are left waiting.
        EXPECT_EQ(agent.state->pending_count(), 0u);

        // A failing answer is still an answer: it resets the count; a copy shares the count.
        ga::DvcIpc copy = ipc;
        agent.script = [](const nlohmann::json& r) {
            return Answer{
                response_for(r, false, R"("error":{"code":"command_failed","message":"Element not found: #x"})")};
        };
        EXPECT_EQ((co_await copy.send_request(status)).error(), "command_failed: Element not found: #x");
        EXPECT_EQ(ipc.consecutive_failures(), 0u);
        agent.script = [](const nlohmann::json& r) { return Answer{response_for(r, false)}; };
        // A failing answer without an error object falls back to unknown: Unknown error.
        EXPECT_EQ((co_await ipc.send_request(status)).error(), "unknown: Unknown error");
        // Seven requests in all: two successes, three time-outs and two failing answers.
        EXPECT_EQ(4u + 3u, agent.requests().size()) << "every request is sent, also to a channel reported dead";
    });
}

TEST(DvcClient, LateAnswerToATimedOutRequestIsDroppedWithADebugLine) {
    with_agent([](FakeAgent& agent, ga::DvcIpc& ipc) -> asio::awaitable<void> {
        const gp::AutomateRequest status{gp::AutomateRequest::Status{}};
        agent.script = [](const nlohmann::json&) { return Answer{}; };
        EXPECT_EQ((co_await ipc.send_request(status)).error(), "Timeout waiting for DVC response");
        // The timed-out request's id is kept to match the expected debug line.
        const std::string late_id = agent.requests().back().at("id");
        LogCapture log;
        // The late answer carries the timed-out request's id, which is no longer pending, so it is
        // logged at debug and dropped.
        agent.send(response_for(agent.requests().back(), true));
        EXPECT_TRUE(log.has("debug Received response for unknown request ID: " + late_id)) << late_id;
        // The dropped answer leaves the count from the time-out untouched.
        EXPECT_EQ(ipc.consecutive_failures(), 1u);
    });
}

TEST(DvcClient, SlowRemoteWaitsGetTheirOwnTimeLimit) {
    using R = gp::AutomateRequest;
    // Built with the default base limit, which the Status case shows is 10 s.
    ga::DvcIpc ipc(ga::new_shared_dvc_state());
    // A timeout_ms of 0 means the agent's own default (10 s for run, 30 s for wait_for), which the
    // margin is added to like any other.
    const std::pair<R, std::chrono::milliseconds> limits[] = {
        {R::Status{}, 10s},
        {R::Run{"x", {}, false, false, 600000}, 10s},
        {R::Run{"x", {}, true, false, 60000}, 70s},
        {R::Run{"x", {}, true, false, 0}, 20s},
        {R::Run{"x", {}, true, false, 1}, 10001ms},
        {R::WaitFor{"x", 30000, gp::WaitState::visible}, 40s},
        {R::WaitFor{"x", 0, gp::WaitState::visible}, 40s},
        {R::WaitFor{"x", 0, gp::WaitState::gone}, 40s},
        {R::WaitFor{"x", 1, gp::WaitState::visible}, 10001ms},
    };
    // Only a run that waits, and every wait_for, gets its own limit. That limit is the request's
    // timeout_ms, or the agent default when timeout_ms is 0, plus a 10 s margin. So 60000 ms gives
    // 70 s, 0 gives 20 s for run and 40 s for wait_for, and 1 ms gives 10001 ms. A run that does
    // not wait keeps 10 s even with timeout_ms 600000.
    for (const auto& [request, limit] : limits)
        EXPECT_EQ(ipc.timeout_for(request), limit) << request.serialize().dump();
    // The largest timeout_ms still yields a limit beyond a day instead of wrapping around to a
    // small one.
    EXPECT_GT(ipc.timeout_for(R::WaitFor{"x", UINT64_MAX, gp::WaitState::visible}), 24h);

    // A wait_for that succeeds after the base limit is not reported as a time-out.
    with_agent([](FakeAgent& agent, ga::DvcIpc& short_ipc) -> asio::awaitable<void> {
        // The answer arrives after 250 ms, past the 100 ms base limit but within the limit the 200
        // ms wait_for gets.
        agent.script = [](const nlohmann::json& r) { return Answer{response_for(r, true), 250ms}; };
        const gp::AutomateRequest wait_for{R::WaitFor{"Done", 200, gp::WaitState::visible}};
        auto r = co_await short_ipc.send_request(wait_for);
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
        // An answer within the request's own limit counts as success and leaves no failure behind.
        EXPECT_EQ(short_ipc.consecutive_failures(), 0u);
    });
}

// ---- channel life --------------------------------------------------------------------------------

TEST(DvcChannel, RefusalsBeforeSending) {
    // The three refusals are checked in the order the channel is set up, and each happens before
    // anything is written.
    run_async([]() -> asio::awaitable<void> {
        const gp::AutomateRequest status{gp::AutomateRequest::Status{}};
        auto state = ga::new_shared_dvc_state();
        ga::DvcIpc ipc(state, 100ms);
        // No channel has been started yet, so the request is refused at once.
        EXPECT_EQ((co_await ipc.send_request(status)).error(), "DVC channel not open");
        // The channel starts on id 3 with a writer, but no wake function is set yet.
        state->start(3, [](std::span<const std::uint8_t>) -> std::uint32_t { return 0; });
        EXPECT_EQ((co_await ipc.send_request(status)).error(), "DVC command sender not configured");
        state->set_wake([] {});
        // With a wake set, closing the outgoing queue makes submission itself fail.
        state->close_outgoing();
        EXPECT_EQ((co_await ipc.send_request(status)).error(), "Failed to send DVC command");
        // Refusals before sending neither count as failures nor leave pending entries.
        EXPECT_EQ(ipc.consecutive_failures(), 0u);
        EXPECT_EQ(state->pending_count(), 0u);
    });
}

TEST(DvcChannel, LostMessagesCountAsLostRequests) {
    // A write that fails, and a session loop that ends with the message still queued.
    with_agent([](FakeAgent& agent, ga::DvcIpc& ipc) -> asio::awaitable<void> {
        // A non-zero write result makes the agent's write fail; the failure is logged and the
        // request is reported as lost.
        agent.write_result = 5;
        LogCapture log;
        EXPECT_EQ((co_await ipc.send_request(kStatus)).error(), "Response channel closed unexpectedly");
        EXPECT_TRUE(log.mentions("error Failed to send DVC data: "));
        agent.write_result = 0;
        // The no-op wake leaves the next request sitting in the queue. The timer closes the queue
        // after 20 ms, well inside the 100 ms limit, so this failure comes from the closed queue
        // and not from a time-out.
        agent.state->set_wake([] {});  // queued, never drained
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 20ms);
        t.async_wait([st = agent.state](auto) { st->close_outgoing(); });
        EXPECT_EQ((co_await ipc.send_request(kStatus)).error(), "Response channel closed unexpectedly");
        // Both lost messages count toward the consecutive failures.
        EXPECT_EQ(ipc.consecutive_failures(), 2u);
    });
}

TEST(DvcChannel, CloseFailsWaitingRequestsAndAReopenIsUsableAtOnce) {
    with_agent([](FakeAgent& agent, ga::DvcIpc& ipc) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        agent.script = [](const nlohmann::json&) { return Answer{}; };
        // Two requests wait; the channel closes.
        asio::steady_timer t(ex, 30ms);
        // The close runs after 30 ms, while both requests still wait within their 100 ms limit,
        // and it logs three lines.
        t.async_wait([&](auto) {
            LogCapture log;
            agent.state->close(agent.current_link());
            EXPECT_EQ(log.lines().size(), 3u);
        });
        ga::DvcIpc other = ipc;
        const gp::AutomateRequest focus{gp::AutomateRequest::Focus{"x"}};
        // A copy and the original send at the same time, and both are awaited together with the &&
        // operator.
        auto both = co_await (other.send_request(kStatus) && ipc.send_request(focus));
        for (const auto* r : {&std::get<0>(both), &std::get<1>(both)})
            EXPECT_EQ(r->error(), "channel_closed: DVC channel was closed");
        // Closing fails the waiting requests without counting them as failures, clears readiness
        // and the channel id, and later requests are refused as not open.
        EXPECT_EQ(ipc.consecutive_failures(), 0u);
        EXPECT_FALSE(ipc.is_ready());
        EXPECT_EQ(agent.state->channel_id(), std::nullopt);
        EXPECT_EQ((co_await ipc.send_request(kStatus)).error(), "DVC channel not open");

        // A new agent opens the channel again (the server may reuse the id) and shakes hands.
        agent.open(7);
        EXPECT_FALSE(ipc.is_ready());
        agent.handshake(9000);
        EXPECT_EQ(ipc.agent_pid(), 9000u);
        agent.script = [](const nlohmann::json& r) { return Answer{response_for(r, true)}; };
        EXPECT_TRUE((co_await ipc.send_request(kStatus)).ok());
    });
}

TEST(DvcChannel, AnOlderChannelsCloseLeavesTheNewerOneAlone) {
    with_agent([](FakeAgent& agent, ga::DvcIpc& ipc) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The first channel's link is kept so it can be closed after a newer channel has opened.
        const std::uint64_t old_link = agent.current_link();
        // A request written on the old channel is still waiting when the new channel opens.
        agent.script = [](const nlohmann::json&) { return Answer{}; };
        asio::steady_timer t(ex, 20ms);
        // Within the request's 100 ms limit, channel 8 opens and shakes hands, and only then does
        // the old link close; only the request on the old link fails.
        t.async_wait([&](auto) {
            agent.open(8);
            agent.handshake(77);
            agent.state->close(old_link);
        });
        EXPECT_EQ((co_await ipc.send_request(kStatus)).error(), "channel_closed: DVC channel was closed");
        // The newer channel stays open and ready with its own pid.
        EXPECT_TRUE(ipc.is_ready());
        EXPECT_EQ(agent.state->channel_id(), 8u);
        EXPECT_EQ(ipc.agent_pid(), 77u);
        agent.script = [](const nlohmann::json& r) { return Answer{response_for(r, true)}; };
        EXPECT_TRUE((co_await ipc.send_request(kStatus)).ok());
        // A handshake arriving late on the old channel does not count.
        agent.state->process(old_link,
                             bytes_of(R"({"type":"handshake","version":"0","agent_pid":1,"capabilities":[]})"));
        // A message processed for the old link no longer changes the agent's details.
        EXPECT_EQ(ipc.agent_pid(), 77u);
    });
}

// The session's loop closes its wake event once close_outgoing() has returned: a request submitted
// as the session ends must not wake it after that.
TEST(DvcChannel, NoWakeRunsOnceTheLoopHasClosedTheQueue) {
    auto state = ga::new_shared_dvc_state();
    // The writer always returns 0, which the client treats as a successful write.
    state->start(3, [](std::span<const std::uint8_t>) -> std::uint32_t { return 0; });
    std::atomic<int> next_id{0};
    // The helper gets three functions: one installs the wake hook, one triggers it by submitting a
    // request, and one removes it by closing the outgoing queue. It checks that the hook is not
    // called after removal.
    glasshand_daemon::testing::expect_no_hook_call_after_removal(
        [&](std::function<void()> wake) { state->set_wake(std::move(wake)); },
        [&] {
            // Each submission takes a fresh id from the counter; its result and receiver are
            // discarded.
            auto [tx, rx] = glasshand_daemon::sync::make_oneshot<ga::DvcResponse>();
            (void)state->submit(std::to_string(next_id++), "{}", std::move(tx));
        },
        [&] { state->close_outgoing(); });
    // No submitted request remains pending once the queue has closed.
    EXPECT_EQ(state->pending_count(), 0u);
}

TEST(DvcChannel, UndecodableAndUnexpectedMessagesAreLoggedAndDropped) {
    with_agent([](FakeAgent& agent, ga::DvcIpc& ipc) -> asio::awaitable<void> {
        LogCapture log;
        agent.send("");
        agent.send(R"({"type":"request","id":"1","command":"x","params":{}})");
        agent.send(R"({"type":"poll"})");
        agent.send(std::string(300, '[') + std::string(300, ']'));
        const auto lines = log.lines();
        // Each of the four messages produces two log lines, and the checked line for each is the
        // second of its pair.
        EXPECT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
        // Returning early keeps the indexing below within the captured lines.
        if (lines.size() != 8u) co_return;
        EXPECT_EQ(lines[1], "error Failed to decode DVC message: Empty payload");
        // A request sent by the agent is unexpected and only draws a warning.
        EXPECT_EQ(lines[3], "warning Received unexpected request message from PowerShell");
        // Polls are traced and otherwise ignored.
        EXPECT_EQ(lines[5], "trace Received poll from PowerShell (ignored - using proactive send)");
        // The 300-deep nesting fails to decode with a parse error.
        EXPECT_EQ(lines[7].rfind("error Failed to decode DVC message: JSON parse error: ", 0), 0u) << lines[7];
        // None of these dropped messages affects readiness.
        EXPECT_TRUE(ipc.is_ready());
        co_return;
    });
}
