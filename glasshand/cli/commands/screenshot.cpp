#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"
#include "glasshand_protocol/json.hpp"
#include "glasshand_util/base64.hpp"
#include "glasshand_util/text.hpp"
#include "output_file.hpp"

namespace glasshand::cli::commands::screenshot {

namespace gp = glasshand_protocol;

namespace {

// Writes the image of a screenshot answer to `path` and says where it went. An answer without the
// image writes and shows nothing.
CommandResult save_and_show(const std::string& path, const gp::Response& r, const Output& out) {
    if (!r.data) return 0;
    const auto* shot = std::get_if<gp::ResponseData::Screenshot>(&r.data->kind);
    if (!shot) return 0;
    std::string decode_error;
    const auto bytes = glasshand_util::base64_decode(shot->base64, &decode_error);
    if (!bytes) return gp::err(decode_error);
    auto written = write_output_file(path, *bytes);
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
        // A target that can never take the file (through its links a device, a pipe, a folder)
        // is refused before the screenshot is taken.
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
