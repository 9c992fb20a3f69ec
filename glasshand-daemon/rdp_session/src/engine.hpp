#pragma once
// The FreeRDP side of one session: connection set-up and the loop thread that
// alone drives libfreerdp once connected.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "glasshand_daemon/rdp_session.hpp"

namespace glasshand_daemon::rdp_session::engine {

// A connection's configuration: the connect request's record plus what the
// engine adds.
struct Config : ConnectConfig {
    std::filesystem::path known_hosts;
    // A clipboard get that the server leaves unanswered fails after this long.
    std::chrono::milliseconds clipboard_get_limit{10000};
    // The whole connect (TCP, TLS, CredSSP, activation) fails as timed out after this long.
    std::chrono::milliseconds connect_limit{25000};
};

// Checks the connect parameters before anything touches the network: the text
// of the refusal, or nullopt.
std::optional<std::string> validate(const Config& config);

enum class FailureKind { Io, ConnectionFailed, TlsError, InvalidInput };

struct Outcome {
    bool ok = false;
    FailureKind kind = FailureKind::ConnectionFailed;
    std::string text;                     // failure text
    std::uint32_t width = 0, height = 0;  // desktop size the server accepted
    bool unicode_input = false;           // the server takes Unicode key events
};

struct Channels {
    SharedStateHandle shared;
    sync::Receiver<SessionCommand> commands;
    std::optional<sync::BoundedSender<sync::Notice>> drop_notifier;
    sync::OneShotSender<Outcome> connected;  // answered once the connect attempt has ended
};

// Starts the session's own thread: it connects and, on success, runs the loop
// until a shutdown command or a lost connection. The thread is detached.
void start(Config config, Channels channels);

// The connect limit new sessions get (tests shorten it).
std::chrono::milliseconds default_connect_limit();
void set_default_connect_limit(std::chrono::milliseconds limit);

// Makes every connect still in progress fail at once (the process is ending).
void abort_connects();

// Waits until every session thread has ended, at most `limit`; true when none
// is left. The threads log and use FreeRDP until they end, so the process
// tears down its logging and libraries only after this.
bool wait_for_threads(std::chrono::milliseconds limit);

}  // namespace glasshand_daemon::rdp_session::engine
