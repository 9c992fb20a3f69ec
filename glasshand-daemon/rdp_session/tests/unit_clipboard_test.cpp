/*
 * Tests the clipboard pieces of the RDP session: the UTF-16LE text encoder and decoder, and the
 * agent backend that handles the server's format-list, data-request, data-response and remote-copy
 * callbacks. The backend tests share one fixture. Its ClipboardState sits behind a lock, and its
 * channel proxy only records the messages the backend sends, so each test drives a callback and
 * then inspects both the recorded messages and the shared state. A waiting get is modelled by a
 * one-shot sender placed in the state; the test polls the matching receiver after the callback.
 */
#include <gtest/gtest.h>

#include "clipboard_backend.hpp"
#include "clipboard_text.hpp"

namespace rs = glasshand_daemon::rdp_session;
namespace cb = glasshand_daemon::rdp_session::clipboard;
namespace gsync = glasshand_daemon::sync;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case pairs the UTF-8 input with the exact bytes expected. Every code unit is little-endian
// and a two-byte zero terminator is always appended, so the empty string encodes to two bytes and
// a character above U+FFFF becomes a four-byte surrogate pair plus the terminator.
TEST(ClipboardText, EncodesUtf16LeWithTerminator) {
    struct Case {
        std::string text;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"hi", {0x68, 0x00, 0x69, 0x00, 0x00, 0x00}},
        {"", {0x00, 0x00}},
        {"\u00e9", {0xE9, 0x00, 0x00, 0x00}},
        {"\U0001F600", {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}},
        {"a\nb", {0x61, 0x00, 0x0A, 0x00, 0x62, 0x00, 0x00, 0x00}},
    };
    // The input text is streamed on failure so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(cb::encode_unicode_text(c.text), c.bytes) << c.text;
}

// Decoding is lenient: trailing zero units are stripped, unpaired surrogates become U+FFFD, and a
// dangling odd byte is dropped. Only input shorter than one code unit yields no text at all.
TEST(ClipboardText, DecodesServerData) {
    struct Case {
        Bytes bytes;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {{0x41, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00}, "AB"},  // every trailing NUL removed
        {{0x41, 0x00, 0x3D, 0xD8}, "A\uFFFD"},                     // lone high surrogate
        {{0x00, 0xDC, 0x41, 0x00}, "\uFFFDA"},                     // lone low surrogate
        {{0x41}, std::nullopt},                                    // shorter than one unit
        {{}, std::nullopt},
        {{0x41, 0x00, 0x42}, "A"},  // odd last byte ignored
        {{0x00, 0x00}, ""},         // empty text is still text
        {{0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600"},
        {{0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, std::string("A\0B", 3)},  // inner NUL kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cb::decode_unicode_text(c.bytes.data(), c.bytes.size()), c.text);
    }
}

// The backend writes into state and appends every outgoing message to sent. The members are
// declared in this order so that state and sent are built before the backend captures them.
struct BackendFixture : ::testing::Test {
    rs::SharedClipboard state = std::make_shared<gsync::Locked<rs::ClipboardState>>();
    std::vector<cb::BackendMessage> sent;
    cb::AgentClipboardBackend backend{state,
                                      cb::ChannelProxy{[this](cb::BackendMessage m) { sent.push_back(std::move(m)); }}};

    void set_local(std::string text) { state->value.local_text = std::move(text); }
    // Installs a fresh one-shot sender as the pending get and returns its receiver; any sender
    // already in the slot is replaced.
    gsync::OneShotReceiver<rs::ClipboardGetReply> pend_get() {
        auto [tx, rx] = gsync::make_oneshot<rs::ClipboardGetReply>();
        state->value.pending_get = std::move(tx);
        return std::move(rx);
    }
};

// The first call comes before any local text exists and still sends an InitiateCopy message, but
// with no formats. After set_local the list holds a single format, id 13, with no name.
TEST_F(BackendFixture, FormatListAnnouncesTextOnlyOnceSet) {
    backend.on_request_format_list();
    set_local("x");
    backend.on_request_format_list();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, cb::BackendMessage::Kind::InitiateCopy);
    EXPECT_TRUE(sent[0].formats.empty());
    ASSERT_EQ(sent[1].formats.size(), 1u);
    EXPECT_EQ(sent[1].formats[0].id, 13u);
    EXPECT_FALSE(sent[1].formats[0].name.has_value());
}

// Only format 13 with local text present gets data. Another format, or format 13 with no local
// text, gets an error reply with empty data. An empty local string still answers with the two-byte
// terminator.
TEST_F(BackendFixture, DataRequestsAnswerOnlyUnicodeTextThatWasSet) {
    struct Case {
        std::optional<std::string> local;
        std::uint32_t format;
        bool is_error;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"hi", 13, false, {0x68, 0x00, 0x69, 0x00, 0x00, 0x00}},
        {"hi", 1, true, {}},
        {std::nullopt, 13, true, {}},
        {"", 13, false, {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        // Reset for every case because all cases share one fixture.
        state->value.local_text = c.local;
        sent.clear();
        backend.on_format_data_request(c.format);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, cb::BackendMessage::Kind::FormatData);
        EXPECT_EQ(sent[0].is_error, c.is_error) << c.format;
        EXPECT_EQ(sent[0].data, c.data) << c.format;
    }
}

// A good response is decoded and sent once through the pending one-shot. It is also stored as
// remote_text, and the pending slot is emptied, so a second response has no one to answer.
TEST_F(BackendFixture, DataResponseAnswersTheWaitingGetAndCaches) {
    auto rx = pend_get();
    const Bytes data = {0x41, 0x00, 0x42, 0x00, 0x00, 0x00};
    backend.on_format_data_response(data.data(), data.size(), false);
    auto reply = rx.try_receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->text, std::optional<std::string>("AB"));
    EXPECT_FALSE(reply->failure.has_value());
    EXPECT_EQ(state->value.remote_text, std::optional<std::string>("AB"));
    EXPECT_FALSE(static_cast<bool>(state->value.pending_get));

    // A later response only refreshes the cache.
    const Bytes later = {0x43, 0x00};
    // With no pending get, the unterminated single unit "C" only replaces the cached text.
    backend.on_format_data_response(later.data(), later.size(), false);
    EXPECT_EQ(state->value.remote_text, std::optional<std::string>("C"));
}

// An error flag, a single byte or empty data each answer the waiting get with no text and no
// failure. The cached remote_text keeps its earlier value.
TEST_F(BackendFixture, FailedOrShortResponseAnswersNoTextAndKeepsCache) {
    struct Case {
        Bytes data;
        bool is_error;
    };
    const std::vector<Case> cases = {{{0x41, 0x00}, true}, {{0x41}, false}, {{}, false}};
    for (const auto& c : cases) {
        state->value.remote_text = "old";
        auto rx = pend_get();
        backend.on_format_data_response(c.data.data(), c.data.size(), c.is_error);
        auto reply = rx.try_receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->text.has_value());
        EXPECT_FALSE(reply->failure.has_value());
        EXPECT_EQ(state->value.remote_text, std::optional<std::string>("old"));
    }
}

// Two zero bytes decode to a present but empty string, which differs from the no-text answer
// above.
TEST_F(BackendFixture, EmptyTextIsPresent) {
    auto rx = pend_get();
    const Bytes data = {0x00, 0x00};
    backend.on_format_data_response(data.data(), data.size(), false);
    auto reply = rx.try_receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->text, std::optional<std::string>(""));
}

// Each remote copy drops the cached text, stores the announced formats and pushes one notice. This
// happens with or without a text format in the list, and even for an empty list, so three copies
// give three notices.
TEST_F(BackendFixture, EveryRemoteCopyClearsCacheAndNotifiesOnce) {
    auto [tx, rx] = gsync::make_unbounded_queue<gsync::Notice>();
    state->value.clipboard_changed_tx = tx;
    state->value.remote_text = "cached";
    backend.on_remote_copy({{13, std::nullopt}, {49367, std::string("HTML Format")}});
    EXPECT_FALSE(state->value.remote_text.has_value());
    ASSERT_EQ(state->value.remote_formats.size(), 2u);
    EXPECT_EQ(state->value.remote_formats[1].name, std::optional<std::string>("HTML Format"));
    backend.on_remote_copy({{1, std::nullopt}});  // no text format: still a change
    backend.on_remote_copy({});
    // The loop below drains the queue without blocking, counting until the status is no longer
    // item.
    int notices = 0;
    while (rx.try_receive().status == gsync::TryReceive<gsync::Notice>::Status::item) ++notices;
    EXPECT_EQ(notices, 3);
    EXPECT_TRUE(sent.empty());  // nothing is requested on a remote copy
}

// The first copy runs with no clipboard_changed_tx set, and the second after the receiver has been
// destroyed. Neither may fail the test, and the cache still ends up cleared.
TEST_F(BackendFixture, RemoteCopyWithoutNotifierOrWithClosedQueueIsQuiet) {
    backend.on_remote_copy({{13, std::nullopt}});
    {
        auto [tx, rx] = gsync::make_unbounded_queue<gsync::Notice>();
        state->value.clipboard_changed_tx = tx;
    }  // receiver gone
    backend.on_remote_copy({{13, std::nullopt}});
    EXPECT_FALSE(state->value.remote_text.has_value());
}

// describe_formats renders each format in a struct-like form, with None or Some("…") for the
// optional name. The test also checks the fixed temporary folder name and the capability value the
// backend reports.
TEST(ClipboardBackend, DescribesFormatsForTheLog) {
    EXPECT_EQ(cb::describe_formats({{13, std::nullopt}, {5, std::string("X")}}),
              "[ClipboardFormat { id: 13, name: None }, ClipboardFormat { id: 5, name: Some(\"X\") }]");
    EXPECT_EQ(cb::AgentClipboardBackend::temporary_directory(), std::string(".cliprdr"));
    EXPECT_EQ(cb::AgentClipboardBackend::client_capabilities(), 0x02u);
}

}  // namespace
