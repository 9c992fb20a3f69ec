// What other parts of the daemon plug into an RDP session: the devices that serve redirected drives
// and the dynamic virtual channel of automation. The session hands FreeRDP's plug-in entry points to
// them, having found itself through the context (drives) or the settings' instance (dynamic channel)
// those entry points carry.
#pragma once

#include <functional>
#include <string>

namespace glasshand_daemon::rdp_session {

// The drive devices of one session, one per redirected drive in list order.
class DriveDevices {
public:
    virtual ~DriveDevices() = default;
    // Registers the device FreeRDP is announcing. `device_service_entry_points` is FreeRDP's
    // PDEVICE_SERVICE_ENTRY_POINTS (its `device` is the drive being announced). Runs on the
    // device-redirection channel's thread; returns a channel status (0: CHANNEL_RC_OK).
    virtual unsigned int register_device(void* device_service_entry_points) = 0;
    // The path FreeRDP is given for each drive in place of the real one (which only the devices
    // know): FreeRDP treats some paths specially (e.g. "*" shares every mounted drive).
    virtual std::string placeholder_path() const = 0;
};

// The dynamic virtual channel of one session.
class DynamicChannel {
public:
    virtual ~DynamicChannel() = default;
    // The channel's name, e.g. "Glasshand::Automation".
    virtual std::string name() const = 0;
    // Registers the channel's plug-in with FreeRDP's dynamic-channel client
    // (`drdynvc_entry_points` is its IDRDYNVC_ENTRY_POINTS*); returns a channel status.
    virtual unsigned int register_plugin(void* drdynvc_entry_points) = 0;
    // Installs the function that wakes the session's loop when a message waits to go out.
    virtual void set_wake(std::function<void()> wake) = 0;
    // On the session's loop thread: writes the messages that wait to go out.
    virtual void drain_outgoing() = 0;
    // The session's loop has ended: nothing more goes out.
    virtual void close_outgoing() = 0;
};

}  // namespace glasshand_daemon::rdp_session
