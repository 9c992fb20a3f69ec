// Locate requests end to end with the fixture models installed beside the test binary: every line
// (one "A" per white bar), text and pattern filters, and the answers around them.
#include "locate_support.hpp"

#include "glasshand_daemon/ocr/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <thread>

namespace gp = glasshand_protocol;
using glasshand_daemon::testing::Desktop;
using glasshand_daemon::testing::locate;

namespace {

// Three groups of bars: three and two at y 10 (x 10 and x 60), and two at y 50. The tests expect
// the top row read as one line "AAAAA" and the lower one as "AA".
Desktop two_lines() {
    Desktop d(120, 80);  // within the fixture detector's 128 x 96: no scaling
    d.bars(10, 10, 3);
    d.bars(60, 10, 2);
    d.bars(10, 50, 2);
    return d;
}

// A failed response is recorded as a test failure and yields an empty result, so the caller's
// comparisons fail instead of std::get or the data pointer being used on an error response.
gp::LocateResult result_of(const gp::Response& r) {
    EXPECT_TRUE(r.success) << (r.error ? r.error->message : "");
    if (!r.success) return {};
    return std::get<gp::LocateResult>(r.data->kind);
}

std::vector<std::string> texts(const gp::LocateResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.matches) out.push_back(m.text);
    return out;
}

TEST(Locate, ReturnsEveryLineWithItsBox) {
    // The request fields are text, pattern, ignore_case and all. With all set, the text "ignored"
    // is not used as a filter, even as a pattern, so every recognised line comes back.
    auto all = result_of(locate({"ignored", true, true, true}, two_lines()));
    EXPECT_EQ(all.total_words, 2u);
    ASSERT_EQ(texts(all), (std::vector<std::string>{"AAAAA", "AA"}));
    const auto& first = all.matches[0];
    // The bars span x 10..76 and y 10..26; detection grows each region by 3 pixels.
    EXPECT_LE(first.x, 10);
    EXPECT_GE(first.x, 5);
    EXPECT_LE(first.y, 10);
    EXPECT_GE(first.y + first.height, 26);
    EXPECT_GE(first.x + first.width, 76);
    // The centre uses integer division. For example, x 5 and width 75 give 5 + 37 = 42.
    EXPECT_EQ(first.center_x, first.x + first.width / 2);
    EXPECT_EQ(first.center_y, first.y + first.height / 2);
    // The lower line's box starts below the first line's box, so the matches come in top-to-bottom
    // order.
    EXPECT_GT(all.matches[1].y, first.y + first.height);
}

TEST(Locate, FiltersByTextAndPattern) {
    struct Case {
        gp::LocateRequest request;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {{"AAA", false, false, false}, {"AAAAA"}},
        {{"aaa", false, false, false}, {}},
        {{"aaa", false, true, false}, {"AAAAA"}},
        {{"", false, false, false}, {"AAAAA", "AA"}},
        {{"", true, false, false}, {}},
        {{"AA", true, false, false}, {"AA"}},
        {{"A*", true, false, false}, {"AAAAA", "AA"}},
        {{"?????", true, false, false}, {"AAAAA"}},
        {{"a?", true, true, false}, {"AA"}},
    };
    for (const auto& c : cases) {
        auto r = result_of(locate(c.request, two_lines()));
        EXPECT_EQ(texts(r), c.kept) << "'" << c.request.text << "' pattern=" << c.request.pattern;
        // total_words counts every line on the screen before filtering, so it stays 2 even when no
        // match is kept.
        EXPECT_EQ(r.total_words, 2u) << "the count covers the whole screen";
    }
}

TEST(Locate, EmptyScreensAndMissingSessions) {
    // A black screen has no lines. The request still succeeds, with no matches and a count of
    // zero.
    auto empty = result_of(locate({"", false, false, true}, Desktop(80, 60)));
    EXPECT_TRUE(empty.matches.empty());
    EXPECT_EQ(empty.total_words, 0u);

    // Without a desktop no session is put in the slot, and the request is refused before any
    // recognition.
    auto none = locate({"", false, false, true}, std::nullopt);
    ASSERT_FALSE(none.success);
    EXPECT_EQ(none.error->code, gp::ErrorCode::not_connected);
    EXPECT_EQ(none.error->message, "Not connected to an RDP server");

    // A session whose frame has no pixels yet.
    auto blank = locate({"", false, false, true}, Desktop(0, 0));
    // A zero-size frame does reach the recognition, which fails while building its input image.
    ASSERT_FALSE(blank.success);
    EXPECT_EQ(blank.error->code, gp::ErrorCode::internal_error);
    EXPECT_EQ(blank.error->message, "OCR failed: Failed to create image source");
}

// Four locates run at once, each on its own two-thread context and all sharing the service and its
// pool. Each must return exactly what a serial run returned.
TEST(Locate, ConcurrentRequestsAgree) {
    const auto expected = result_of(locate({"", false, false, true}, two_lines()));
    std::vector<gp::LocateResult> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { got[i] = result_of(locate({"", false, false, true}, two_lines(), 2)); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(Locate, GivesTheWorkingMemoryBackOnceIdle) {
    namespace ocr = glasshand_daemon::ocr;
    // The service needs the fixture models beside the test binary; without them it is null.
    const auto service = ocr::get_ocr_service();
    ASSERT_NE(service, nullptr);
    // While locates follow each other within the delay, the networks stay for the next one.
    ocr::set_release_delay(std::chrono::hours(1));
    const auto before = ocr::memory_releases();
    result_of(locate({"", false, false, true}, two_lines()));
    EXPECT_EQ(service->networks(), 2u) << "one network per model";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ocr::memory_releases(), before);
    // Idle for the delay: the networks and their buffers go.
    ocr::set_release_delay(std::chrono::milliseconds(0));
    result_of(locate({"", false, false, true}, two_lines()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ocr::memory_releases() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ocr::memory_releases(), before + 1);
    // The release drops both networks, which the next locate rebuilds.
    EXPECT_EQ(service->networks(), 0u);
    // The next locate builds what it needs again.
    EXPECT_EQ(texts(result_of(locate({"", false, false, true}, two_lines()))),
              (std::vector<std::string>{"AAAAA", "AA"}));
    // Puts back the 2 s delay that Activity starts with, so later tests see the usual behaviour.
    ocr::set_release_delay(std::chrono::seconds(2));
}

// Whatever a recognition throws (here from its first cancel check, as an allocation failure or an
// image library's error would from its stages) is answered, counted out, and ends nothing: the next
// locate on the same daemon works.
TEST(Locate, AThrowInRecognitionIsAnsweredAndTheNextLocateWorks) {
    // The fault is installed as the context's client_gone check, which the recognition calls, so
    // it throws inside the recognition.
    struct Case {
        std::function<bool()> fault;
        const char* message;
    };
    const Case cases[] = {
        {[]() -> bool { throw std::runtime_error("injected fault\n"); }, "OCR failed: injected fault"},
        {[]() -> bool { throw std::bad_alloc(); }, "OCR failed: out of memory"},
        {[]() -> bool { throw 42; }, "OCR failed: unknown error"},
    };
    namespace asio = boost::asio;
    auto exchange = [&]() -> asio::awaitable<std::vector<gp::Response>> {
        auto ctx = glasshand_daemon::DaemonContext::create("ocr-test", "/nonexistent/ocr-test");
        co_await glasshand_daemon::testing::show_desktop(ctx, two_lines());
        const gp::Request every_line(gp::LocateRequest{"", false, false, true});
        std::vector<gp::Response> out;
        for (const auto& c : cases) {
            // Each throwing request is followed by one without the fault. That proves the daemon
            // still answers, and that the job count went back to zero.
            ctx.client_gone = c.fault;
            out.push_back(co_await glasshand_daemon::process_request(every_line, ctx));
            EXPECT_EQ(ctx.ocr_jobs->running(), 0u) << c.message;
            // Clearing the check lets the follow-up request run to completion.
            ctx.client_gone = nullptr;
            out.push_back(co_await glasshand_daemon::process_request(every_line, ctx));
        }
        ctx.session->exchange(nullptr);
        co_return out;
    };
    // A lost answer would leave its request waiting for good: the whole exchange gets 30 s.
    const auto bounded = glasshand_daemon::testing::run_bounded(exchange, std::chrono::seconds(30));
    // run_bounded returns nothing when the coroutine has not finished within the limit, which is
    // how a lost answer shows up here.
    ASSERT_TRUE(bounded.has_value()) << "a locate got no answer within 30 s";
    const auto& answers = *bounded;
    // Answers alternate: the failed one at 2i, the one that works at 2i + 1.
    ASSERT_EQ(answers.size(), 2 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& failed = answers[2 * i];
        ASSERT_FALSE(failed.success) << cases[i].message;
        EXPECT_EQ(failed.error->code, gp::ErrorCode::internal_error);
        EXPECT_EQ(failed.error->message, cases[i].message);
        EXPECT_EQ(texts(result_of(answers[2 * i + 1])), (std::vector<std::string>{"AAAAA", "AA"})) << cases[i].message;
    }
}

TEST(Locate, StopsWhenItsClientHasGoneButAnswersAHalfClosedOne) {
    namespace asio = boost::asio;
    using stream = asio::local::stream_protocol;
    struct Case {
        const char* name;
        bool closes;  // closes the connection; otherwise only shuts down its sending side
    };
    // A fully closed client makes the recognition stop and log a cancellation. A client that only
    // shut down its sending side can still read, so it must get the answer.
    for (const Case c : {Case{"closed", true}, Case{"half-closed", false}}) {
        // A ring buffer of the last 64 formatted lines lets the test count the cancellation
        // message after the run.
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
        spdlog::set_level(spdlog::level::info);
        const auto answer = glasshand_daemon::testing::run_async([&]() -> asio::awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            stream::socket daemon_end(ex), client_end(ex);
            asio::local::connect_pair(daemon_end, client_end);
            auto ctx = glasshand_daemon::DaemonContext::create("ocr-test", "/nonexistent/ocr-test");
            co_await glasshand_daemon::testing::show_desktop(ctx, two_lines());
            const auto line = gp::encode_request(gp::Request(gp::LocateRequest{"", false, false, true})) + "\n";
            asio::write(client_end, asio::buffer(line));
            if (c.closes)
                client_end.close();
            else
                client_end.shutdown(stream::socket::shutdown_send);
            (void)co_await glasshand_daemon::handle_client(std::move(daemon_end), ctx);
            ctx.session->exchange(nullptr);
            std::string got;
            if (!c.closes) {
                boost::system::error_code ec;
                // Reads until end of file. The error code absorbs the EOF that ends the read.
                asio::read(client_end, asio::dynamic_buffer(got), ec);
            }
            co_return got;
        });
        const auto logged = sink->last_formatted();
        const auto cancelled = std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
            return l.find("[info] Locate cancelled: its client closed the connection") != std::string::npos;
        });
        if (c.closes) {
            EXPECT_EQ(cancelled, 1) << c.name;
        } else {
            EXPECT_EQ(cancelled, 0) << c.name;
            // Only the first line is decoded, because each response ends with a newline.
            auto response = gp::decode_response(answer.substr(0, answer.find('\n')));
            ASSERT_TRUE(response.ok()) << answer;
            EXPECT_EQ(texts(result_of(response.value())), (std::vector<std::string>{"AAAAA", "AA"}));
        }
    }
    // A logger with no sinks replaces the ring buffer logger, so later tests log nothing into it.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("quiet"));
}

}  // namespace
