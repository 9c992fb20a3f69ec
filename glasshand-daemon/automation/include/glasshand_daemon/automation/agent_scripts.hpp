#pragma once
#include <span>
#include <string_view>
namespace glasshand_daemon::automation {
struct EmbeddedScript {
    std::string_view path;
    std::string_view bytes;
};  // path relative to the scripts directory, '/'-separated, e.g. "agent.ps1", "lib/types.ps1"
std::span<const EmbeddedScript> embedded_scripts();  // the six files, agent.ps1 first
}  // namespace glasshand_daemon::automation
