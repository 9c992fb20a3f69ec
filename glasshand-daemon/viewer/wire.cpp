// The viewer's wire texts and checks: the page and the two fixed HTTP replies, the upgrade and
// Origin checks, and the daemon-to-browser messages.
#include "ws_server_internal.hpp"

#include "glasshand_daemon/image_codec.hpp"
#include "glasshand_daemon/text.hpp"

#include <glasshand_protocol/json.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <string>

namespace glasshand_daemon {

namespace json = glasshand_protocol::json;
using glasshand_protocol::err;
using glasshand_protocol::Result;

namespace {

// The exact attribute text patched_viewer_page looks for; if the page holds it spelled any other
// way, nothing is replaced and the page keeps its own address.
const std::string kPagePortAttribute = R"(value="ws://localhost:9224")";

}  // namespace

// Key order is fixed by the writer calls and "streaming" is always true; client_session passes 0
// and 0 for the size when the session slot is empty.
std::string status_message(bool connected, std::uint16_t width, std::uint16_t height) {
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string("status");
    w.key("connected");
    w.boolean(connected);
    w.key("streaming");
    w.boolean(true);
    w.key("viewportWidth");
    w.unsigned_integer(width);
    w.key("viewportHeight");
    w.unsigned_integer(height);
    w.end_object();
    return w.take();
}

// The frame message, built by hand: the base64 text needs no escaping and is far the largest part.
std::string frame_message(std::span<const std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height) {
    static constexpr std::string_view head = R"({"type":"frame","data":")";
    const std::string tail = R"(","metadata":{"deviceWidth":)" + std::to_string(width) +
                             R"(,"deviceHeight":)" + std::to_string(height) + "}}";
    std::string out;
    // Reserves room for padded base64, 4 characters per started group of 3 bytes, so the string
    // grows once: 10 JPEG bytes give (12 / 3) * 4 = 16 characters.
    out.reserve(head.size() + (jpeg.size() + 2) / 3 * 4 + tail.size());
    out += head;
    out += base64_encode(jpeg);
    out += tail;
    return out;
}

std::string clipboard_data_message(const std::optional<std::string>& text) {
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string("clipboard_data");
    w.key("content");
    w.begin_object();
    w.key("contentType");
    w.string("text");
    w.key("text");
    // With no text the key is still written, as "text":null.
    if (text)
        w.string(*text);
    else
        w.null_value();
    w.end_object();
    w.end_object();
    return w.take();
}

std::string patched_viewer_page(std::uint16_t port) {
    std::string page(viewer_page());
    const std::string replacement = R"(value="ws://localhost:)" + std::to_string(port) + "\"";
    for (std::size_t pos = page.find(kPagePortAttribute); pos != std::string::npos;
         pos = page.find(kPagePortAttribute, pos + replacement.size()))
        page.replace(pos, kPagePortAttribute.size(), replacement);
    return page;
}

std::string viewer_page_reply(std::uint16_t port) {
    const std::string page = patched_viewer_page(port);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
    reply += page;
    return reply;
}

std::string_view not_found_reply() {
    // The 24 bytes are the 22 characters of the text plus its CR LF.
    return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
           "Viewer is not enabled.\r\n";
}

bool looks_like_websocket_upgrade(std::string_view first_bytes) {
    std::string valid;
    valid.reserve(first_bytes.size());
    for (char32_t cp : text::decode_utf8(first_bytes)) text::append_utf8(valid, cp);
    // The match is case-insensitive and may sit anywhere in the peeked bytes: "Upgrade: WebSocket"
    // matches, but a header with two spaces after the colon does not.
    return text::to_lower(valid).find("upgrade: websocket") != std::string::npos;
}

bool is_loopback_origin(std::string_view origin) {
    std::string o(origin);
    // Lowercases ASCII letters only, so the scheme and host comparisons below ignore case.
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view rest(o);
    // Only http and https origins can pass; any other scheme, or an opaque "null" origin, is
    // refused.
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        return false;

    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        port = rest.substr(close + 1);
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon);
    }
    if (!port.empty()) {
        // A port must be ':' and 1 to 5 digits: ":" alone is refused by length, and ":65536"
        // passes the length test but fails the range test.
        if (port.size() < 2 || port.size() > 6 || port[0] != ':') return false;
        unsigned value = 0;
        for (char c : port.substr(1)) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return false;
    }
    if (host == "localhost" || host == "[::1]") return true;
    boost::system::error_code ec;
    const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec && v4.is_loopback();
}

Result<std::vector<std::uint8_t>> encode_frame_jpeg(std::uint16_t width, std::uint16_t height,
                                                    std::span<const std::uint8_t> rgba, std::uint8_t quality) {
    // Multiplying in size_t keeps large sizes from overflowing int: 1920 x 1080 needs 8,294,400
    // bytes, and any bytes past that are dropped by first(needed).
    const std::size_t needed = std::size_t{width} * height * 4;
    if (rgba.size() < needed) return err(std::string("Failed to create image buffer"));
    return encode_jpeg(width, height, rgba.first(needed), quality);
}

}  // namespace glasshand_daemon
