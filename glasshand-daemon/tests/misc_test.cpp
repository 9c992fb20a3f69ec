// Session paths and names, the frame rate, Base64, the encoders' edge cases, text helpers and the
// daemon's process settings.
#include "glasshand_daemon/image_codec.hpp"
#include "glasshand_daemon/ipc_server.hpp"
#include "glasshand_daemon/paths.hpp"
#include "glasshand_daemon/process_setup.hpp"
#include "glasshand_daemon/text.hpp"
#include "glasshand_daemon/viewer/ws_server.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "test_util.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
namespace gd = glasshand_daemon;

// The expected values show each session path is a plain join under one fixed base directory. An
// empty name yields the base itself with a trailing slash, which is why names must pass
// check_session_name before they are joined.
TEST(SessionPaths, PlainJoins) {
    EXPECT_EQ(gd::get_base_dir(), fs::path("/tmp/glasshand"));
    EXPECT_EQ(gd::get_session_dir("work"), fs::path("/tmp/glasshand/work"));
    EXPECT_EQ(gd::get_pid_path("work"), fs::path("/tmp/glasshand/work/pid"));
    EXPECT_EQ(gd::get_socket_path("work"), fs::path("/tmp/glasshand/work/socket"));
    EXPECT_EQ(gd::get_session_dir("").string(), "/tmp/glasshand/");
}

TEST(SessionPaths, NameCheck) {
    const std::size_t max = gd::max_session_name_length();
    EXPECT_EQ(max, 85u);
    // The longest accepted name must still give a socket path shorter than sun_path, so the limit
    // of 85 is bounded by the Unix socket address size.
    EXPECT_LT(gd::get_socket_path(std::string(max, 'x')).string().size(), sizeof(sockaddr_un{}.sun_path));
    struct Case {
        std::string name;
        bool ok;
    };
    // Accepted names include dots only when there are three, surrounding spaces and non-ASCII
    // UTF-8. Refused are empty, "." and "..", any slash, an embedded NUL and one character over
    // the limit. The NUL case is built with an explicit length of 3 so the NUL survives.
    const Case cases[] = {
        // clang-format off
        {"default", true},          {"a.b-c_d", true},           {"...", true},
        {" spaced ", true},         {"\xC3\xA9t\xC3\xA9", true}, {std::string(max, 'x'), true},
        {"", false},                {".", false},                {"..", false},
        {"a/b", false},             {"/abs", false},             {std::string("a\0b", 3), false},
        {std::string(max + 1, 'x'), false},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto problem = gd::check_session_name(c.name);
        // No problem text means the name is valid. Every problem must begin with "Invalid session
        // name", and rfind at position 0 is the prefix test.
        EXPECT_EQ(!problem.has_value(), c.ok);
        if (problem) {
            EXPECT_EQ(problem->rfind("Invalid session name", 0), 0u) << *problem;
        }
    }
}

// Cleanup removes the session directory recursively, but a directory symlink inside it must be
// removed as a link only, leaving its target's files in place.
TEST(SessionPaths, CleanupRemovesTheDirectoryButNotWhatLinksPointTo) {
    const std::string name = "gh-misc-cleanup-" + std::to_string(::getpid());
    const fs::path outside = fs::temp_directory_path() / (name + "-outside");
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    // check_base_dir returns a problem text when the base directory cannot be used, and the test
    // is skipped in that case.
    if (gd::check_base_dir()) GTEST_SKIP() << *gd::check_base_dir();
    fs::create_directories(gd::get_session_dir(name) / "automation-12345678" / "scripts");
    std::ofstream(gd::get_pid_path(name)) << "1\n";
    fs::create_directory_symlink(outside, gd::get_session_dir(name) / "link");
    gd::cleanup_session(name);
    EXPECT_FALSE(fs::exists(gd::get_session_dir(name)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // A second cleanup of a missing directory and a cleanup of the refused name ".." must neither
    // fail nor delete anything. The next check confirms the base's parent still exists.
    gd::cleanup_session(name);  // missing: ignored
    gd::cleanup_session("..");  // refused: nothing happens
    EXPECT_TRUE(fs::exists(gd::get_base_dir().parent_path()));
    fs::remove_all(outside);
}

TEST(FrameRate, FromTheEnvironmentAndTheTickPeriod) {
    struct Case {
        const char* value;  // nullptr: unset
        std::uint32_t fps;
    };
    // Unset, empty, non-numeric, negative, space-padded and lone-"+" values fall back to 10. A
    // leading "+" is accepted, "0" is kept as 0, and the full uint32 range is accepted up to
    // 4294967295, while one more overflows and falls back.
    const Case cases[] = {
        // clang-format off
        {nullptr, 10}, {"", 10},          {"30", 30}, {"+5", 5},           {"0", 0},
        {"abc", 10},   {"-1", 10},        {" 5", 10}, {"5 ", 10},          {"4294967295", 4294967295u},
        {"4294967296", 10}, {"+", 10},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("GLASSHAND_STREAM_FPS", c.value, 1);
        else
            ::unsetenv("GLASSHAND_STREAM_FPS");
        EXPECT_EQ(gd::get_stream_fps(), c.fps);
    }
    ::unsetenv("GLASSHAND_STREAM_FPS");
    // The period is 1000 / fps truncated, with both ends clamped. For example, 7 fps gives 142 ms
    // because 142.8 is truncated. 0 fps gives 1000 ms like 1 fps, and 5000 fps gives 1 ms rather
    // than 0.
    const std::pair<std::uint32_t, std::uint32_t> periods[] = {{0, 1000}, {1, 1000}, {3, 333},  {7, 142},
                                                               {10, 100}, {30, 33},  {1000, 1}, {5000, 1}};
    for (auto [fps, ms] : periods) EXPECT_EQ(gd::frame_tick_period_ms(fps), ms) << fps;
}

TEST(Codecs, Base64Vectors) {
    // Inputs of every length modulo 3 show the padding of "==", "=" or none. The two high bytes
    // check that values above 0x7F encode correctly and that "/" appears in the output alphabet.
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         // clang-format off
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    // clang-format on
    for (const auto& [in, out] : cases) {
        // Each char is converted to uint8_t, so a byte such as 0xff becomes 255 even where char is
        // signed.
        std::vector<std::uint8_t> bytes(in.begin(), in.end());
        EXPECT_EQ(gd::base64_encode(bytes), out) << in;
    }
}

TEST(Codecs, EncoderEdgeCases) {
    // A 4x4 RGBA image needs 4 * 4 * 4 = 64 bytes. A 4x5 image would need 80, so the same buffer
    // is too short for it.
    std::vector<std::uint8_t> px(4 * 4 * 4, 200);
    for (int q : {-5, 0, 1, 75, 100, 1000}) EXPECT_TRUE(gd::encode_jpeg(4, 4, px, q)) << q;  // clamped
    EXPECT_FALSE(gd::encode_png(0, 0, {}));
    EXPECT_FALSE(gd::encode_jpeg(0, 5, px, 75));
    EXPECT_FALSE(gd::encode_png(4, 5, px));  // too few bytes for 4x5
}

// The PNG is RGB (alpha dropped, not blended) and decodes back to the exact colours (libpng checks
// every chunk's CRC and the zlib stream's Adler-32): an odd width, a height that is no multiple of
// the encoder's row batch, and images tall enough to be compressed in two and in four strips.
TEST(Codecs, PngDecodesBackToTheRgbOfTheImage) {
    struct Case {
        std::uint32_t width, height;
        bool noise;
    };
    // The cases are a 1x1 image, an odd width of 401 and tall images. The noise cases give data
    // that compresses poorly, unlike the regular ramp.
    for (const Case c :
         {Case{1, 1, false}, Case{401, 67, false}, Case{401, 203, true}, Case{33, 300, false}, Case{37, 601, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<std::uint8_t> rgba(std::size_t{c.width} * c.height * 4);
        // A fixed seed makes the noise identical on every run, so a failure reproduces. Without
        // noise, each byte is i * 7 / 5 truncated to 8 bits.
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            rgba[i] = c.noise ? static_cast<std::uint8_t>(seed >> 16) : static_cast<std::uint8_t>(i * 7 / 5);
        }
        auto png = gd::encode_png(c.width, c.height, rgba);
        ASSERT_TRUE(png) << png.error();
        const auto& bytes = png.value();
        // The 8-byte signature plus the whole IHDR chunk is 33 bytes: 4 for length, 4 for type, 13
        // for data and 4 for CRC. The IHDR data starts at 16 with width and height, so bit depth
        // is at 24 and colour type at 25.
        ASSERT_GT(bytes.size(), 33u);
        EXPECT_EQ(bytes[24], 8);  // bit depth
        EXPECT_EQ(bytes[25], 2);  // colour type RGB
        png_image image;
        // libpng's simplified API needs a zeroed png_image with version set before begin_read.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        // Asking libpng for RGB output lets the result be compared directly with the source pixels
        // minus alpha.
        image.format = PNG_FORMAT_RGB;
        std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) << image.message;
        std::vector<std::uint8_t> rgb;
        // Keeps the first three bytes of every four, which drops alpha without blending.
        for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
        EXPECT_EQ(decoded, rgb);

        // libpng stops reading once it has every row, so the chunk CRCs, the end of the file and
        // the zlib stream's own checksum are checked here.
        std::vector<std::uint8_t> zdata;
        std::vector<std::string> types;
        // Reads a big-endian 32-bit value, the byte order PNG uses for lengths and CRCs.
        const auto u32 = [&](std::size_t at) {
            return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
                   std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        };
        // Chunks start after the 8-byte signature. Each one takes 12 + length bytes: length, type,
        // data, then CRC.
        for (std::size_t at = 8; at < bytes.size();) {
            ASSERT_LE(at + 12, bytes.size());
            const std::uint32_t length = u32(at);
            ASSERT_LE(at + 12 + length, bytes.size());
            types.emplace_back(bytes.begin() + at + 4, bytes.begin() + at + 8);
            // The CRC covers the type and data (length + 4 bytes starting at the type) and is
            // stored right after the data.
            EXPECT_EQ(crc32_z(0, bytes.data() + at + 4, length + 4), u32(at + 8 + length)) << types.back();
            // The data of all IDAT chunks forms one zlib stream, however many chunks the encoder
            // split it into.
            if (types.back() == "IDAT")
                zdata.insert(zdata.end(), bytes.begin() + at + 8, bytes.begin() + at + 8 + length);
            at += 12 + length;
        }
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types.front(), "IHDR");
        EXPECT_EQ(types.back(), "IEND");
        std::vector<std::uint8_t> filtered;
        for (std::uint32_t y = 0; y < c.height; ++y) {
            // Each expected row is a zero filter byte followed by the row's RGB. For a width of
            // 401 that is 1 + 1203 bytes, so this also asserts that the encoder applies no filter
            // to any row.
            filtered.push_back(0);  // filter NONE
            filtered.insert(filtered.end(), rgb.begin() + std::size_t{y} * c.width * 3,
                            rgb.begin() + std::size_t{y + 1} * c.width * 3);
        }
        // The spare byte makes an over-long stream show up as a size mismatch after resizing.
        // uncompress also verifies the stream's Adler-32 and fails on a mismatch.
        std::vector<std::uint8_t> inflated(filtered.size() + 1);
        uLongf inflated_size = inflated.size();
        ASSERT_EQ(uncompress(inflated.data(), &inflated_size, zdata.data(), zdata.size()), Z_OK);
        inflated.resize(inflated_size);
        EXPECT_EQ(inflated, filtered);
    }
}

TEST(Text, TrimLowerAndUtf16) {
    // Multi-byte UTF-8 white space is trimmed at both ends along with ASCII white space, while the
    // inner space is kept.
    EXPECT_EQ(gd::text::trim_unicode(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
    EXPECT_EQ(gd::text::trim_unicode("\xE2\x80\x8B"
                                     "a"),
              "\xE2\x80\x8B"
              "a");  // zero-width space is not white space
    EXPECT_EQ(gd::text::to_lower("CTRL"), "ctrl");
    // Lowercasing covers non-ASCII letters in UTF-8 as well as ASCII.
    EXPECT_EQ(gd::text::to_lower("\xC3\x84"
                                 "B"),
              "\xC3\xA4"
              "b");
    // A code point above 0xFFFF is split into a high and low surrogate pair.
    EXPECT_EQ(gd::text::utf16_units(0x1F600), (std::vector<std::uint16_t>{0xD83D, 0xDE00}));
    // An invalid byte decodes to U+FFFD, and decoding continues with the next byte.
    EXPECT_EQ(gd::text::decode_utf8("a\xff"
                                    "b"),
              (std::vector<char32_t>{'a', 0xFFFD, 'b'}));
    EXPECT_FALSE(gd::text::is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
}

// The listening socket: what is left at its path is replaced, failures carry "IO error: ".
TEST(IpcServer, BindReplacesLeftoversAndReportsSystemErrors) {
    // mkdtemp replaces the X's in place and creates a fresh directory, so these cases cannot
    // collide with other runs.
    char tmpl[] = "/tmp/gh-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir(tmpl);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        fs::path path;
        std::optional<std::string> error;  // expected error text, nullopt: binds
    };
    // A regular file left at the path is replaced and bind succeeds. A missing parent and a
    // directory in the way fail with strerror's text behind "IO error: ", which keeps the
    // expectation independent of platform wording.
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}, dir / "a", std::nullopt},
        {"regular file left behind", [](const fs::path& p) { std::ofstream(p) << "x"; }, dir / "b", std::nullopt},
        {"missing directory", [](const fs::path&) {}, dir / "missing" / "socket",
         std::string("IO error: ") + std::strerror(ENOENT)},
        {"directory in the way", [](const fs::path& p) { fs::create_directory(p); }, dir / "c",
         std::string("IO error: ") + std::strerror(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(c.path);
        // run_async drives the coroutine to completion and returns its value: the error message,
        // or nullopt when bind and accept worked.
        auto outcome = gd::testing::run_async([&]() -> boost::asio::awaitable<std::optional<std::string>> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto server = gd::IpcServer::bind(c.path.string(), ex);
            if (!server) co_return server.error().message();
            EXPECT_EQ(server.value().path(), c.path.string());
            // A client connects and is accepted.
            boost::asio::local::stream_protocol::socket client(ex);
            // A synchronous connect succeeds before accept runs because the listening socket
            // queues the connection.
            client.connect(boost::asio::local::stream_protocol::endpoint(c.path.string()));
            auto accepted = co_await server.value().accept(ex);
            EXPECT_TRUE(accepted.ok());
            server.value().close();
            EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));  // closing leaves the socket file
            co_return std::nullopt;
        });
        EXPECT_EQ(outcome, c.error);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(DaemonProcess, NotDumpableNoCoreFilesAndTheHardDescriptorLimit) {
    // The settings are process-wide, so they are changed in a forked child to leave the test
    // runner untouched.
    const pid_t child = ::fork();
    if (child == 0) {
        // Start from the opposite of every setting: dumpable, core files on, a low soft limit.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        // Lowering the soft limit to at most 64 makes the daemon's raise to the hard limit
        // observable.
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 64);
        ::setrlimit(RLIMIT_NOFILE, &files);
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        ::setrlimit(RLIMIT_CORE, &core);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        // prepare_daemon_process reports failure by returning a non-empty result, and the child
        // exits with 1 in that case.
        if (!gd::prepare_daemon_process().empty()) _exit(1);
        int failed = 0;
        // Each failed check sets its own bit, so one exit status can report several failures,
        // decoded by the message below.
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= 2;
        if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) failed |= 4;
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0) failed |= 8;
        // With an unlimited hard limit, the soft limit only has to rise above 64. Otherwise it
        // must equal the hard limit exactly.
        if (files.rlim_max == RLIM_INFINITY ? files.rlim_cur <= 64 : files.rlim_cur != files.rlim_max) failed |= 8;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a step failed, 2: dumpable, 4: core limit, 8: descriptor limit";
}
