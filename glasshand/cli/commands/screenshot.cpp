#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands/commands.hpp"
#include "glasshand_protocol/json.hpp"

namespace glasshand::cli::commands::screenshot {

namespace gp = glasshand_protocol;

gp::Result<std::string> decode_base64(std::string_view text) {
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return gp::err(std::string("Invalid input length"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || (v[k] = value(c)) < 0)
                return gp::err("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i + k) + ".");
        }
        std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                          (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        // Bits below the last full byte must be zero (canonical encoding).
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
            return gp::err("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) +
                           ", offset " + std::to_string(i + 3 - pad) + ".");
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

namespace {

gp::Result<void> write_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return gp::err(std::string(std::strerror(errno)));
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = n < 0 ? std::strerror(errno) : "failed to write whole buffer";
            ::close(fd);
            return gp::err(why);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return gp::err(std::string(std::strerror(errno)));
    return gp::ok();
}

}  // namespace

asio::awaitable<CommandResult> run(const ScreenshotArgs& args, const std::string& session, const Output& out,
                                   std::uint64_t timeout) {
    auto reached = co_await reach_daemon(session, out, true);
    if (!reached.ok()) co_return gp::err(reached.error());
    if (auto* status = std::get_if<int>(&reached.value())) co_return *status;
    IpcClient client = std::get<IpcClient>(std::move(reached).value());

    std::string format = args.format;
    for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    gp::ImageFormat image_format;
    if (format == "png") {
        image_format = gp::ImageFormat::png;
    } else if (format == "jpeg") {
        image_format = gp::ImageFormat::jpeg;
    } else {
        out.print_error("invalid_format", "Format must be 'png' or 'jpeg'");
        co_return 1;
    }

    auto response = co_await client.send(gp::Request(gp::ScreenshotRequest{image_format}), timeout);
    if (!response.ok()) co_return gp::err(response.error());
    const gp::Response& r = response.value();
    if (!r.success) {
        out.print_response(r);
        co_return 1;
    }
    if (!r.data) co_return 0;
    const auto* shot = std::get_if<gp::ResponseData::Screenshot>(&r.data->kind);
    if (!shot) co_return 0;
    auto bytes = decode_base64(shot->base64);
    if (!bytes.ok()) co_return gp::err(bytes.error());
    auto written = write_file(args.output, bytes.value());
    if (!written.ok()) co_return gp::err(written.error());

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
        w.string(args.output);
        w.key("width");
        w.unsigned_integer(shot->width);
        w.key("height");
        w.unsigned_integer(shot->height);
        w.end_object();
        w.end_object();
        out.out_line(w.take());
    } else {
        out.out_line("Screenshot saved to " + args.output + " (" + std::to_string(shot->width) + "x" +
                     std::to_string(shot->height) + ")");
    }
    co_return 0;
}

}  // namespace glasshand::cli::commands::screenshot
