// The viewer server's pieces that tests reach beyond the daemon's seam (ws_server.hpp).
#pragma once

#include "glasshand_daemon/session_slot.hpp"
#include "glasshand_daemon/viewer/ws_server.hpp"

#include <glasshand_protocol/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glasshand_daemon {

// Limits of the viewer server (defaults for the daemon; tests shorten them).
struct ViewerLimits {
    // From accept until the request's head has arrived.
    std::chrono::milliseconds request_timeout{3'000};
    // From the request's head until the WebSocket is open or the HTTP reply is written; also bounds
    // the WebSocket closing handshake.
    std::chrono::milliseconds handshake_timeout{10'000};
    // A viewer that sends nothing (not even a pong to our pings) for this long is dropped.
    std::chrono::milliseconds idle_timeout{60'000};
    // Connections still before their WebSocket handshake or the end of their HTTP reply; when all
    // are taken, the oldest of them is dropped for a new one.
    std::size_t max_pending = 32;
    // Viewer clients at once (open WebSockets and those in their handshake); more are refused.
    std::size_t max_viewers = 16;
    // Answers to one viewer's own requests (its clipboard) that may wait to be sent; while they are
    // all taken, that viewer's further messages wait unread.
    std::size_t reply_slots = 2;
    // Largest message a browser may send.
    std::size_t max_message = 1024 * 1024;
    // Most characters one typed text ("char") may hold; a longer one is dropped whole. Far above
    // what a person types or pastes at once.
    std::size_t max_typed_text = 4096;
    // Input events of one viewer that may wait to be sent to the server: a message that would go
    // beyond is dropped, and a larger one goes in parts of this size, each once the one before it
    // has been sent. A flood then costs little memory and holds other input back only briefly.
    std::size_t max_waiting_input = 2048;
    // Longest wait for the remote clipboard's answer.
    std::chrono::milliseconds clipboard_timeout{10'000};
    // After an HTTP reply: how long to read what the client still sends before closing.
    std::chrono::milliseconds linger{2'000};
    // Run the server's own frame tick (tests that push frames by hand turn it off).
    bool frame_tick = true;
};

// Binds config.port on 127.0.0.1 and [::1] (127.0.0.1 alone where there is no IPv6 loopback), makes
// the viewer's token, host label and page proof (and writes config.access_file when one is named)
// and starts serving on config.executor.
glasshand_protocol::Result<std::shared_ptr<WsServerHandle>> start_ws_server(const ViewerConfig& config,
                                                                            std::shared_ptr<SessionSlot> session,
                                                                            const ViewerLimits& limits);

// The token and the host label of a server from start_ws_server (empty for any other handle).
std::string viewer_token(const WsServerHandle& handle);
std::string viewer_label(const WsServerHandle& handle);

// When the frame tick after one taken at `now` is due: the next multiple of `period` counted from
// the first tick that lies after `now` (ticks missed meanwhile are skipped, never bunched).
std::chrono::steady_clock::time_point next_frame_tick(std::chrono::steady_clock::time_point first,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::milliseconds period);

// How many rounds the frame tick of a server from start_ws_server has gone through (each wake-up,
// whether it sent a frame or not); 0 for any other handle.
std::uint64_t frame_tick_rounds(const WsServerHandle& handle);

// The embedded viewer page as built, and with its URL field naming the viewer's own host name and
// port and its proof filled in.
std::string_view viewer_page();
std::string patched_viewer_page(std::uint16_t port, std::string_view label, std::string_view proof);

// The HTTP replies: the page (which no other site may frame, and which may open WebSockets to this
// viewer only), the fixed 404, and a refusal with its status line and short text.
std::string viewer_page_reply(std::uint16_t port, std::string_view label, std::string_view proof);
std::string_view not_found_reply();
std::string refusal_reply(std::string_view status, std::string_view text);

// A fresh access token: 256 bits from the system's random source, URL-safe Base64 without padding.
glasshand_protocol::Result<std::string> make_viewer_token();
// A fresh proof for the page, made like the token (and as secret: it is in the page text only).
glasshand_protocol::Result<std::string> make_viewer_proof();
// A fresh host label: 160 random bits in 32 lowercase letters and digits, a valid DNS label.
glasshand_protocol::Result<std::string> make_viewer_label();
// The value of the first "token" parameter in the query of a request target.
std::optional<std::string_view> query_token(std::string_view target);
// Compares in time that depends on the lengths only.
bool token_matches(std::string_view given, std::string_view token);

// The viewer's own name, and no other: Host "LABEL.localhost:PORT", and Origin the same behind
// "http://" (any letter case; without ":80" for port 80, as browsers write it). Plain localhost and
// the loopback addresses are not its name: what was planted on them earlier must not reach it.
bool is_own_host(std::string_view host, std::string_view label, std::uint16_t port);
bool is_own_origin(std::string_view origin, std::string_view label, std::uint16_t port);

// Why a request is refused before it is served, or nullopt when it may go on. Every request needs
// the viewer's Host and token; a WebSocket upgrade with an Origin also needs one of the viewer's own.
enum class Refusal { host, token, origin };
std::optional<Refusal> check_request(std::string_view host, std::string_view target,
                                     std::optional<std::string_view> origin, bool upgrade, std::uint16_t port,
                                     std::string_view label, std::string_view token);

// True when the first bytes of a request hold "upgrade: websocket" (any letter case).
bool looks_like_websocket_upgrade(std::string_view first_bytes);

// The daemon-to-browser messages (complete JSON texts).
std::string hello_message(std::string_view proof);
std::string status_message(bool connected, std::uint16_t width, std::uint16_t height);
std::string frame_message(std::span<const std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height);
std::string clipboard_data_message(const std::optional<std::string>& text);

// JPEG bytes of an RGBA image, alpha ignored; quality clamped to 1..100. "Failed to create image
// buffer" when there are fewer than width x height x 4 bytes.
glasshand_protocol::Result<std::vector<std::uint8_t>> encode_frame_jpeg(std::uint16_t width, std::uint16_t height,
                                                                        std::span<const std::uint8_t> rgba,
                                                                        std::uint8_t quality);

}  // namespace glasshand_daemon
