// The daemon's client of the automation channel: one automate operation becomes one request
// message, queued for the session's loop thread; the agent's answer (or its absence) becomes the
// result. Copies share the channel state and the count of consecutive lost or timed-out requests,
// which turns into a "channel appears to be dead" message from the third one on.
#pragma once

#include "glasshand_daemon/automation/dvc_state.hpp"

#include <glasshand_protocol/automation.hpp>
#include <glasshand_protocol/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glasshand_daemon::automation {

// Time limit of one request to the agent.
inline constexpr std::chrono::steady_clock::duration kDvcRequestTimeout = std::chrono::seconds(10);
// Added to the agent's own time-out for operations that wait on the remote side (wait_for, and run
// with wait, which may read the output for a few seconds after the exit), so a slow success still
// arrives in time.
inline constexpr std::chrono::steady_clock::duration kRemoteWaitMargin = std::chrono::seconds(10);
// The agent's own time-outs for a timeout_ms of 0: a run with wait's process time-out, and how long
// a wait_for watches the element.
inline constexpr std::uint64_t kAgentDefaultRunTimeoutMs = 10000;
inline constexpr std::uint64_t kAgentDefaultWaitForTimeoutMs = 30000;
// From this many consecutive lost or timed-out requests on, the channel is reported as dead.
inline constexpr std::uint32_t kDeadChannelFailures = 3;

// 8 lower-case hexadecimal digits (the first 8 characters of a random UUID).
std::string new_request_id();

class DvcIpc {
public:
    explicit DvcIpc(std::shared_ptr<DvcSharedState> state,
                    std::chrono::steady_clock::duration timeout = kDvcRequestTimeout);

    // A handshake has arrived on the open channel.
    bool is_ready() const;
    std::optional<std::uint32_t> agent_pid() const;
    std::optional<std::string> agent_version() const;
    std::vector<std::string> capabilities() const;

    // The command name ("op") and the parameters (the remaining entries, keys in ascending order).
    static glasshand_protocol::Result<std::pair<std::string, nlohmann::json>> serialize_request(
        const glasshand_protocol::AutomateRequest& request);

    // The time limit of one operation: the base limit, or for wait_for and run with wait the
    // operation's own time-out (the agent's default for 0) plus kRemoteWaitMargin when that is
    // longer.
    std::chrono::steady_clock::duration timeout_for(const glasshand_protocol::AutomateRequest& request) const;

    void reset_failures() const;
    std::uint32_t consecutive_failures() const;

    // Sends one request and returns the agent's data (null when it sent none), or the error text.
    boost::asio::awaitable<glasshand_protocol::Result<json::Value>> send_request(
        glasshand_protocol::AutomateRequest request) const;

    const std::shared_ptr<DvcSharedState>& state() const { return state_; }

private:
    // Counts one lost (or, with `timed_out`, timed-out) request and returns its error text.
    std::string lost_request(bool timed_out) const;

    std::shared_ptr<DvcSharedState> state_;
    std::shared_ptr<std::atomic<std::uint32_t>> failures_;
    std::chrono::steady_clock::duration timeout_;
};

}  // namespace glasshand_daemon::automation
