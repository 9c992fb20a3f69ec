// The daemon's Windows UI automation state and the four start-up steps the connect and disconnect
// handlers call. This build has no automation channel: `initialize` always fails (so automation is
// never enabled and automate requests answer "automation_not_enabled"), `launch_agent` sends
// nothing, `wait_for_agent` fails with "DVC IPC not initialized".
#pragma once

#include "glasshand_daemon/rdp_session.hpp"

#include <glasshand_protocol/request.hpp>
#include <glasshand_protocol/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace glasshand_daemon::automation {

struct AutomationState {
    std::string id;                 // 8 lower-case hexadecimal digits, fixed for the daemon's life
    std::filesystem::path dir;      // session directory / "automation-" + id
    std::string drive_name = "agent-automation";
    std::shared_ptr<DvcSharedState> dvc_state;  // absent without a working automation channel
    bool enabled = false;
    bool agent_ready = false;
    std::optional<std::uint32_t> agent_pid;

    // Fresh state for a session directory (nothing is created on disk).
    static AutomationState create(const std::filesystem::path& session_dir);
};

// The automation directory as a drive mapping named `drive_name`.
glasshand_protocol::DriveMapping get_drive_mapping(const AutomationState& state);

struct AutomationBootstrap {
    static boost::asio::awaitable<glasshand_protocol::Result<void>> initialize(AutomationState& state);
    static boost::asio::awaitable<rdp_session::RdpResult<void>> launch_agent(AutomationState& state,
                                                                             const rdp_session::RdpSession& session);
    static boost::asio::awaitable<glasshand_protocol::Result<void>> wait_for_agent(AutomationState& state,
                                                                                   std::uint32_t attempts);
    static boost::asio::awaitable<glasshand_protocol::Result<void>> cleanup(AutomationState& state);
};

}  // namespace glasshand_daemon::automation
