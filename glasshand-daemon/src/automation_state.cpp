/*
 * Builds the per-session automation state, with a random id and a directory path derived from it,
 * and maps that directory as a drive. Initialization, agent launch and the wait for the agent all
 * fail at once with a fixed message. Cleanup removes the directory and clears the flags, whatever
 * the removal gave.
 */
#include "glasshand_daemon/automation_state.hpp"

#include <spdlog/spdlog.h>

#include <random>
#include <system_error>

namespace glasshand_daemon::automation {

AutomationState AutomationState::create(const std::filesystem::path& session_dir) {
    std::random_device rd;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    // Eight hex digits drawn from random_device give 16^8 possible ids. Only the path is formed
    // here; the directory itself is not created.
    for (int i = 0; i < 8; ++i) id += "0123456789abcdef"[digit(rd)];
    AutomationState s;
    s.id = id;
    s.dir = session_dir / ("automation-" + id);
    return s;
}

glasshand_protocol::DriveMapping get_drive_mapping(const AutomationState& state) {
    return {state.dir.string(), state.drive_name};
}

boost::asio::awaitable<glasshand_protocol::Result<void>> AutomationBootstrap::initialize(AutomationState&) {
    co_return glasshand_protocol::err("Windows UI automation is not available in this build");
}

boost::asio::awaitable<rdp_session::RdpResult<void>> AutomationBootstrap::launch_agent(
    AutomationState&, const rdp_session::RdpSession&) {
    co_return glasshand_protocol::err(
        rdp_session::RdpError::invalid_input("Windows UI automation is not available in this build"));
}

boost::asio::awaitable<glasshand_protocol::Result<void>> AutomationBootstrap::wait_for_agent(AutomationState&,
                                                                                            std::uint32_t) {
    co_return glasshand_protocol::err("DVC IPC not initialized");
}

boost::asio::awaitable<glasshand_protocol::Result<void>> AutomationBootstrap::cleanup(AutomationState& state) {
    // A state that was never enabled has nothing to undo and returns ok at once.
    if (!state.enabled) co_return glasshand_protocol::ok();
    spdlog::info("Cleaning up automation resources");
    std::error_code ec;
    if (std::filesystem::exists(state.dir, ec)) {
        // Removal errors land in ec and are only logged, so cleanup always returns ok.
        std::filesystem::remove_all(state.dir, ec);
        if (ec)
            spdlog::warn("Failed to remove automation directory: {}", ec.message());
        else
            spdlog::debug("Removed automation directory: \"{}\"", state.dir.string());
    }
    // The flags and agent data are cleared even when removing the directory failed.
    state.enabled = false;
    state.agent_ready = false;
    state.agent_pid.reset();
    state.dvc_state.reset();
    co_return glasshand_protocol::ok();
}

}  // namespace glasshand_daemon::automation
