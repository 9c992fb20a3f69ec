// Channel loading in the system's order, and the add-in provider through which
// FreeRDP reaches the session's own drive devices and dynamic channel.
#include "engine_impl.hpp"

#include <freerdp/channels/rdpdr.h>
#include <freerdp/dvc.h>

namespace glasshand_daemon::rdp_session::engine {

namespace {

// FreeRDP's device entry for every redirected drive of a session.
// Its entry points carry the session's context.
UINT drive_device_entry(PDEVICE_SERVICE_ENTRY_POINTS entry_points) {
    Engine* e =
        entry_points != nullptr && entry_points->rdpcontext != nullptr ? engine_of(entry_points->rdpcontext) : nullptr;
    if (e == nullptr || e->drive_devices() == nullptr) return CHANNEL_RC_INITIALIZATION_ERROR;
    return e->drive_devices()->register_device(entry_points);
}

// FreeRDP's dynamic-channel plug-in entry of a session's automation channel. Its entry points
// carry only the session's settings, which name the session's instance.
UINT dynamic_channel_entry(IDRDYNVC_ENTRY_POINTS* entry_points) {
    auto* settings = entry_points != nullptr && entry_points->GetRdpSettings != nullptr
                         ? static_cast<const rdpSettings*>(entry_points->GetRdpSettings(entry_points))
                         : nullptr;
    auto* instance = settings != nullptr
                         ? static_cast<const freerdp*>(freerdp_settings_get_pointer(settings, FreeRDP_instance))
                         : nullptr;
    Engine* e = instance != nullptr && instance->context != nullptr ? engine_of(instance->context) : nullptr;
    if (e == nullptr || e->dynamic_channel() == nullptr) return CHANNEL_RC_INITIALIZATION_ERROR;
    return e->dynamic_channel()->register_plugin(entry_points);
}

// Loads one static channel. `data` is what the channel's entry receives: its
// arguments for most channels, the settings for rdpdr and drdynvc (which read
// their devices and dynamic channels from there).
bool load_static_channel(freerdp* instance, const char* name, std::vector<const char*> args, bool settings_as_data) {
    rdpSettings* settings = instance->settings;
    args.insert(args.begin(), name);
    if (!freerdp_client_add_static_channel(settings, args.size(), const_cast<char**>(args.data()))) {
        return false;
    }
    ADDIN_ARGV* argv = freerdp_static_channel_collection_find(settings, name);
    void* data = settings_as_data ? static_cast<void*>(settings) : static_cast<void*>(argv);
    auto entry_ex = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(reinterpret_cast<void*>(freerdp_load_channel_addin_entry(
        name, nullptr, nullptr, FREERDP_ADDIN_CHANNEL_STATIC | FREERDP_ADDIN_CHANNEL_ENTRYEX)));
    if (entry_ex != nullptr) {
        return freerdp_channels_client_load_ex(instance->context->channels, settings, entry_ex, data) == 0;
    }
    PVIRTUALCHANNELENTRY entry = freerdp_load_channel_addin_entry(name, nullptr, nullptr, FREERDP_ADDIN_CHANNEL_STATIC);
    if (entry == nullptr) return false;
    return freerdp_channels_client_load(instance->context->channels, settings, entry, data) == 0;
}

void on_activated(void* context, ActivatedEventArgs*) {
    engine_of(static_cast<rdpContext*>(context))->activated = true;
}

}  // namespace

PVIRTUALCHANNELENTRY addin_provider(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags) {
    if (name != nullptr && std::strcmp(name, "drive") == 0 && subsystem == nullptr && type != nullptr &&
        std::strcmp(type, "DeviceServiceEntry") == 0) {
        return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void*>(drive_device_entry));
    }
    if (name != nullptr && std::strcmp(name, kDynamicChannelAddin) == 0 && subsystem == nullptr && type == nullptr &&
        (flags & FREERDP_ADDIN_CHANNEL_DYNAMIC) != 0) {
        return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void*>(dynamic_channel_entry));
    }
    return freerdp_channels_load_static_addin_entry(name, subsystem, type, flags);
}

BOOL pre_connect(freerdp* instance) {
    Engine* e = engine_of(instance);
    rdpContext* context = instance->context;
    PubSub_SubscribeChannelConnected(context->pubSub, on_channel_connected);
    PubSub_SubscribeChannelDisconnected(context->pubSub, on_channel_disconnected);
    PubSub_SubscribeActivated(context->pubSub, on_activated);

    // Audio output first: the fake backend answers the server and drops sound.
    if (!load_static_channel(instance, "rdpsnd", {"sys:fake"}, false)) {
        spdlog::warn("Audio output channel could not be loaded");
    }
    // Clipboard, always.
    if (!load_static_channel(instance, CLIPRDR_SVC_CHANNEL_NAME, {}, false)) return FALSE;
    spdlog::info("Clipboard redirection enabled");
    // Drives, only when mapped: one device each, served by the session's own
    // drive devices (FreeRDP's built-in drive device is never used).
    if (!e->cfg.drives.empty()) {
        DriveDevices* devices = e->drive_devices();
        if (devices == nullptr) {
            spdlog::warn("Drive redirection is not available; {} drive(s) not mapped", e->cfg.drives.size());
            // `drive list` shows only drives that are really redirected.
            std::unique_lock lock(e->ch.shared->mutex);
            e->ch.shared->value.drives.clear();
        } else {
            rdpSettings* s = instance->settings;
            freerdp_settings_set_bool(s, FreeRDP_DeviceRedirection, TRUE);
            freerdp_settings_set_bool(s, FreeRDP_RedirectDrives, TRUE);
            const std::string placeholder = devices->placeholder_path();
            for (const DriveMapping& d : e->cfg.drives) {
                auto* drive = static_cast<RDPDR_DRIVE*>(calloc(1, sizeof(RDPDR_DRIVE)));
                if (drive == nullptr) return FALSE;
                drive->Type = RDPDR_DTYP_FILESYSTEM;
                drive->Name = _strdup(d.name.c_str());
                drive->Path = _strdup(placeholder.c_str());
                if (drive->Name == nullptr || drive->Path == nullptr ||
                    !freerdp_device_collection_add(s, reinterpret_cast<RDPDR_DEVICE*>(drive))) {
                    free(drive->Name);
                    free(drive->Path);
                    free(drive);
                    return FALSE;
                }
            }
            if (!load_static_channel(instance, "rdpdr", {}, true)) return FALSE;
            std::uint32_t id = 1;
            for (const DriveMapping& d : e->cfg.drives) {
                spdlog::info("Drive redirection enabled: {} -> \\\\TSCLIENT\\{} (device_id={})", d.path, d.name, id++);
            }
        }
    }
    // Dynamic channels, only with automation.
    if (DynamicChannel* dvc = e->dynamic_channel()) {
        freerdp_settings_set_bool(instance->settings, FreeRDP_SupportDynamicChannels, TRUE);
        const char* argv[] = {kDynamicChannelAddin};
        if (!freerdp_client_add_dynamic_channel(instance->settings, 1, const_cast<char**>(argv))) return FALSE;
        if (!load_static_channel(instance, "drdynvc", {}, true)) return FALSE;
        spdlog::info("Dynamic Virtual Channel enabled for automation ({})", dvc->name());
    }
    return TRUE;
}

}  // namespace glasshand_daemon::rdp_session::engine
