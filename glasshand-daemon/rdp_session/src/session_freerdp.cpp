// RdpSession::connect and RdpSession::send_key_press on FreeRDP.
#include <spdlog/spdlog.h>

#include <chrono>

#include "engine.hpp"
#include "glasshand_daemon/rdp_session.hpp"
#include "key_combination.hpp"
#include "known_hosts.hpp"

namespace glasshand_daemon::rdp_session {

// Builds the engine configuration from one ConnectConfig, validates it, and starts the engine with
// the command receiver, drop notifier and connect-result sender. It then awaits the connect
// outcome, which becomes either an RdpError or a session handle over the shared state.
boost::asio::awaitable<RdpResult<RdpSession>> RdpSession::connect(ConnectConfig connect) {
    engine::Config config;
    // Assigns through the ConnectConfig base, so every connect field passes through unchanged;
    // only known_hosts and connect_limit are filled in on the next lines.
    static_cast<ConnectConfig&>(config) = std::move(connect);
    config.known_hosts = default_known_hosts_path();
    config.connect_limit = engine::default_connect_limit();
    if (auto refused = engine::validate(config)) {
        co_return glasshand_protocol::err(RdpError::invalid_input(*refused));
    }
    // Copied before config is moved into engine::start, because the shared state needs it
    // afterwards.
    const std::string host = config.host;

    auto shared = std::make_shared<sync::Locked<SharedState, std::shared_mutex>>();
    shared->value.host = host;
    shared->value.drives = config.drives;
    shared->value.clipboard = std::make_shared<sync::Locked<ClipboardState>>();
    shared->value.width = config.width;
    shared->value.height = config.height;

    auto [command_tx, command_rx] = sync::make_bounded_queue<SessionCommand>(kCommandQueueCapacity);
    auto [done_tx, done_rx] = sync::make_oneshot<engine::Outcome>();
    // The notifier travels in Channels, not in Config. reset empties config's moved-from optional,
    // so the moved config carries no notifier at all.
    auto drop_notifier = std::move(config.drop_notifier);
    config.drop_notifier.reset();
    engine::start(std::move(config),
                  engine::Channels{shared, std::move(command_rx), std::move(drop_notifier), std::move(done_tx)});

    std::optional<engine::Outcome> outcome = co_await done_rx.receive();
    // No outcome means the engine ended without sending one.
    if (!outcome) co_return glasshand_protocol::err(RdpError::connection_failed("the connection attempt ended"));
    if (!outcome->ok) {
        // Maps each engine failure kind to an RdpError; ConnectionFailed falls to the
        // connection_failed after the switch.
        switch (outcome->kind) {
            case engine::FailureKind::Io: co_return glasshand_protocol::err(RdpError::io(outcome->text));
            case engine::FailureKind::TlsError: co_return glasshand_protocol::err(RdpError::tls_error(outcome->text));
            case engine::FailureKind::InvalidInput:
                co_return glasshand_protocol::err(RdpError::invalid_input(outcome->text));
            case engine::FailureKind::ConnectionFailed: break;
        }
        co_return glasshand_protocol::err(RdpError::connection_failed(outcome->text));
    }
    {
        // unicode_input is known only from the connect outcome. Setting it under the exclusive
        // lock before the handle exists means every reader of the session sees the final value.
        std::unique_lock lk(shared->mutex);
        shared->value.unicode_input = outcome->unicode_input;
    }
    co_return RdpSession(shared, std::move(command_tx), nullptr);
}

// Sends the keys down in order with 10 ms between events, waits 50 ms, then sends them up in
// reverse order. For "super+r" that is super down, r down, r up, super up. Any failed send returns
// at once, and the events after it are not sent.
boost::asio::awaitable<RdpResult<void>> RdpSession::send_key_press(std::string keys) const {
    using namespace std::chrono_literals;
    auto parsed = parse_key_combination(keys);
    if (auto* failure = std::get_if<std::string>(&parsed)) {
        co_return glasshand_protocol::err(RdpError::invalid_input(*failure));
    }
    const auto& combo = std::get<std::vector<ComboKey>>(parsed);
    for (const ComboKey& k : combo) {
        const std::uint8_t flags = k.extended ? KBDFLAGS_EXTENDED : 0;
        std::vector<InputEvent> batch;
        batch.emplace_back(KeyboardEvent{flags, k.scancode});
        auto r = co_await send_input(std::move(batch));
        if (!r) co_return r;
        co_await sync::sleep_for(10ms);
    }
    co_await sync::sleep_for(50ms);
    for (auto it = combo.rbegin(); it != combo.rend(); ++it) {
        // A release keeps the extended bit, so the release matches its press.
        const std::uint8_t flags = static_cast<std::uint8_t>(KBDFLAGS_RELEASE | (it->extended ? KBDFLAGS_EXTENDED : 0));
        std::vector<InputEvent> batch;
        batch.emplace_back(KeyboardEvent{flags, it->scancode});
        auto r = co_await send_input(std::move(batch));
        if (!r) co_return r;
        co_await sync::sleep_for(10ms);
    }
    co_return glasshand_protocol::ok();
}

void abort_pending_connects() { engine::abort_connects(); }

bool wait_for_session_threads(std::chrono::milliseconds limit) { return engine::wait_for_threads(limit); }

}  // namespace glasshand_daemon::rdp_session
