// The daemon's Windows UI automation state and the four start-up steps the connect and disconnect
// handlers call: `initialize` writes the agent's scripts into the session's automation directory
// (shared with Windows as the drive "agent-automation") and creates the channel state;
// `launch_agent` starts the agent through the Windows Run dialog; `wait_for_agent` polls for its
// handshake; `cleanup` removes the directory and forgets the channel.
#pragma once

#include "glasshand_daemon/automation/dvc_ipc.hpp"
#include "glasshand_daemon/automation/dvc_state.hpp"
#include "glasshand_daemon/rdp_session.hpp"

#include <glasshand_protocol/request.hpp>
#include <glasshand_protocol/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace glasshand_daemon::automation {

struct AutomationState {
    std::string id;             // 8 lower-case hexadecimal digits, fixed for the daemon's life
    std::filesystem::path dir;  // session directory / "automation-" + id
    std::string drive_name = std::string(glasshand_protocol::kAgentDriveName);
    std::optional<DvcIpc> dvc_ipc;              // the request client, set by initialize
    std::shared_ptr<DvcSharedState> dvc_state;  // the channel state that dvc_ipc uses
    bool enabled = false;
    bool agent_ready = false;
    std::optional<std::uint32_t> agent_pid;

    // Fresh state for a session directory (nothing is created on disk).
    static AutomationState create(const std::filesystem::path& session_dir);

    // dir / "scripts" / "agent.ps1"
    std::filesystem::path script_path() const;
};

// The automation directory as a drive mapping named `drive_name`.
glasshand_protocol::DriveMapping get_drive_mapping(const AutomationState& state);

// One file of the agent: its path below "scripts" (such as "lib/types.ps1") and its bytes.
struct ScriptFile {
    std::string_view path;
    std::string_view bytes;
};

// The command typed into the Run dialog to start the agent from the drive `drive_name`.
std::string agent_command(std::string_view drive_name);

// Pauses of the Run-dialog start.
struct LaunchTiming {
    std::chrono::steady_clock::duration settle = std::chrono::seconds(2);         // before Win+R
    std::chrono::steady_clock::duration dialog = std::chrono::milliseconds(500);  // Win+R, then typing
    std::chrono::steady_clock::duration before_return = std::chrono::milliseconds(200);
};

// How many times the connect checks for the agent's handshake.
inline constexpr std::uint32_t kHandshakeAttempts = 10;

// The first pause between handshake checks; each next one is 3/2 of it, at most `cap`.
struct HandshakePolling {
    std::chrono::steady_clock::duration first = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration cap = std::chrono::seconds(5);
};

struct AutomationBootstrap {
    // Writes the agent's embedded scripts (see the overload) and sets up a new channel state.
    static boost::asio::awaitable<glasshand_protocol::Result<void>> initialize(AutomationState& state);
    // Creates dir, dir/scripts and the scripts' subdirectories (0700, owned by this user, never
    // through a symbolic link) and writes `scripts` below dir/scripts (0600, each written to a new
    // file and renamed into place). Then creates a new DvcSharedState and DvcIpc and sets `enabled`.
    static boost::asio::awaitable<glasshand_protocol::Result<void>> initialize(AutomationState& state,
                                                                               std::span<const ScriptFile> scripts);
    static boost::asio::awaitable<rdp_session::RdpResult<void>> launch_agent(AutomationState& state,
                                                                             const rdp_session::RdpSession& session,
                                                                             LaunchTiming timing = {});
    static boost::asio::awaitable<glasshand_protocol::Result<void>> wait_for_agent(AutomationState& state,
                                                                                   std::uint32_t attempts,
                                                                                   HandshakePolling polling = {});
    static boost::asio::awaitable<glasshand_protocol::Result<void>> cleanup(AutomationState& state);
};

// Short form of a duration as the log shows it: "500ms", "1.125s".
std::string short_duration(std::chrono::steady_clock::duration d);

}  // namespace glasshand_daemon::automation
