// Writes the embedded agent scripts to a directory, byte for byte, together with ops.json: what the
// daemon can send the agent (every automation operation with the parameter keys it may carry) and the
// snapshot depth the client can decode. The script checks read both.
#include "glasshand_daemon/automation/agent_scripts.hpp"

#include <glasshand_protocol/automation.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <variant>

namespace {

using glasshand_protocol::AutomateRequest;
namespace automate = glasshand_protocol::automate;

// One request of every kind with every optional key present, so that serialize() shows all keys.
std::vector<AutomateRequest> every_operation() {
    std::vector<AutomateRequest> all{
        automate::Snapshot{false, false, 10, "sel", false},
        automate::Get{"sel", "name"},
        automate::Focus{"sel"},
        automate::Click{"sel", false},
        automate::Select{"sel", "item"},
        automate::Toggle{"sel", true},
        automate::Expand{"sel"},
        automate::Collapse{"sel"},
        automate::ContextMenu{"sel"},
        automate::Fill{"sel", "text"},
        automate::Clear{"sel"},
        automate::Scroll{"sel", glasshand_protocol::AutomationScrollDirection::down, 1, "child"},
        automate::Window{glasshand_protocol::WindowAction::focus, "sel"},
        automate::Run{"cmd", {"a"}, true, true, 1},
        automate::WaitFor{"sel", 1, glasshand_protocol::WaitState::gone},
        automate::Status{},
    };
    return all;
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUTPUT-DIR\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::remove_all(out / "scripts", ec);
    for (const auto& script : glasshand_daemon::automation::embedded_scripts()) {
        const auto path = out / "scripts" / std::filesystem::path(std::string(script.path));
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec || !write_file(path, script.bytes)) {
            std::cerr << "cannot write " << path << "\n";
            return 1;
        }
    }

    static_assert(std::variant_size_v<AutomateRequest::Kind> == 16);
    nlohmann::ordered_json ops = nlohmann::ordered_json::object();
    for (const auto& request : every_operation()) {
        nlohmann::json value = request.serialize();
        value.erase("op");
        auto keys = nlohmann::ordered_json::array();
        for (const auto& [key, _] : value.items()) keys.push_back(key);
        ops[std::string(request.op())] = keys;
    }
    nlohmann::ordered_json doc{{"ops", ops}, {"max_snapshot_depth", glasshand_protocol::kMaxSnapshotElementDepth}};
    if (!write_file(out / "ops.json", doc.dump(2) + "\n")) {
        std::cerr << "cannot write ops.json\n";
        return 1;
    }
    return 0;
}
