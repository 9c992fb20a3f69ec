// FreeRDP device adapter: turns each IRP of a registered drive device into one backend call and
// completes it (or discards it when the protocol sends no reply).
#include "glasshand_daemon/rdpdr/device.hpp"

#include <freerdp/channels/rdpdr.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <spdlog/spdlog.h>
#include <winpr/stream.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace glasshand_daemon::rdpdr {

namespace {

struct DeviceState {
    std::shared_ptr<MultiDriveBackend> backend;
    std::uint32_t drive_id = 0;  // the backend's device id for this drive
    std::string name;            // kept alive for DEVICE::name
    std::mutex mutex;            // guards `reply` (FreeRDP calls from its rdpdr thread)
    IrpReply reply;              // reused so that large reads do not allocate each time
};

// Standard layout: FreeRDP hands back the DEVICE pointer, which is also the wrapper's address.
struct DriveDevice {
    DEVICE device;
    DeviceState* state;
};

UINT irp_request(DEVICE* device, IRP* irp) {
    if (device == nullptr || irp == nullptr) return ERROR_INVALID_PARAMETER;
    DeviceState& st = *reinterpret_cast<DriveDevice*>(device)->state;
    IrpRequest request;
    request.device_id = st.drive_id;
    request.file_id = irp->FileId;
    request.completion_id = irp->CompletionId;
    request.major_function = irp->MajorFunction;
    request.minor_function = irp->MinorFunction;
    if (irp->input != nullptr)
        request.input =
            std::span<const std::uint8_t>(Stream_Pointer(irp->input), Stream_GetRemainingLength(irp->input));
    std::lock_guard lock(st.mutex);
    st.backend->handle_drive_io_request(request, st.reply);
    if (!st.reply.send) return irp->Discard(irp);
    if (!Stream_EnsureRemainingCapacity(irp->output, st.reply.output.size())) {
        spdlog::warn("drive reply does not fit in memory: completion_id={}", irp->CompletionId);
        irp->IoStatus = status::kUnsuccessful;
        return irp->Complete(irp);
    }
    Stream_Write(irp->output, st.reply.output.data(), st.reply.output.size());
    irp->IoStatus = st.reply.io_status;
    return irp->Complete(irp);
}

UINT device_free(DEVICE* device) {
    if (device == nullptr) return CHANNEL_RC_OK;
    auto* dev = reinterpret_cast<DriveDevice*>(device);
    Stream_Free(dev->device.data, TRUE);
    delete dev->state;
    delete dev;
    return CHANNEL_RC_OK;
}

// The backend drive for FreeRDP's drive: by position among the settings' file-system devices,
// checked by name; else by the id the device manager is about to hand out (FreeRDP numbers the
// devices in the settings' order), checked by name; else by name alone.
std::optional<std::uint32_t> match_drive(const PDEVICE_SERVICE_ENTRY_POINTS ep, const RDPDR_DRIVE* drive,
                                         const MultiDriveBackend& backend) {
    const std::string name = drive->Name != nullptr ? drive->Name : "";
    const std::vector<std::uint32_t> ids = backend.device_ids();
    if (ep->rdpcontext != nullptr && ep->rdpcontext->settings != nullptr) {
        const rdpSettings* settings = ep->rdpcontext->settings;
        std::size_t position = 0;
        for (UINT32 i = 0; i < settings->DeviceCount && settings->DeviceArray != nullptr; ++i) {
            const RDPDR_DEVICE* dev = settings->DeviceArray[i];
            if (dev == nullptr || dev->Type != RDPDR_DTYP_FILESYSTEM) continue;
            if (dev == reinterpret_cast<const RDPDR_DEVICE*>(drive)) {
                if (position < ids.size() && backend.drive_name(ids[position]).value_or("") == name)
                    return ids[position];
                break;
            }
            ++position;
        }
    }
    if (ep->devman != nullptr) {
        const std::uint32_t next_id = ep->devman->id_sequence;
        if (backend.drive_name(next_id).value_or("") == name && std::find(ids.begin(), ids.end(), next_id) != ids.end())
            return next_id;
    }
    return backend.find_drive(name);
}

}  // namespace

const char* freerdp_drive_placeholder_path() { return "glasshand-served-drive"; }

UINT register_drive_device(PDEVICE_SERVICE_ENTRY_POINTS entry_points, std::shared_ptr<MultiDriveBackend> backend) {
    if (entry_points == nullptr || entry_points->device == nullptr || entry_points->RegisterDevice == nullptr ||
        !backend)
        return ERROR_INVALID_PARAMETER;
    if (entry_points->device->Type != RDPDR_DTYP_FILESYSTEM) return ERROR_INVALID_PARAMETER;
    const auto* drive = reinterpret_cast<const RDPDR_DRIVE*>(entry_points->device);
    const std::optional<std::uint32_t> drive_id = match_drive(entry_points, drive, *backend);
    if (!drive_id) {
        spdlog::warn("Drive device not registered: no mapped drive matches it");
        return CHANNEL_RC_OK;
    }

    auto* dev = new (std::nothrow) DriveDevice{};
    auto* st = new (std::nothrow) DeviceState{};
    if (dev == nullptr || st == nullptr) {
        delete dev;
        delete st;
        return CHANNEL_RC_NO_MEMORY;
    }
    dev->state = st;
    st->backend = std::move(backend);
    st->drive_id = *drive_id;
    st->name = st->backend->drive_name(*drive_id).value_or("");
    if (st->name.empty() && drive->Name != nullptr) st->name = drive->Name;

    // Announce data: the full drive name, NUL-terminated (the DOS name holds only 8 characters).
    dev->device.type = RDPDR_DTYP_FILESYSTEM;
    dev->device.name = st->name.c_str();
    dev->device.data = Stream_New(nullptr, st->name.size() + 1);
    if (dev->device.data == nullptr) {
        device_free(&dev->device);
        return CHANNEL_RC_NO_MEMORY;
    }
    Stream_Write(dev->device.data, st->name.data(), st->name.size());
    Stream_Write_UINT8(dev->device.data, 0);
    dev->device.IRPRequest = irp_request;
    dev->device.Free = device_free;

    const UINT rc = entry_points->RegisterDevice(entry_points->devman, &dev->device);
    if (rc != CHANNEL_RC_OK) {
        spdlog::warn("Drive device registration failed: error={}", rc);
        device_free(&dev->device);
        return rc;
    }
    spdlog::debug("Drive device registered: rdpdr device {} serves drive {}", dev->device.id, *drive_id);
    return CHANNEL_RC_OK;
}

}  // namespace glasshand_daemon::rdpdr
