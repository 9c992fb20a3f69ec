/*
 * Tests how "+"-separated key names are parsed into scancodes, and the send_key_press command
 * built on that parser. Each piece is trimmed of Unicode white space, lower-cased with full
 * Unicode case mapping and looked up in a table of 44 distinct names. The first unknown or empty
 * piece fails the whole text with "Unknown key: " plus that piece. send_key_press runs on a real
 * session handle inside an io_context, and the test then drains the bounded command queue the
 * handle feeds to see exactly which input batches were queued.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <set>

#include "glasshand_daemon/rdp_session.hpp"
#include "key_combination.hpp"

namespace rs = glasshand_daemon::rdp_session;

namespace {

// Unwraps a successful parse. A failure is recorded as a non-fatal test failure and an empty list
// is returned, so the caller's EXPECT still runs and reports the mismatch.
std::vector<rs::ComboKey> keys_of(std::string_view text) {
    auto parsed = rs::parse_key_combination(text);
    if (auto* failure = std::get_if<std::string>(&parsed)) {
        ADD_FAILURE() << "unexpected failure for '" << text << "': " << *failure;
        return {};
    }
    return std::get<std::vector<rs::ComboKey>>(parsed);
}

// Building a set catches duplicates: 44 entries with fewer distinct names would fail the second
// check.
TEST(KeyCombination, TableHasTheFortyFourNames) {
    const auto& table = rs::combination_key_names();
    EXPECT_EQ(table.size(), 44u);
    std::set<std::string_view> names;
    for (const auto& entry : table) names.insert(entry.name);
    EXPECT_EQ(names.size(), 44u);
}

// Each ComboKey pairs a flag with a scancode. Aliases such as super, win and windows give the same
// pair, a repeated name is kept twice rather than merged, and no-break spaces, ideographic spaces,
// tabs and newlines around a name are trimmed.
TEST(KeyCombination, ParsesNamesToScancodes) {
    struct Case {
        std::string_view text;
        std::vector<rs::ComboKey> keys;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"super+r", {{true, 0x5B}, {false, 0x13}}},
        {"win+r", {{true, 0x5B}, {false, 0x13}}},
        {"windows", {{true, 0x5B}}},
        {"Ctrl + Shift + Esc", {{false, 0x1D}, {false, 0x2A}, {false, 0x01}}},
        {"control+alt+escape", {{false, 0x1D}, {false, 0x38}, {false, 0x01}}},
        {"enter", {{false, 0x1C}}},
        {"RETURN", {{false, 0x1C}}},
        {"up+down+left+right", {{true, 0x48}, {true, 0x50}, {true, 0x4B}, {true, 0x4D}}},
        {"tab+backspace+space", {{false, 0x0F}, {false, 0x0E}, {false, 0x39}}},
        {"a+a", {{false, 0x1E}, {false, 0x1E}}},
        {"q+w+e+z+x+m+p", {{false, 0x10}, {false, 0x11}, {false, 0x12}, {false, 0x2C}, {false, 0x2D},
                           {false, 0x32}, {false, 0x19}}},
        {"\u00a0ctrl\u3000+\tc\n", {{false, 0x1D}, {false, 0x2E}}},  // Unicode white space trimmed
        {"b+d+f+g+h+i+j+k+l+n+o+r+s+t+u+v+y",
         {{false, 0x30}, {false, 0x20}, {false, 0x21}, {false, 0x22}, {false, 0x23}, {false, 0x17},
          {false, 0x24}, {false, 0x25}, {false, 0x26}, {false, 0x31}, {false, 0x18}, {false, 0x13},
          {false, 0x1F}, {false, 0x14}, {false, 0x16}, {false, 0x2F}, {false, 0x15}}},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys_of(c.text), c.keys) << c.text;
    }
}

// The message names the offending piece after trimming and lower-casing, so " F5 " reports f5. An
// empty text, or an empty piece from a trailing or doubled "+", reports an empty name. Only the
// first unknown piece is named ("foo", not "bar").
TEST(KeyCombination, UnknownNamesAreReportedAsSplit) {
    struct Case {
        std::string_view text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "Unknown key: "},
        {"ctrl+", "Unknown key: "},
        {"ctrl++c", "Unknown key: "},
        {"f1", "Unknown key: f1"},
        {"1", "Unknown key: 1"},
        {"ctrl+ F5 +x", "Unknown key: f5"},
        {"shift+\u00c4", "Unknown key: \u00e4"},  // full Unicode lower-casing
        {"alt+foo+bar", "Unknown key: foo"},
    };
    for (const auto& c : cases) {
        auto parsed = rs::parse_key_combination(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
        EXPECT_EQ(std::get<std::string>(parsed), c.message) << c.text;
    }
}

// split_key_names lower-cases each piece and keeps the empty ones between separators. An invalid
// UTF-8 byte comes back as the three-byte encoding of U+FFFD.
TEST(KeyCombination, SplitKeepsEmptyPieces) {
    EXPECT_EQ(rs::split_key_names("a++B"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(rs::split_key_names(" + "), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(rs::split_key_names("\xff"), (std::vector<std::string>{"\xef\xbf\xbd"}));
}

// send_key_press on a session handle whose command queue the test reads: the
// batches it queues (one event each: presses in order, releases in reverse).
struct KeyPressRun {
    rs::RdpResult<void> result;
    std::vector<std::vector<rs::InputEvent>> batches;
    bool other_command = false;
};

// Builds a SharedState and a bounded command queue of the session's capacity. When asked, it
// closes the receiver first, so the session sees a queue nobody reads. It then runs the coroutine
// to completion on a local io_context and drains every queued command without blocking.
KeyPressRun press(std::string keys, bool close_queue = false) {
    namespace gsync = glasshand_daemon::sync;
    auto shared = std::make_shared<gsync::Locked<rs::SharedState, std::shared_mutex>>();
    auto [tx, rx] = gsync::make_bounded_queue<rs::SessionCommand>(rs::kCommandQueueCapacity);
    if (close_queue) rx.close();
    rs::RdpSession session(shared, std::move(tx));
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, session.send_key_press(std::move(keys)), boost::asio::use_future);
    io.run();
    // io.run() has already returned once the coroutine finished, so fut.get() does not block.
    KeyPressRun run{fut.get(), {}, false};
    while (true) {
        auto polled = rx.try_receive();
        if (!polled.has_item()) break;
        // Any command other than SendInput is flagged, so the tests can assert that a key press
        // queues nothing else.
        if (auto* in = std::get_if<rs::SendInput>(&*polled.item)) {
            run.batches.push_back(in->events);
        } else {
            run.other_command = true;
        }
    }
    return run;
}

// Presses follow the text order and releases come in reverse, each event in its own batch. Keys
// whose parse flag is true (super, up) use event flags 0x02 and 0x03 instead of 0x00 and 0x01.
// "a+a" presses and then releases the same scancode twice.
TEST(KeyPress, QueuesOneBatchPerEventPressesThenReleasesInReverse) {
    using K = rs::KeyboardEvent;
    struct Case {
        std::string keys;
        std::vector<K> events;
    };
    const std::vector<Case> cases = {
        {"super+r", {K{0x02, 0x5B}, K{0x00, 0x13}, K{0x01, 0x13}, K{0x03, 0x5B}}},
        {"Ctrl + Shift + Esc",
         {K{0x00, 0x1D}, K{0x00, 0x2A}, K{0x00, 0x01}, K{0x01, 0x01}, K{0x01, 0x2A}, K{0x01, 0x1D}}},
        {"a+a", {K{0x00, 0x1E}, K{0x00, 0x1E}, K{0x01, 0x1E}, K{0x01, 0x1E}}},
        {"up", {K{0x02, 0x48}, K{0x03, 0x48}}},
    };
    for (const auto& c : cases) {
        const KeyPressRun run = press(c.keys);
        ASSERT_TRUE(run.result) << c.keys;
        EXPECT_FALSE(run.other_command);
        ASSERT_EQ(run.batches.size(), c.events.size()) << c.keys;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            ASSERT_EQ(run.batches[i].size(), 1u) << c.keys << " batch " << i;
            EXPECT_EQ(run.batches[i][0], rs::InputEvent(c.events[i])) << c.keys << " batch " << i;
        }
    }
}

// A parse failure comes back as "Invalid input: " plus the parser's message, and nothing is
// queued. With the queue's receiver closed, the call fails with "Session closed".
TEST(KeyPress, UnknownNameSendsNothingAndClosedSessionFails) {
    struct Case {
        std::string keys;
        bool close_queue;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ctrl+f1", false, "Invalid input: Unknown key: f1"},
        {"super+", false, "Invalid input: Unknown key: "},
        {"super+r", true, "Session closed"},
    };
    for (const auto& c : cases) {
        const KeyPressRun run = press(c.keys, c.close_queue);
        ASSERT_FALSE(run.result) << c.keys;
        EXPECT_EQ(run.result.error().message(), c.message) << c.keys;
        EXPECT_TRUE(run.batches.empty()) << c.keys;
    }
}

}  // namespace
