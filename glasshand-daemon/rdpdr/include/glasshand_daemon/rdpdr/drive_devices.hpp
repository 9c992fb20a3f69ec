// The drive devices an RDP session plugs in: one backend for the session's drives, one FreeRDP
// device per drive in list order (device ids 1..n).
#pragma once

#include <glasshand_protocol/request.hpp>

#include <memory>
#include <vector>

#include "glasshand_daemon/rdp_session/plugins.hpp"

namespace glasshand_daemon::rdpdr {

std::shared_ptr<rdp_session::DriveDevices> make_drive_devices(
    const std::vector<glasshand_protocol::DriveMapping>& drives);

}  // namespace glasshand_daemon::rdpdr
