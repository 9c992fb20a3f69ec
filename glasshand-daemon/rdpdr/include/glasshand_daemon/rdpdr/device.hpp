// The FreeRDP side of drive redirection: one rdpdr file-system device per mapped drive, whose
// requests are answered by the session's MultiDriveBackend.
#pragma once

#include <freerdp/channels/rdpdr.h>

#include <memory>

#include "glasshand_daemon/rdpdr/backend.hpp"

namespace glasshand_daemon::rdpdr {

// The Path to give FreeRDP in every RDPDR_DRIVE that this backend serves. FreeRDP never opens it
// (the device below does all file-system work), and it is neither "*" nor "DynamicDrives", which
// would make FreeRDP's rdpdr channel share every mounted drive on its own.
const char* freerdp_drive_placeholder_path();

// Registers the device for the drive FreeRDP is announcing (entry_points->device, an RDPDR_DRIVE)
// with the session's backend. The drive is matched to the backend by its position among the
// file-system devices of the session's settings (the k-th one is the backend's k-th drive, device
// ids ascending), else by the device id FreeRDP is about to give it, each checked by name, and by
// its name alone when both fail; FreeRDP's Path is never used. A drive that matches nothing is not registered (logged;
// the session goes on). Returns CHANNEL_RC_OK, or FreeRDP's error from registering the device.
UINT register_drive_device(PDEVICE_SERVICE_ENTRY_POINTS entry_points, std::shared_ptr<MultiDriveBackend> backend);

}  // namespace glasshand_daemon::rdpdr
