/*
 * Sends automation requests to the remote agent and waits for the matching reply. send_request
 * serializes the request, registers it with DvcSharedState::submit under a fresh random id, then
 * races the one-shot reply against a timer whose length comes from timeout_for. Timeouts and
 * replies lost to a closed or failed channel increase a consecutive-failure counter, and any
 * delivered reply resets it. From kDeadChannelFailures on, the error text tells the user to
 * reconnect. The handshake accessors read whatever the agent reported on the current channel.
 */
#include "glasshand_daemon/automation/dvc_ipc.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <random>

namespace glasshand_daemon::automation {

using glasshand_protocol::AutomateRequest;
using glasshand_protocol::err;
using glasshand_protocol::Result;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Remote time-outs beyond this are treated as this (keeps the arithmetic far from overflow).
constexpr std::uint64_t kLongestRemoteWaitMs = std::uint64_t{1} << 40;

std::string dead_channel_text(std::uint32_t n) {
    return "DVC channel appears to be dead (" + std::to_string(n) +
           " consecutive failures). Please reconnect with --enable-win-automation.";
}

}  // namespace

std::string new_request_id() {
    // Each thread has its own generator, seeded once, so concurrent callers never share generator
    // state.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::uint64_t bits = rng();
    std::string id(8, '0');
    // Uses the low 32 bits, least significant nibble first: bits ending in 0x1F give an id
    // starting with "f1".
    for (int i = 0; i < 8; ++i) id[i] = "0123456789abcdef"[(bits >> (4 * i)) & 0xF];
    return id;
}

DvcIpc::DvcIpc(std::shared_ptr<DvcSharedState> state, std::chrono::steady_clock::duration timeout)
    : state_(std::move(state)), failures_(std::make_shared<std::atomic<std::uint32_t>>(0)), timeout_(timeout) {}

bool DvcIpc::is_ready() const { return state_->is_ready(); }

std::optional<std::uint32_t> DvcIpc::agent_pid() const {
    // Returns a copy taken under the state's lock. It is empty before the agent's handshake and
    // after the channel closes.
    auto h = state_->handshake();
    if (!h) return std::nullopt;
    return h->agent_pid;
}

std::optional<std::string> DvcIpc::agent_version() const {
    auto h = state_->handshake();
    if (!h) return std::nullopt;
    return std::move(h->version);
}

std::vector<std::string> DvcIpc::capabilities() const {
    auto h = state_->handshake();
    if (!h) return {};
    return std::move(h->capabilities);
}

Result<std::pair<std::string, nlohmann::json>> DvcIpc::serialize_request(const AutomateRequest& request) {
    nlohmann::json value = request.serialize();
    if (!value.is_object()) return err("Failed to serialize request");
    auto op = value.find("op");
    if (op == value.end() || !op->is_string()) return err("Request missing op field");
    std::string command = op->get<std::string>();
    // The op value becomes the command and is not repeated in params: {"op":"x","a":1} gives ("x",
    // {"a":1}).
    value.erase(op);
    return std::make_pair(std::move(command), std::move(value));
}

std::chrono::steady_clock::duration DvcIpc::timeout_for(const AutomateRequest& request) const {
    std::optional<std::uint64_t> remote_ms;
    // Only WaitFor and a waiting Run get a remote wait. A timeout_ms of 0 stands for the agent's
    // default, so the local wait has to cover that default too.
    if (const auto* w = std::get_if<AutomateRequest::WaitFor>(&request.kind))
        remote_ms = w->timeout_ms == 0 ? kAgentDefaultWaitForTimeoutMs : w->timeout_ms;
    // A Run without wait keeps the plain timeout.
    if (const auto* r = std::get_if<AutomateRequest::Run>(&request.kind); r && r->wait)
        remote_ms = r->timeout_ms == 0 ? kAgentDefaultRunTimeoutMs : r->timeout_ms;
    if (!remote_ms) return timeout_;
    const auto remote = std::chrono::milliseconds(std::min(*remote_ms, kLongestRemoteWaitMs)) + kRemoteWaitMargin;
    // The remote wait plus kRemoteWaitMargin is used only when it is longer than the configured
    // timeout. For example, a 60000 ms wait gives 60 s plus the margin, unless timeout_ is already
    // larger.
    return std::max<std::chrono::steady_clock::duration>(timeout_, remote);
}

void DvcIpc::reset_failures() const { failures_->store(0, std::memory_order_relaxed); }

std::uint32_t DvcIpc::consecutive_failures() const { return failures_->load(std::memory_order_relaxed); }

std::string DvcIpc::lost_request(bool timed_out) const {
    // n is the count including this loss. Below kDeadChannelFailures the short text is returned;
    // from there on, every further loss logs an error and returns the reconnect text.
    const std::uint32_t n = failures_->fetch_add(1, std::memory_order_relaxed) + 1;
    if (n < kDeadChannelFailures)
        return timed_out ? "Timeout waiting for DVC response" : "Response channel closed unexpectedly";
    if (timed_out)
        spdlog::error("DVC request timed out {} consecutive times. Channel may be dead.", n);
    else
        spdlog::error("DVC request failed {} consecutive times. Channel may be dead.", n);
    return dead_channel_text(n);
}

boost::asio::awaitable<Result<json::Value>> DvcIpc::send_request(AutomateRequest request) const {
    const std::string id = new_request_id();
    auto serialized = serialize_request(request);
    if (!serialized) co_return err(serialized.error());
    auto& [command, params] = serialized.value();
    spdlog::debug("Sending DVC request {}: command={}", id, command);
    std::string bytes =
        encode_request(id, command, params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    auto [reply_tx, reply_rx] = sync::make_oneshot<DvcResponse>();
    // The request is queued before the timer exists, so the wait only covers time after
    // submission. A refusal (no channel, a closed sender or no wake function) returns straight
    // away and does not count as a failure.
    if (auto queued = state_->submit(id, std::move(bytes), std::move(reply_tx)); !queued) co_return err(queued.error());
    if (auto channel = state_->channel_id()) spdlog::debug("Sent DVC request on channel {}", *channel);

    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout_for(request));
    // Whichever operation finishes first cancels the other; index 1 means the timer won.
    auto outcome = co_await (reply_rx.receive() || timer.async_wait(boost::asio::use_awaitable));

    if (outcome.index() == 1) {
        // Removes both the queued command and the pending entry, so a late reply is logged as
        // unknown and dropped.
        state_->forget(id);
        co_return err(lost_request(true));
    }
    auto& reply = std::get<0>(outcome);
    // An empty reply means the sender was dropped without sending, as drain_outgoing and
    // close_outgoing do. A channel_closed error instead arrives as a normal failed reply.
    if (!reply) co_return err(lost_request(false));
    // Any reply that arrived, even an error, shows the channel works and resets the count.
    reset_failures();
    spdlog::trace("Received DVC response: success={}", reply->success);
    // A success with no data yields a default json::Value.
    if (reply->success) co_return reply->data ? std::move(*reply->data) : json::Value{};
    const DvcError e = reply->error.value_or(DvcError{"unknown", "Unknown error"});
    co_return err(e.code + ": " + e.message);
}

}  // namespace glasshand_daemon::automation
