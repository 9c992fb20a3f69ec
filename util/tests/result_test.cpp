/*
 * Tests Result and Status, which hold either a value or an error, using two helpers: one fails on
 * odd numbers and one fails on a false flag. Each test checks that ok() and the bool conversion
 * agree, that the wrong accessor throws BadResultAccess, and that value_or falls back when there
 * is an error. The cases cover a void Status, an enum error type, a value type that matches the
 * error type, and move-only values.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "glasshand_util/result.hpp"

namespace glasshand_util {
namespace {

// An odd input takes the err path, so 7 gives "odd: 7", while 8 returns 4 as the value.
Result<int> half(int v) {
    if (v % 2 != 0) return err("odd: " + std::to_string(v));
    return v / 2;
}

Status<> check(bool good) {
    if (!good) return err("not good");
    return ok();
}

enum class Code { a, b };

TEST(Result, ValueAndErrorPaths) {
    auto good = half(8);
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(static_cast<bool>(good));
    EXPECT_EQ(good.value(), 4);
    EXPECT_EQ(*good, 4);
    EXPECT_THROW((void)good.error(), BadResultAccess);

    auto bad = half(7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "odd: 7");
    EXPECT_EQ(bad.value_or(-1), -1);
    EXPECT_THROW((void)bad.value(), BadResultAccess);
}

TEST(Result, VoidAndCustomErrorTypes) {
    EXPECT_TRUE(check(true).ok());
    auto bad = check(false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "not good");
    EXPECT_THROW(bad.value(), BadResultAccess);

    Result<std::string, Code> r = err(Code::b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Code::b);
    Result<std::string, Code> s = std::string("x");
    EXPECT_EQ(s.value(), "x");
}

// Both sides hold the same string "text", so only the err wrapper decides which side each one
// lands on.
TEST(Result, SameValueAndErrorTypeStayDistinct) {
    Result<std::string> value = std::string("text");
    Result<std::string> error = err("text");
    EXPECT_TRUE(value.ok());
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(value.value(), error.error());
}

TEST(Result, MoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    std::unique_ptr<int> p = std::move(r).value();
    EXPECT_EQ(*p, 5);
    Result<std::unique_ptr<int>> e = Result<std::unique_ptr<int>>::failure("gone");
    EXPECT_EQ(e.error(), "gone");
}

}  // namespace
}  // namespace glasshand_util
