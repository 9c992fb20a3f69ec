// The viewer's wire texts and checks: the page and the fixed HTTP replies, the upgrade check, the
// access token, the host label and the page's proof, the Host and Origin checks, and the
// daemon-to-browser messages.
#include "glasshand_daemon/viewer/ws_server_internal.hpp"

#include "glasshand_daemon/image_codec.hpp"
#include "glasshand_daemon/text.hpp"

#include <glasshand_protocol/json.hpp>
#include <glasshand_util/viewer_access.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace glasshand_daemon {

namespace json = glasshand_protocol::json;
using glasshand_protocol::err;
using glasshand_protocol::Result;

namespace {

// Placeholder text in the page that patched_viewer_page replaces with this viewer's own WebSocket
// address.
const std::string kPagePortAttribute = R"(value="ws://localhost:9224")";
// The empty proof meta tag in the page, which is replaced by one that carries the proof.
const std::string kPageProof = R"(<meta name="glasshand-viewer-proof" content="">)";

// Replaces every `from` in `text` with `to`.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

}  // namespace

// The first message on every viewer connection: the proof that this is the server whose page the
// browser holds (the page draws nothing and sends nothing before it has arrived and matched).
//   {"type":"hello","proof":PROOF}
std::string hello_message(std::string_view proof) {
    // The proof goes through the JSON writer, which escapes it like any other string.
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string("hello");
    w.key("proof");
    w.string(proof);
    w.end_object();
    return w.take();
}

// streaming is always true. Without a session, connected is false and the size is 0×0.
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
    const std::string tail = R"(","metadata":{"deviceWidth":)" + std::to_string(width) + R"(,"deviceHeight":)" +
                             std::to_string(height) + "}}";
    std::string out;
    // This reserves exactly enough for padded Base64, which is 4 characters for every started
    // group of 3 bytes. For example, 10 JPEG bytes give 16 characters.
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
    // If there is no clipboard text, the content's text is JSON null.
    if (text)
        w.string(*text);
    else
        w.null_value();
    w.end_object();
    w.end_object();
    return w.take();
}

// If a placeholder is missing from the page, that part of the page is left as it is.
std::string patched_viewer_page(std::uint16_t port, std::string_view label, std::string_view proof) {
    std::string page(viewer_page());
    replace_all(page, kPagePortAttribute, R"(value="ws://)" + glasshand_util::viewer_host(label, port) + "\"");
    replace_all(page, kPageProof, R"(<meta name="glasshand-viewer-proof" content=")" + std::string(proof) + "\">");
    return page;
}

// Content-Length is counted from the patched page, because the proof and host change its size.
std::string viewer_page_reply(std::uint16_t port, std::string_view label, std::string_view proof) {
    const std::string page = patched_viewer_page(port, label, proof);
    // No page of another site may frame the viewer, and the page may open WebSockets to this
    // viewer only.
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
        "\r\nContent-Security-Policy: frame-ancestors 'none'; connect-src ws://" +
        glasshand_util::viewer_host(label, port) + "\r\nX-Frame-Options: DENY\r\nConnection: close\r\n\r\n";
    reply += page;
    return reply;
}

std::string refusal_reply(std::string_view status, std::string_view text) {
    // The body is the text plus CRLF, and Content-Length counts both.
    const std::string body = std::string(text) + "\r\n";
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string_view not_found_reply() {
    // The 24 in Content-Length is the byte length of the body below, including its CRLF; the two
    // must change together.
    return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
           "Viewer is not enabled.\r\n";
}

bool looks_like_websocket_upgrade(std::string_view first_bytes) {
    std::string valid;
    valid.reserve(first_bytes.size());
    // The text is rebuilt from the code points that decode_utf8 yields before it is lowercased.
    // The header name and value are then matched anywhere in the first bytes.
    for (char32_t cp : text::decode_utf8(first_bytes)) text::append_utf8(valid, cp);
    return text::to_lower(valid).find("upgrade: websocket") != std::string::npos;
}

namespace {

// Only A–Z are folded, so the result does not depend on locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "LABEL.localhost:PORT" behind `prefix`; port 80 also without ":80".
bool names_this_viewer(std::string_view text, std::string_view prefix, std::string_view label, std::uint16_t port) {
    // An empty label never matches.
    if (label.empty()) return false;
    const std::string lower = ascii_lower(text);
    const std::string host = std::string(prefix) + ascii_lower(label) + ".localhost";
    // For example, with label "abc" and port 9224, only "abc.localhost:9224" matches, in any
    // letter case. With port 80, "abc.localhost" matches as well.
    return lower == host + ":" + std::to_string(port) || (port == 80 && lower == host);
}

// `count` bytes from the system's random source.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count, std::string_view what) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may fill fewer bytes than asked or be interrupted by a signal. Short reads are
        // continued and EINTR is retried, while any other error fails the call.
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err("no random bytes for the viewer's " + std::string(what) + ": " + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

// 256 random bits, URL-safe Base64 without padding.
Result<std::string> random_url_safe(std::string_view what) {
    // 32 bytes give 44 Base64 characters, the last one '='. Dropping the padding leaves 43
    // characters.
    auto bytes = random_bytes(32, what);
    if (!bytes) return err(bytes.error());
    std::string text = base64_encode(bytes.value());
    while (!text.empty() && text.back() == '=') text.pop_back();
    // '+' and '/' are replaced so the text can sit in a URL query without escaping.
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

}  // namespace

bool is_own_host(std::string_view host, std::string_view label, std::uint16_t port) {
    return names_this_viewer(host, "", label, port);
}

bool is_own_origin(std::string_view origin, std::string_view label, std::uint16_t port) {
    return names_this_viewer(origin, "http://", label, port);
}

Result<std::string> make_viewer_token() { return random_url_safe("token"); }

Result<std::string> make_viewer_proof() { return random_url_safe("proof"); }

Result<std::string> make_viewer_label() {
    // 160 bits, five to a character of the lowercase base-32 alphabet: 32 characters.
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    auto bytes = random_bytes(20, "host name");
    if (!bytes) return err(bytes.error());
    std::string label;
    // Bits pass through acc from the top down, five at a time. For example, after the first byte,
    // bits is 8, so one character is taken from its top five bits and 3 bits are left. Since 160
    // is a multiple of 5, no bits remain at the end.
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes.value()) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            label += alphabet[(acc >> bits) & 31];
        }
    }
    return label;
}

// Returns the value of the first "token=" parameter, with no URL decoding. For example,
// "/?a=1&token=xyz" gives "xyz", and a target with no '?' gives nothing.
std::optional<std::string_view> query_token(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        if (param.starts_with("token=")) return param.substr(6);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// An empty token never matches. Every byte is compared and the differences are OR-ed together, so
// the time taken does not depend on where the first difference is.
bool token_matches(std::string_view given, std::string_view token) {
    if (token.empty() || given.size() != token.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

// The checks run in order: Host, then token, then Origin. Origin is checked only on upgrades that
// carry one, so a request without an Origin header passes that check.
std::optional<Refusal> check_request(std::string_view host, std::string_view target,
                                     std::optional<std::string_view> origin, bool upgrade, std::uint16_t port,
                                     std::string_view label, std::string_view token) {
    if (!is_own_host(host, label, port)) return Refusal::host;
    const auto given = query_token(target);
    if (!given || !token_matches(*given, token)) return Refusal::token;
    if (upgrade && origin && !is_own_origin(*origin, label, port)) return Refusal::origin;
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> encode_frame_jpeg(std::uint16_t width, std::uint16_t height,
                                                    std::span<const std::uint8_t> rgba, std::uint8_t quality) {
    // Four bytes per pixel. For example, 2×2 needs 16 bytes, and any bytes beyond that are not
    // passed to the encoder.
    const std::size_t needed = std::size_t{width} * height * 4;
    if (rgba.size() < needed) return err(std::string("Failed to create image buffer"));
    return encode_jpeg(width, height, rgba.first(needed), quality);
}

}  // namespace glasshand_daemon
