// The automation channel "Glasshand::Automation": its JSON messages, and the state that the channel
// processor (FreeRDP's dynamic-channel thread), the RDP session's loop thread and the request
// client (request tasks) share.
//
// Who calls what:
//   - the channel plug-in: start() when the agent opens the channel, process() for every complete
//     incoming message, close() when the channel is gone;
//   - the RDP session: set_wake() once (a function that wakes its loop), then drain_outgoing() on
//     its loop thread after every wake, and close_outgoing() when its loop has ended;
//   - the request client (DvcIpc): submit(), forget(), and the handshake readers.
//
// Every open channel gets a link number of its own, so a late close of an older channel never
// wipes the state of a newer one, even when the server reuses the channel id.
#pragma once

#include "glasshand_daemon/sync/oneshot.hpp"

#include <glasshand_protocol/json.hpp>
#include <glasshand_protocol/result.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace glasshand_daemon::automation {

namespace json = glasshand_protocol::json;

inline constexpr std::string_view kAutomationChannelName = "Glasshand::Automation";

// Largest incoming message taken (bigger ones are logged and dropped before parsing).
inline constexpr std::size_t kMaxDvcMessageSize = 16 * 1024 * 1024;
// Nesting allowed in an incoming message: a snapshot as deep as the client can decode fits.
inline constexpr int kMaxDvcMessageDepth = json::kMaxDepth;

// ---- messages ---------------------------------------------------------------------------------

struct DvcHandshake {
    std::string version;
    std::uint32_t agent_pid = 0;
    std::vector<std::string> capabilities;
    bool operator==(const DvcHandshake&) const = default;
};

struct DvcError {
    std::string code;
    std::string message;
    bool operator==(const DvcError&) const = default;
};

// The reply handed to a waiting request (its id is the key it waited under).
struct DvcResponse {
    bool success = false;
    std::optional<json::Value> data;  // a JSON null counts as absent
    std::optional<DvcError> error;
};

// The kinds of message on the channel, tagged by "type".
struct DvcRequestMessage {
    std::string id;
    std::string command;
    json::Value params;
};
struct DvcResponseMessage {
    std::string id;
    DvcResponse response;
};
struct DvcPollMessage {};
using DvcProtocolMessage = std::variant<DvcHandshake, DvcRequestMessage, DvcResponseMessage, DvcPollMessage>;

// Reads one message (an optional UTF-8 byte-order mark, then one JSON object and nothing else).
// Errors: "Empty payload", "Invalid UTF-8: ...", "Message too large: N bytes", "JSON parse error: ...".
glasshand_protocol::Result<DvcProtocolMessage> decode_message(std::span<const std::uint8_t> payload);

// The compact text of a request message: "type", "id", "command", then `params_json` (already
// compact JSON text) under "params".
std::string encode_request(std::string_view id, std::string_view command, std::string_view params_json);

// ---- shared state -----------------------------------------------------------------------------

// One encoded message on its way to the session's loop thread, for the request waiting under `id`.
struct DvcSendCommand {
    std::string id;
    std::string data;
};

struct DvcSharedState {
public:
    // Writes one whole message on the open channel (FreeRDP fragments it); 0 on success, otherwise
    // the channel's error code.
    using Writer = std::function<std::uint32_t(std::span<const std::uint8_t>)>;

    DvcSharedState() = default;
    DvcSharedState(const DvcSharedState&) = delete;
    DvcSharedState& operator=(const DvcSharedState&) = delete;

    // ---- channel side (any thread) ----

    // The agent opened the channel `channel_id`: it becomes the open channel (any earlier
    // handshake is forgotten). Returns the link number that process() and close() take.
    std::uint64_t start(std::uint32_t channel_id, Writer writer);
    // One complete incoming message on the channel of `link`.
    void process(std::uint64_t link, std::span<const std::uint8_t> payload);
    // The channel of `link` is gone: requests written on it fail with "channel_closed". When it is
    // the open channel, the channel id and the handshake are cleared and queued requests fail too.
    void close(std::uint64_t link);

    // ---- RDP session side ----

    // Installs the function that wakes the session's loop (called after a message is queued, without
    // the state's lock held; calls are serialised). Installing one also reopens the queue after
    // close_outgoing(). Once set_wake() or close_outgoing() has returned, the function it replaced
    // is neither running nor called again, so whatever it uses may be freed. A wake function may
    // drain, but never calls set_wake() or close_outgoing() itself.
    void set_wake(std::function<void()> wake);
    // On the session's loop thread: writes every queued message to the open channel. With no open
    // channel the waiting request fails with "channel_closed"; a failed write fails it as lost.
    void drain_outgoing();
    // The session's loop has ended: queued requests are failed as lost and later ones are refused
    // with "Failed to send DVC command". Waits for a wake function that is running (see set_wake).
    void close_outgoing();

    // ---- request client side ----

    // Queues `data` for the open channel and registers `reply` under `id`, under one hold of the
    // lock. Errors: "DVC channel not open", "DVC command sender not configured", "Failed to send
    // DVC command".
    glasshand_protocol::Result<void> submit(std::string id, std::string data, sync::OneShotSender<DvcResponse> reply);
    // Forgets the request `id` (its time limit passed): no reply will reach it and an unsent message
    // is not sent any more. True when it was still waiting.
    bool forget(const std::string& id);

    std::optional<DvcHandshake> handshake() const;
    std::optional<std::uint32_t> channel_id() const;
    // Both a handshake and an open channel.
    bool is_ready() const;
    // Requests waiting for a reply.
    std::size_t pending_count() const;

private:
    struct Pending {
        sync::OneShotSender<DvcResponse> reply;
        std::uint64_t link = 0;  // channel it was written on; 0 while still queued
    };
    struct Channel {
        std::uint64_t link = 0;
        std::uint32_t id = 0;
        Writer writer;
    };
    using Failures = std::vector<std::pair<std::string, sync::OneShotSender<DvcResponse>>>;

    void on_handshake(std::uint64_t link, DvcHandshake handshake);
    void on_response(DvcResponseMessage response);
    static void fail_closed(Failures failures);

    // Calls the wake function, if one is installed.
    void wake();

    // Held while the wake function runs and while it is replaced (taken before mutex_).
    std::mutex wake_mutex_;
    mutable std::mutex mutex_;
    std::optional<DvcHandshake> handshake_;
    std::map<std::string, Pending> pending_;
    std::optional<Channel> channel_;
    std::deque<DvcSendCommand> outgoing_;
    std::function<void()> wake_;  // changed only with both locks held, read under either
    bool outgoing_closed_ = false;
    std::uint64_t next_link_ = 1;
};

// A fresh shared state: no handshake, nothing pending, no channel, no wake function.
std::shared_ptr<DvcSharedState> new_shared_dvc_state();

}  // namespace glasshand_daemon::automation
