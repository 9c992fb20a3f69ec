// A connection record for the session's peer tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "glasshand_daemon/rdp_session.hpp"

namespace peer_support {

// A connection record for tests: no drives, no dynamic channel.
inline glasshand_daemon::rdp_session::ConnectConfig connect_config(
    std::string host, std::uint16_t port, std::string user, std::string password, std::uint16_t width,
    std::uint16_t height,
    std::optional<glasshand_daemon::sync::BoundedSender<glasshand_daemon::sync::Notice>> drop = std::nullopt) {
    glasshand_daemon::rdp_session::ConnectConfig c;
    c.host = std::move(host);
    c.port = port;
    c.username = std::move(user);
    c.password = std::move(password);
    c.width = width;
    c.height = height;
    c.drop_notifier = std::move(drop);
    return c;
}

}  // namespace peer_support
