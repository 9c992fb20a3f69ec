// Decoding a connect request leaves no copy of its password in memory that is given back: every
// block this test binary frees is looked at for the password while a decode runs.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "glasshand_protocol/request.hpp"

namespace {

std::atomic<const std::string*> g_needle{nullptr};
std::atomic<int> g_freed_with_needle{0};

[[maybe_unused]] void inspect(void* block, std::size_t size) noexcept {
    const std::string* needle = g_needle.load();
    if (needle == nullptr || block == nullptr || size < needle->size()) return;
    if (::memmem(block, size, needle->data(), needle->size()) != nullptr) ++g_freed_with_needle;
}

}  // namespace

// AddressSanitizer brings its own operator new, whose blocks must not go back with free: under it
// the check cannot run.
#if defined(__SANITIZE_ADDRESS__)
#define GLASSHAND_INSPECTS_FREED_BLOCKS 0
#else
#define GLASSHAND_INSPECTS_FREED_BLOCKS 1
#endif

#if GLASSHAND_INSPECTS_FREED_BLOCKS
// The default operator new allocates with malloc, so its blocks go back with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
    inspect(block, block != nullptr ? ::malloc_usable_size(block) : 0);
    std::free(block);
}

void operator delete(void* block, std::size_t size) noexcept {
    inspect(block, size);
    std::free(block);
}
#pragma GCC diagnostic pop
#endif

namespace {

// How many freed blocks held `needle` while `line` was decoded (and the result dropped).
int freed_copies_while_decoding(const std::string& line, const std::string& needle) {
    g_freed_with_needle = 0;
    g_needle = &needle;
    { auto decoded = glasshand_protocol::decode_request(line); }
    g_needle = nullptr;
    return g_freed_with_needle.load();
}

TEST(PasswordCopies, NoneIsFreedWhenAConnectRequestIsDecoded) {
    if (!GLASSHAND_INSPECTS_FREED_BLOCKS) GTEST_SKIP() << "freed blocks cannot be inspected under AddressSanitizer";
    struct Password {
        const char* name;
        std::string wire;    // as it stands in the JSON text
        std::string needle;  // what a copy of the decoded text holds (a prefix catches partial copies)
    };
    const Password passwords[] = {
        {"long", "Long-Plain-Password-0123456789-abcdef", "Long-Plain-Password-0123456789-abcdef"},
        {"short", "Sh0rt-Pw!", "Sh0rt-Pw!"},
        {"escaped", R"(Esc4pe-Test\"quote\\back\u00e9\u00fcnd-more-text-after-the-escapes)", "Esc4pe-Test"},
    };
    struct Shape {
        const char* name;
        std::string before, after;  // around the password
    };
    const Shape shapes[] = {
        {"decoded", R"({"type":"connect","host":"h","port":1,"username":"u","password":")",
         R"(","width":800,"height":600})"},
        {"a field missing", R"({"type":"connect","host":"h","port":1,"username":"u","password":")", R"("})"},
        {"malformed", R"({"type":"connect","host":"h","port":1,"username":"u","password":")", R"(",)"},
    };
    for (const Password& p : passwords) {
        for (const Shape& s : shapes) {
            SCOPED_TRACE(std::string(p.name) + ", " + s.name);
            const std::string line = s.before + p.wire + s.after;
            EXPECT_EQ(freed_copies_while_decoding(line, p.needle), 0);
        }
    }
    // The check itself sees a copy that is freed.
    const std::string needle = "Long-Plain-Password";
    g_freed_with_needle = 0;
    g_needle = &needle;
    { std::string copy = needle + " and more, enough to live on the heap"; }
    g_needle = nullptr;
    EXPECT_GT(g_freed_with_needle.load(), 0);
}

}  // namespace
