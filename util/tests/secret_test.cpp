#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "glasshand_util/secret.hpp"

namespace {

using glasshand_util::Secret;

// True when `needle` occurs in the `size` bytes at `data`.
bool holds(const void* data, std::size_t size, std::string_view needle) {
    return ::memmem(data, size, needle.data(), needle.size()) != nullptr;
}

template <class T>
bool object_holds(const T& object, std::string_view needle) {
    return holds(&object, sizeof object, needle);
}

// A short text lives inside the string object, a long one on the heap.
const std::string kShort = "sh0rt-Pw";
const std::string kLong = "a-long-password-that-needs-the-heap-1234";

TEST(Wipe, ZeroesTheWholeCapacityAndKeepsTheBuffer) {
    std::string s(kLong);
    s.resize(4);  // the bytes past the size are still in the buffer
    const char* buffer = s.data();
    const std::size_t capacity = s.capacity();
    glasshand_util::wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), buffer);
    EXPECT_EQ(s.capacity(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

// Reading the bytes a destroyed object leaves is the point here; GCC takes it for a mistake.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(Secret, LeavesNoCopyWhereItWasMovedFromDestroyedOrAssignedOver) {
    for (const std::string& text : {kShort, kLong}) {
        SCOPED_TRACE(text);
        // What is left of the text in a moved-from string: all but its first byte.
        const std::string_view tail = std::string_view(text).substr(1);

        Secret moved_from(text);
        Secret to(std::move(moved_from));
        EXPECT_EQ(to, text);
        EXPECT_TRUE(moved_from.empty());
        EXPECT_FALSE(object_holds(moved_from, tail));

        Secret assigned_from(text);
        Secret target("other");
        target = std::move(assigned_from);
        EXPECT_EQ(target, text);
        EXPECT_FALSE(object_holds(assigned_from, tail));

        // The bytes a destroyed secret leaves where it lived.
        alignas(Secret) unsigned char storage[sizeof(Secret)] = {};
        auto* placed = new (storage) Secret(text);
        placed->~Secret();
        EXPECT_FALSE(holds(storage, sizeof storage, tail));
    }
}
#pragma GCC diagnostic pop

TEST(Secret, AssigningOverAndWipingZeroTheOldBytes) {
    Secret s(kLong);
    const char* buffer = s.c_str();  // kept: a shorter text fits in it
    const Secret copy_source("x");
    s = copy_source;
    EXPECT_EQ(s, "x");
    EXPECT_FALSE(holds(buffer, kLong.size(), std::string_view(kLong).substr(1)));

    Secret w(kLong);
    const char* heap = w.c_str();
    w.wipe();
    EXPECT_TRUE(w.empty());
    EXPECT_FALSE(holds(heap, kLong.size(), std::string_view(kLong).substr(1)));
}

}  // namespace
