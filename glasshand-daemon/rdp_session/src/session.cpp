// RdpSession::connect and RdpSession::send_key_press on FreeRDP.
#include <spdlog/spdlog.h>

#include <chrono>

#include "engine.hpp"
#include "glasshand_daemon/rdp_session.hpp"
#include "key_combination.hpp"
#include "known_hosts.hpp"

namespace glasshand_daemon::rdp_session {

// Validates the parameters, starts the engine with the command receiver and the connect-result
// sender, and awaits its outcome. The returned session keeps the command sender and the shared
// state. A non-null automation state only switches on dynamic channels here; the pointer itself is
// not stored.
boost::asio::awaitable<RdpResult<RdpSession>> RdpSession::connect(
    std::string host, std::uint16_t port, std::string username, std::string password,
    std::optional<std::string> domain, std::uint16_t width, std::uint16_t height,
    std::vector<DriveMapping> drives, std::shared_ptr<automation::DvcSharedState> automation,
    std::optional<sync::BoundedSender<sync::Notice>> drop_notifier) {
    engine::Config config;
    // Copied, not moved, because host is stored again in the shared state below.
    config.host = host;
    config.port = port;
    config.username = std::move(username);
    config.password = std::move(password);
    config.domain = std::move(domain);
    config.width = width;
    config.height = height;
    for (const DriveMapping& d : drives) config.drives.push_back({d.path, d.name});
    config.dynamic_channels = automation != nullptr;
    config.known_hosts = default_known_hosts_path();
    config.connect_limit = engine::default_connect_limit();
    // A validation refusal returns invalid_input before any engine is started.
    if (auto refused = engine::validate(config)) {
        co_return glasshand_protocol::err(RdpError::invalid_input(*refused));
    }

    // State that the engine writes and the handle reads under a shared mutex. The clipboard part
    // has its own lock inside.
    auto shared = std::make_shared<sync::Locked<SharedState, std::shared_mutex>>();
    shared->value.host = host;
    shared->value.drives = std::move(drives);
    shared->value.clipboard = std::make_shared<sync::Locked<ClipboardState>>();
    shared->value.width = width;
    shared->value.height = height;

    // The capacity bounds how many commands can wait for the engine loop at once.
    auto [command_tx, command_rx] = sync::make_bounded_queue<SessionCommand>(kCommandQueueCapacity);
    auto [done_tx, done_rx] = sync::make_oneshot<engine::Outcome>();
    engine::start(std::move(config),
                  engine::Channels{shared, std::move(command_rx), std::move(drop_notifier), std::move(done_tx)});

    std::optional<engine::Outcome> outcome = co_await done_rx.receive();
    // An empty result means the engine ended without sending an outcome.
    if (!outcome) co_return glasshand_protocol::err(RdpError::connection_failed("the connection attempt ended"));
    if (!outcome->ok) {
        // Maps each engine failure kind to the matching RdpError. ConnectionFailed, and any kind
        // not listed, reaches the connection_failed after the switch.
        switch (outcome->kind) {
        case engine::FailureKind::Io:
            co_return glasshand_protocol::err(RdpError::io(outcome->text));
        case engine::FailureKind::TlsError:
            co_return glasshand_protocol::err(RdpError::tls_error(outcome->text));
        case engine::FailureKind::InvalidInput:
            co_return glasshand_protocol::err(RdpError::invalid_input(outcome->text));
        case engine::FailureKind::ConnectionFailed:
            break;
        }
        co_return glasshand_protocol::err(RdpError::connection_failed(outcome->text));
    }
    // The handle is built with a null task pointer; the engine's own thread owns the connection.
    co_return RdpSession(shared, std::move(command_tx), nullptr);
}

// Presses the keys in order, holds the combination for 50 ms, then releases them in reverse order,
// pausing 10 ms after each event. "ctrl+shift+esc" sends ctrl, shift, esc down, then esc, shift,
// ctrl up. Each event is its own batch, and a failed send returns at once, leaving the remaining
// releases unsent.
boost::asio::awaitable<RdpResult<void>> RdpSession::send_key_press(std::string keys) const {
    using namespace std::chrono_literals;
    auto parsed = parse_key_combination(keys);
    if (auto* failure = std::get_if<std::string>(&parsed)) {
        co_return glasshand_protocol::err(RdpError::invalid_input(*failure));
    }
    const auto& combo = std::get<std::vector<ComboKey>>(parsed);
    for (const ComboKey& k : combo) {
        // Extended keys carry KBDFLAGS_EXTENDED on the press here and on the release below.
        const std::uint8_t flags = k.extended ? KBDFLAGS_EXTENDED : 0;
        std::vector<InputEvent> batch;
        batch.emplace_back(KeyboardEvent{flags, k.scancode});
        auto r = co_await send_input(std::move(batch));
        if (!r) co_return r;
        co_await sync::sleep_for(10ms);
    }
    co_await sync::sleep_for(50ms);
    for (auto it = combo.rbegin(); it != combo.rend(); ++it) {
        const std::uint8_t flags =
            static_cast<std::uint8_t>(KBDFLAGS_RELEASE | (it->extended ? KBDFLAGS_EXTENDED : 0));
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
