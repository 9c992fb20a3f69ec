// A minimal FreeRDP client that serves drives through the drive backend's device adapter, for the
// end-to-end test against the project's test RDP server. FreeRDP's rdpdr channel gets one
// RDPDR_DRIVE per drive with the placeholder path; the add-in provider hands it our device entry.
//
//   glasshand-test-drive-client PORT USER ROOT NAME [ROOT NAME ...]   (password: first line of stdin)
//
// A NAME written as "NAME:ro" serves its drive read-only under NAME.
//
// Prints {"event":"ready"} once connected (or {"event":"connect_failed"}) and runs until its
// standard input ends.
#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/settings.h>
#include <spdlog/spdlog.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "glasshand_daemon/rdpdr/device.hpp"

namespace {

using glasshand_daemon::rdpdr::MultiDriveBackend;

// main fills this backend with drives, and drive_entry reads it. drive_entry receives only the
// entry points and no user data, so this global is how it reaches the backend. It must be set
// before freerdp_connect makes rdpdr load its devices.
std::shared_ptr<MultiDriveBackend> g_backend;

// The rdpdr channel calls this for each drive device it loads. It registers the adapter, so the
// device's requests are served by g_backend.
UINT drive_entry(PDEVICE_SERVICE_ENTRY_POINTS entry_points) {
    return glasshand_daemon::rdpdr::register_drive_device(entry_points, g_backend);
}

// The add-in interface passes every entry point as one function pointer type.
template <typename To, typename From>
To entry_cast(From from) {
    // The static_assert stops the build if the two pointer types differ in size; memcpy then moves
    // the bits unchanged.
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

// Only a lookup for the "drive" device service entry with no subsystem is redirected to
// drive_entry. Every other lookup, including rdpdr's own entry, falls through to FreeRDP's static
// add-ins.
PVIRTUALCHANNELENTRY addin_provider(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags) {
    if (name != nullptr && std::strcmp(name, "drive") == 0 && subsystem == nullptr && type != nullptr &&
        std::strcmp(type, "DeviceServiceEntry") == 0)
        return entry_cast<PVIRTUALCHANNELENTRY>(&drive_entry);
    return freerdp_channels_load_static_addin_entry(name, subsystem, type, flags);
}

// Painting hooks that do nothing, so drawing needs no display.
BOOL begin_paint(rdpContext*) { return TRUE; }
BOOL end_paint(rdpContext*) { return TRUE; }

BOOL pre_connect(freerdp* instance) {
    // rdpdr reads its device list from the settings handed to it as the channel's data.
    rdpSettings* settings = instance->context->settings;
    // The static extended entry of rdpdr is loaded by hand. If it cannot be found, pre_connect
    // returns FALSE and the connect fails.
    auto entry = entry_cast<PVIRTUALCHANNELENTRYEX>(freerdp_load_channel_addin_entry(
        "rdpdr", nullptr, nullptr, FREERDP_ADDIN_CHANNEL_STATIC | FREERDP_ADDIN_CHANNEL_ENTRYEX));
    if (entry == nullptr) return FALSE;
    return freerdp_channels_client_load_ex(instance->context->channels, settings, entry, settings) == 0;
}

BOOL post_connect(freerdp* instance) {
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
    // These assignments come after gdi_init, so the no-op hooks are the ones left in place.
    instance->update->BeginPaint = begin_paint;
    instance->update->EndPaint = end_paint;
    return TRUE;
}

DWORD accept_cert(freerdp*, const char*, UINT16, const char*, const char*, const char*, const char*, DWORD) {
    return 2;  // accept for this session only
}

// Returning TRUE without filling anything in lets the connect go on with the credentials already
// set in settings, without prompting.
BOOL no_prompt(freerdp*, char**, char**, char**) { return TRUE; }

}  // namespace

int main(int argc, char** argv) {
    // Arguments after PORT and USER must come in ROOT NAME pairs, with at least one pair. For
    // example, argc 7 is two drives, while argc 6 leaves a ROOT without a NAME and is rejected.
    if (argc < 5 || (argc - 3) % 2 != 0) {
        std::fprintf(stderr, "usage: %s PORT USER ROOT NAME [ROOT NAME ...] (password on stdin)\n", argv[0]);
        return 2;
    }
    std::string password;
    // Only the first stdin line is the password. Later lines are read and dropped by the reader
    // thread, and the end of stdin stops the client.
    if (!std::getline(std::cin, password)) return 2;
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CONSOLE);
    WLog_ConfigureAppender(WLog_GetLogAppender(root), "outputstream", const_cast<char*>("stderr"));
    // FreeRDP logs go to stderr at error level unless WLOG_LEVEL is set in the environment.
    if (std::getenv("WLOG_LEVEL") == nullptr) WLog_SetLogLevel(root, WLOG_ERROR);

    spdlog::set_level(spdlog::level::off);  // stdout carries the event lines
    // The backend and the provider must both be in place before freerdp_connect, since rdpdr looks
    // up and registers its devices while connecting.
    g_backend = std::make_shared<MultiDriveBackend>();
    freerdp_register_addin_provider(addin_provider, 0);
    freerdp* instance = freerdp_new();
    instance->ContextSize = sizeof(rdpContext);
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->VerifyCertificateEx = accept_cert;
    instance->Authenticate = no_prompt;
    if (!freerdp_context_new(instance)) return 1;
    rdpSettings* s = instance->context->settings;
    freerdp_settings_set_string(s, FreeRDP_ServerHostname, "127.0.0.1");
    freerdp_settings_set_uint32(s, FreeRDP_ServerPort, static_cast<UINT32>(std::atoi(argv[1])));
    freerdp_settings_set_string(s, FreeRDP_Username, argv[2]);
    freerdp_settings_set_string(s, FreeRDP_Password, password.c_str());
    freerdp_settings_set_string(s, FreeRDP_Domain, "");
    // Only TLS security is enabled; standard RDP security and NLA are turned off.
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, FALSE);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, 640);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, 480);
    freerdp_settings_set_bool(s, FreeRDP_SoftwareGdi, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_IgnoreCertificate, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_DeviceRedirection, TRUE);
    // Backend drive ids start at 1 and rise with each ROOT NAME pair, in argument order.
    std::uint32_t device_id = 1;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string name = argv[i + 1];
        auto access = glasshand_daemon::rdpdr::DriveAccess::read_write;
        // The suffix is stripped only when something precedes it. "docs:ro" becomes read-only
        // "docs", but a NAME of exactly ":ro" stays a read-write drive with that name.
        if (name.size() > 3 && name.ends_with(":ro")) {
            name.resize(name.size() - 3);
            access = glasshand_daemon::rdpdr::DriveAccess::read_only;
        }
        g_backend->add_drive(device_id++, argv[i], name, access);
        // calloc leaves every unset field zero. The placeholder path is what FreeRDP sees, while
        // the real ROOT lives only in the backend.
        auto* drive = static_cast<RDPDR_DRIVE*>(std::calloc(1, sizeof(RDPDR_DRIVE)));
        if (drive == nullptr) return 1;
        drive->Type = RDPDR_DTYP_FILESYSTEM;
        drive->Name = _strdup(name.c_str());
        drive->Path = _strdup(glasshand_daemon::rdpdr::freerdp_drive_placeholder_path());
        if (!freerdp_device_collection_add(s, reinterpret_cast<RDPDR_DEVICE*>(drive))) return 1;
    }

    if (!freerdp_connect(instance)) {
        std::cout << "{\"event\":\"connect_failed\"}" << std::endl;
        freerdp_context_free(instance);
        freerdp_free(instance);
        return 1;
    }
    std::cout << "{\"event\":\"ready\"}" << std::endl;

    // This is a manual-reset event, so once the reader thread sets it, it stays signalled for the
    // check that follows the wait.
    HANDLE input_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread([input_done] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        SetEvent(input_done);
    }).detach();
    rdpContext* ctx = instance->context;
    while (!freerdp_shall_disconnect(instance)) {
        HANDLE handles[64];
        // At most 63 FreeRDP handles are requested, so the 64-slot array always has room for
        // input_done.
        DWORD n = freerdp_get_event_handles(ctx, handles, 63);
        if (n == 0) break;
        handles[n++] = input_done;
        // Waits up to one second for any handle. The end of stdin is then checked before events
        // are processed, so shutdown wins over pending work.
        WaitForMultipleObjects(n, handles, FALSE, 1000);
        if (WaitForSingleObject(input_done, 0) == WAIT_OBJECT_0) break;
        // A failure while processing events ends the loop, just as a server disconnect does.
        if (!freerdp_check_event_handles(ctx)) break;
    }
    freerdp_disconnect(instance);
    freerdp_context_free(instance);
    freerdp_free(instance);
    return 0;
}
