#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"
#include "glasshand_protocol/json.hpp"
#include "glasshand_util/base64.hpp"
#include "glasshand_util/text.hpp"

namespace glasshand::cli::commands::screenshot {

namespace gp = glasshand_protocol;

namespace {

// The error text when `path` names something other than a regular file, a symbolic link (which the
// rename replaces, never follows) or nothing.
std::optional<std::string> check_output_target(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return "Cannot use " + path + " as the output file: " + std::strerror(errno);
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
    const char* kind = S_ISDIR(st.st_mode)                          ? "a directory"
                       : S_ISFIFO(st.st_mode)                       ? "a named pipe"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a regular file";
    return "Cannot use " + path + " as the output file: it is " + kind;
}

// Writes `bytes` to a new file beside `path` and renames it over `path`: the old file stays whole
// until the new one is complete, and a link at `path` is replaced, never written through.
gp::Result<void> write_file(const std::string& path, const std::string& bytes) {
    if (auto why = check_output_target(path)) return gp::err(*why);
    const std::filesystem::path target(path);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return gp::err(std::string(std::strerror(errno)));
    auto fail = [&](std::string why) -> gp::Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmpl.c_str());
        return gp::err(std::move(why));
    };
    // mkostemp makes the file 0600; a screenshot gets the usual mode of a new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return fail(std::strerror(errno));
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "failed to write whole buffer");
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(std::strerror(errno));
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(std::strerror(errno));
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
    return gp::ok();
}

// Writes the image of a screenshot answer to `path` and says where it went. An answer without the
// image writes and shows nothing.
CommandResult save_and_show(const std::string& path, const gp::Response& r, const Output& out) {
    if (!r.data) return 0;
    const auto* shot = std::get_if<gp::ResponseData::Screenshot>(&r.data->kind);
    if (!shot) return 0;
    std::string decode_error;
    const auto bytes = glasshand_util::base64_decode(shot->base64, &decode_error);
    if (!bytes) return gp::err(decode_error);
    auto written = write_file(path, *bytes);
    if (!written.ok()) return gp::err(written.error());

    if (out.json) {
        gp::json::Writer w;
        w.begin_object();
        w.key("success");
        w.boolean(true);
        w.key("data");
        w.begin_object();
        w.key("type");
        w.string("screenshot");
        w.key("path");
        w.string(path);
        w.key("width");
        w.unsigned_integer(shot->width);
        w.key("height");
        w.unsigned_integer(shot->height);
        w.end_object();
        w.end_object();
        out.out_line(w.take());
    } else {
        out.out_line("Screenshot saved to " + path + " (" + std::to_string(shot->width) + "x" +
                     std::to_string(shot->height) + ")");
    }
    return 0;
}

}  // namespace

}  // namespace glasshand::cli::commands::screenshot

namespace glasshand::cli {

using namespace syntax;

argparse::Command ScreenshotArgs::grammar() {
    return cmd(
        "screenshot", "Take a screenshot",
        {with_short(with_default(option("output", "OUTPUT", ValueType::Text, "Save to file path"), "./screenshot.png"),
                    'o'),
         with_default(option("format", "FORMAT", ValueType::Text, "Image format"), "png")});
}

ScreenshotArgs ScreenshotArgs::parse(const argparse::Matches& sub) {
    return ScreenshotArgs{need_text(sub, "output"), need_text(sub, "format")};
}

asio::awaitable<CommandResult> ScreenshotArgs::run(ScreenshotArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::screenshot;
    const Output& out = inv.out;
    // Checked once the daemon is reached: without one, "daemon_not_running" comes first.
    auto build = [&]() -> Built {
        const std::string format = glasshand_util::to_lower_ascii(args.format);
        gp::ImageFormat image_format;
        if (format == "png") {
            image_format = gp::ImageFormat::png;
        } else if (format == "jpeg") {
            image_format = gp::ImageFormat::jpeg;
        } else {
            out.print_error("invalid_format", "Format must be 'png' or 'jpeg'");
            return 1;
        }
        if (auto why = check_output_target(args.output)) {
            out.print_error("invalid_output", *why);
            return 1;
        }
        return gp::Request(gp::ScreenshotRequest{image_format});
    };
    auto render = [&](const gp::Response& r) -> CommandResult { return save_and_show(args.output, r, out); };
    co_return co_await request_road(inv, build, RoadOptions(), render);
}

}  // namespace glasshand::cli
