/*
 * Builds the per-session drive set. One MultiDriveBackend is shared by every served drive, each
 * added with an id counting up from 1 in list order. Registration hands FreeRDP's entry points and
 * that shared backend to register_drive_device, which can be called once per FreeRDP drive.
 */
#include "glasshand_daemon/rdpdr/drive_devices.hpp"

#include "glasshand_daemon/rdpdr/device.hpp"

namespace glasshand_daemon::rdpdr {

namespace {

class SessionDrives final : public rdp_session::DriveDevices {
public:
    explicit SessionDrives(const std::vector<ServedDrive>& drives) : backend_(std::make_shared<MultiDriveBackend>()) {
        std::uint32_t device_id = 1;
        for (const auto& d : drives) backend_->add_drive(device_id++, d.mapping.path, d.mapping.name, d.access);
    }

    unsigned int register_device(void* entry_points) override {
        // The void pointer is cast to FreeRDP's device service entry points without any check.
        return register_drive_device(static_cast<PDEVICE_SERVICE_ENTRY_POINTS>(entry_points), backend_);
    }

    std::string placeholder_path() const override { return freerdp_drive_placeholder_path(); }

private:
    std::shared_ptr<MultiDriveBackend> backend_;
};

}  // namespace

std::shared_ptr<rdp_session::DriveDevices> make_drive_devices(const std::vector<ServedDrive>& drives) {
    return std::make_shared<SessionDrives>(drives);
}

}  // namespace glasshand_daemon::rdpdr
