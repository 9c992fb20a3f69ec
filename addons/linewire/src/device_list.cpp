/*
 * Reads one directory entry by entry and keeps the names that look like serial ports, until
 * kMaxListedDevices have been kept. "cu." entries lose their prefix and are marked system when
 * they mention Bluetooth. Three-digit "ttys" entries are added only on request and are always
 * marked system. A second pass puts the ordinary entries before the system ones.
 */
#include "device_list.h"

#include <dirent.h>

#include <cctype>
#include <string_view>

namespace linewire {
namespace {

bool is_pty_name(std::string_view name) {
    // Example: "ttys012" passes, while "ttys1" and "ttys0123" fail on length.
    if (name.size() != 7 || !name.starts_with("ttys")) {
        return false;
    }
    for (char c : name.substr(4)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<DeviceEntry> list_devices(const std::string& dir, bool include_pty) {
    std::vector<DeviceEntry> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return found;
    }
    // The cap counts kept entries, not entries read, so skipped names such as "." use up no slots.
    while (found.size() < kMaxListedDevices) {
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            break;
        }
        const std::string_view name(e->d_name);
        if (name.find("debug-console") != std::string_view::npos) {
            continue;
        }
        DeviceEntry entry;
        // "cu." is tested first and does not depend on include_pty. Example: "cu.usbserial" gets
        // the name "usbserial".
        if (name.starts_with("cu.")) {
            entry.name = std::string(name.substr(3));
            entry.system = name.find("Bluetooth") != std::string_view::npos;
        } else if (include_pty && is_pty_name(name)) {
            entry.name = std::string(name);
            entry.system = true;
        } else {
            continue;
        }
        entry.path = dir + "/" + std::string(name);
        found.push_back(std::move(entry));
    }
    ::closedir(d);

    // Two passes keep directory order within each group, like a stable partition.
    std::vector<DeviceEntry> ordered;
    ordered.reserve(found.size());
    for (const auto& e : found) {
        if (!e.system) {
            ordered.push_back(e);
        }
    }
    for (const auto& e : found) {
        if (e.system) {
            ordered.push_back(e);
        }
    }
    return ordered;
}

}  // namespace linewire
