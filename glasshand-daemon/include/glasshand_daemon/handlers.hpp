// The request handlers. Each takes the session from the session slot itself when it needs it (input
// in its input turn) and answers exactly one Response; nothing here throws on a failed operation.
#pragma once

#include "glasshand_daemon/daemon.hpp"

#include <glasshand_protocol/request.hpp>
#include <glasshand_protocol/response.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glasshand_daemon::handlers {

using glasshand_protocol::Response;

// "not_connected" / "Not connected to an RDP server".
Response not_connected();

// The request table: one handler per request kind, picked by overload on the kind's record. Each is
// defined in handlers/<kind>.cpp; process_request visits every kind with these.
boost::asio::awaitable<Response> handle(glasshand_protocol::ConnectRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::Request::Disconnect request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::ScreenshotRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::MouseRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::KeyboardRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::ScrollRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::ClipboardRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::DriveRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::AutomateRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::LocateRequest request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::Request::SessionInfo request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::Request::Ping request, DaemonContext ctx);
boost::asio::awaitable<Response> handle(glasshand_protocol::Request::Shutdown request, DaemonContext ctx);

// Helpers of single handlers that tests reach.
namespace connect {
// The one way a session ends (disconnect request, shutdown, signal, dropped server): stops the
// viewer, cleans automation up, then disconnects the session. False when there was no session.
boost::asio::awaitable<bool> end_session(DaemonContext& ctx);
// The refusal text when the request asks for something this build does not provide.
std::optional<std::string> missing_feature(const glasshand_protocol::ConnectRequest& request,
                                           const BuildFeatures& features);
}  // namespace connect

namespace scroll {
// Scroll amounts above this are capped (all events of one request are built in memory).
inline constexpr std::uint32_t kMaxScrollAmount = 1000;
std::vector<rdp_session::InputEvent> create_vertical_scroll_events(std::uint16_t x, std::uint16_t y,
                                                                   glasshand_protocol::ScrollDirection direction,
                                                                   std::uint32_t amount);
std::vector<rdp_session::InputEvent> create_horizontal_scroll_events(std::uint16_t x, std::uint16_t y,
                                                                     glasshand_protocol::ScrollDirection direction,
                                                                     std::uint32_t amount);
}  // namespace scroll

namespace keyboard {
struct Key {
    std::uint8_t scancode = 0;
    bool extended = false;
    bool operator==(const Key&) const = default;
};
// Number of names in the key table.
std::size_t key_table_size();
// Looks a key name up after full Unicode lower-casing (no trimming).
std::optional<Key> key_to_scancode(std::string_view name);
// The keys of a combination (names split by glasshand_util::split_key_combination), or the message
// "Unknown key: {}" with the first unknown name lower-cased.
glasshand_protocol::Result<std::vector<Key>> parse_key_combination(std::string_view keys);
}  // namespace keyboard

}  // namespace glasshand_daemon::handlers
