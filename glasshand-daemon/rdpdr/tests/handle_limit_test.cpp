// The cap on the handles the drives of one connection keep open together.
#include <sys/resource.h>

#include <limits>

#include "test_util.hpp"

namespace rdpdr_test {
namespace {

using HandleLimit = DriveTest;

// The table pins how a soft descriptor limit becomes the handle cap: a quarter of it, held between
// 16 and 4096. For example, 400 gives 100; 40 would give 10 and is raised to 16; 20000 would give
// 5000 and is cut to 4096. The uint64 maximum must also land on 4096.
TEST(HandleLimitFor, AQuarterOfTheDescriptorLimitWithinBounds) {
    struct Case {
        std::uint64_t soft_limit;
        std::size_t want;
    };
    const Case cases[] = {
        {0, 16},       {40, 16},      {400, 100},       {1024, 256},
        {16384, 4096}, {20000, 4096}, {1u << 20, 4096}, {std::numeric_limits<std::uint64_t>::max(), 4096},
    };
    for (const Case& c : cases) EXPECT_EQ(max_open_handles_for(c.soft_limit), c.want) << c.soft_limit;
    // default_max_open_handles must equal the same formula applied to this process's current
    // RLIMIT_NOFILE soft limit.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(default_max_open_handles(), max_open_handles_for(limit.rlim_cur));
}

TEST_F(HandleLimit, CreatesOverTheCapAnswerTooManyOpenedFiles) {
    // The three opens below fill a cap of 3. A directory counts the same as a file, and opening
    // the same path twice takes two handles.
    backend.set_max_open_handles(3);
    write_file(root / "f", "x");
    fs::create_directory(root / "d");
    const std::uint32_t a = open_ok("\\f");
    const std::uint32_t b = open_ok("\\d", disposition::kOpen, kFileDirectoryFile);
    const std::uint32_t c = open_ok("\\f");
    struct Case {
        const char* path;
        std::uint32_t disp;
        std::uint32_t options;
    };
    const Case over[] = {
        {"\\f", disposition::kOpen, 0},
        {"\\new", disposition::kOpenIf, 0},
        {"\\newdir", disposition::kCreate, kFileDirectoryFile},
        {"", disposition::kOpen, kFileDirectoryFile},
    };
    for (const Case& o : over) {
        SCOPED_TRACE(o.path);
        // Each refused create must report no information and leave nothing on disk. This covers a
        // plain open, open-if of a new file, creating a directory and opening the root.
        const Created refused = create(o.path, o.disp, o.options);
        EXPECT_EQ(refused.status, status::kTooManyOpenedFiles);
        EXPECT_EQ(refused.information, 0u);
    }
    EXPECT_FALSE(fs::exists(root / "new"));
    EXPECT_FALSE(fs::exists(root / "newdir"));
    EXPECT_EQ(backend.open_handle_count(), 3u);
    // A closed handle makes room again; refused creates used up their ids.
    close(b);
    const Created again = create("\\f", disposition::kOpen);
    EXPECT_EQ(again.status, status::kSuccess);
    EXPECT_EQ(again.file_id, c + 5);
    close(a);
    close(c);
    close(again.file_id);
}

TEST_F(HandleLimit, OpeningOneFileOverAndOverStopsAtTheDefaultCap) {
    write_file(root / "one", "x");
    const std::size_t cap = default_max_open_handles();
    std::size_t opened = 0;
    Created last{};
    // Running cap + 1 iterations makes exactly one attempt past the cap. Every earlier attempt
    // must succeed and that last one must be refused.
    for (std::size_t i = 0; i <= cap; ++i) {
        last = create("\\one", disposition::kOpen, 0, kReadOnlyAccess);
        if (last.status != status::kSuccess) break;
        ++opened;
    }
    EXPECT_EQ(opened, cap);
    EXPECT_EQ(last.status, status::kTooManyOpenedFiles);
}

}  // namespace
}  // namespace rdpdr_test
