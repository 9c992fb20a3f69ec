// Scanning a device directory for serial ports.
#pragma once

#include <string>
#include <vector>

namespace linewire {

struct DeviceEntry {
    std::string path;     // directory + "/" + entry name
    std::string name;     // entry name without a leading "cu."
    bool system = false;  // Bluetooth ports and pseudo-terminals
};

// At most this many entries are kept from one scan.
inline constexpr std::size_t kMaxListedDevices = 64;

// Lists the serial devices of `dir`: "cu." entries, plus "ttys" followed by
// three digits when `include_pty` is set; never an entry naming
// "debug-console". Ordinary devices come first, then system ones, each group
// in directory order. An unreadable directory gives an empty list.
std::vector<DeviceEntry> list_devices(const std::string& dir, bool include_pty);

}  // namespace linewire
