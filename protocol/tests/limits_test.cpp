// Nesting limits: the reader's depth limit, unknown values skipped at any depth, and the deepest
// snapshot tree a response can carry.
#include <string>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace glasshand_protocol {
namespace {

using test::repeat;

// nested_arrays(2) is "[[]]" and nested_objects(2) is {"k":{"k":0}}, each holding n levels around
// an innermost value.
std::string nested_arrays(std::size_t n) { return repeat("[", n) + repeat("]", n); }
std::string nested_objects(std::size_t n) { return repeat("{\"k\":", n) + "0" + repeat("}", n); }

TEST(Limits, RequestUnknownValueCountsTowardTheDepthLimit) {
    // The request object is level 1, so 126 arrays reach level 127.
    auto at_limit = decode_request(R"({"type":"ping","junk":)" + nested_arrays(126) + "}");
    EXPECT_TRUE(at_limit) << at_limit.error();
    // One more array pushes the unknown value to level 128.
    auto past_limit = decode_request(R"({"type":"ping","junk":)" + nested_arrays(127) + "}");
    ASSERT_FALSE(past_limit);
    EXPECT_NE(past_limit.error().find("recursion limit exceeded"), std::string::npos) << past_limit.error();

    // Even very deep unknown input fails with an error and does not overflow the stack.
    auto deep = decode_request(R"({"type":"ping","junk":)" + nested_arrays(100000) + "}");
    EXPECT_FALSE(deep);
}

// The response decoder skips unknown values without a depth limit, whether they come before or
// after "success" or sit inside "error".
TEST(Limits, ResponseSkipsDeepUnknownValuesWithoutLimit) {
    const std::vector<std::string> lines = {
        R"({"success":true,"junk":)" + nested_arrays(100000) + "}",
        R"({"junk":)" + nested_objects(100000) + R"(,"success":false})",
        R"({"success":false,"error":{"code":"timeout","message":"m","junk":)" + nested_arrays(100000) + "}}",
        R"([true,null,null,)" + nested_arrays(100000) + "]",  // too long, but skipped safely
    };
    auto first = decode_response(lines[0]);
    ASSERT_TRUE(first) << first.error();
    // Skipped values are dropped, so re-encoding keeps only the known field.
    EXPECT_EQ(encode_response(first.value()), R"({"success":true})");
    auto second = decode_response(lines[1]);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second.value().success);
    auto third = decode_response(lines[2]);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third.value().error->code, ErrorCode::timeout);
    auto fourth = decode_response(lines[3]);
    ASSERT_FALSE(fourth);
    // The array form is rejected on its element count only after the deep fourth element has been
    // skipped.
    EXPECT_NE(fourth.error().find("invalid length 4"), std::string::npos) << fourth.error();

    // Unbalanced deep input fails cleanly too.
    EXPECT_FALSE(decode_response(R"({"success":true,"junk":)" + repeat("[", 100000) + "}"));
}

// Unlike unknown top-level fields, unknown values inside data still count toward the reader's
// limit.
TEST(Limits, ResponseDataIsDepthLimited) {
    // Response (1) and data (2): 125 arrays inside data reach level 127.
    auto at_limit = decode_response(R"({"success":true,"data":{"type":"ok","junk":)" + nested_arrays(125) + "}}");
    EXPECT_TRUE(at_limit) << at_limit.error();
    auto past_limit = decode_response(R"({"success":true,"data":{"type":"ok","junk":)" + nested_arrays(126) + "}}");
    ASSERT_FALSE(past_limit);
    EXPECT_NE(past_limit.error().find("recursion limit exceeded"), std::string::npos);
    EXPECT_FALSE(decode_response(R"({"success":true,"data":{"type":"ok","junk":)" + nested_arrays(100000) + "}}"));
}

// A chain of elements `depth` levels below root; the deepest optionally carries bounds and states.
AccessibilityElement chain(std::uint32_t depth, bool deepest_full) {
    // Built from the bottom up: each pass wraps the current leaf in a new Pane, so depth 2 gives
    // Pane, Pane, Leaf.
    AccessibilityElement leaf;
    leaf.role = "Leaf";
    if (deepest_full) {
        leaf.bounds = ElementBounds{1, 2, 3, 4};
        leaf.states = {"enabled"};
    }
    for (std::uint32_t i = 0; i < depth; ++i) {
        AccessibilityElement parent;
        parent.role = "Pane";
        parent.children.push_back(std::move(leaf));
        leaf = std::move(parent);
    }
    return leaf;
}

// Wraps the tree in a snapshot with a fixed id and encodes it as a successful response, giving the
// exact line a peer would send.
std::string snapshot_line(AccessibilityElement root) {
    AccessibilitySnapshot snapshot;
    snapshot.snapshot_id = "s";
    snapshot.root = std::move(root);
    return encode_response(Response::ok(std::move(snapshot)));
}

// At the maximum element depth a full leaf decodes. One level deeper decodes only while the
// deepest leaf carries no bounds or states, and two levels deeper never decodes.
TEST(Limits, SnapshotTreeDepth) {
    struct Case {
        std::uint32_t depth;
        bool full;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {kMaxSnapshotElementDepth, true, true},
        {kMaxSnapshotElementDepth + 1, false, true},
        {kMaxSnapshotElementDepth + 1, true, false},
        {kMaxSnapshotElementDepth + 2, false, false},
    };
    // Every tree that decodes must re-encode to the identical line, so nothing is lost or
    // reordered at the deepest level.
    for (const auto& c : cases) {
        const std::string line = snapshot_line(chain(c.depth, c.full));
        auto r = decode_response(line);
        EXPECT_EQ(r.ok(), c.decodes) << "depth " << c.depth << " full " << c.full;
        if (r) {
            auto again = encode_response(r.value());
            EXPECT_EQ(again, line);
        }
    }
}

}  // namespace
}  // namespace glasshand_protocol
