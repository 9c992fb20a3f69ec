// The drive devices an RDP session plugs in: one backend for the session's drives, one FreeRDP
// device per drive in list order (device ids 1..n).
#pragma once

#include <glasshand_protocol/request.hpp>

#include <memory>
#include <vector>

#include "glasshand_daemon/rdp_session/plugins.hpp"
#include "glasshand_daemon/rdpdr/backend.hpp"

namespace glasshand_daemon::rdpdr {

// A drive a session serves: where it is, the name the server sees, and what the server may do.
struct ServedDrive {
    glasshand_protocol::DriveMapping mapping;
    DriveAccess access = DriveAccess::read_write;
};

std::shared_ptr<rdp_session::DriveDevices> make_drive_devices(const std::vector<ServedDrive>& drives);

}  // namespace glasshand_daemon::rdpdr
