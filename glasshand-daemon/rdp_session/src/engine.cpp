/*
 * Runs one RDP client session per detached thread on top of FreeRDP, from the connect to the end
 * of the session. start() registers an Engine and runs Engine::run on its own thread. do_connect
 * resolves the host, builds a FreeRDP client context whose callbacks (client_new, pre_connect,
 * post_connect, verify_certificate) load the channels and set up the frame buffer, and connects
 * while a watchdog thread enforces the deadline or an abort. It then waits for activation and a
 * first paint. run_loop then waits on FreeRDP's event handles plus a wake event, and serves queued
 * commands, FreeRDP's input and outgoing clipboard-backend messages. Clipboard callbacks run on
 * the channel thread and feed an AgentClipboardBackend; paints are copied into the shared frame
 * buffer.
 */
#include "engine.hpp"

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/error.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/input.h>
#include <freerdp/primitives.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>

#include <openssl/crypto.h>
#include <winpr/ssl.h>

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include "clipboard_backend.hpp"
#include "clipboard_text.hpp"
#include "freerdp_log.hpp"
#include "known_hosts.hpp"

namespace glasshand_daemon::rdp_session::engine {
namespace {

// Process-wide drive device entry, handed out by addin_provider for "drive". While it is null,
// pre_connect maps no drives and removes them from the shared state. It is atomic because
// set_drive_device_entry and the session threads can run concurrently.
std::atomic<DriveDeviceEntry> g_drive_entry{nullptr};
// Guards g_dvc_name and g_dvc_entry together, so addin_provider and pre_connect always see a name
// and entry set by the same set_dynamic_channel_entry call.
std::mutex g_dvc_mutex;
std::string g_dvc_name;
DynamicChannelEntry g_dvc_entry = nullptr;

// How long a connect waits for the first paint after the capability exchange.
constexpr std::chrono::milliseconds kFirstPaintWait{2000};

// The reason a connect failed. do_connect copies it into its Outcome through its local fail
// helper; the kind defaults to ConnectionFailed.
struct Failure {
    FailureKind kind = FailureKind::ConnectionFailed;
    std::string text;
};

struct Engine;

// Layout of the context FreeRDP allocates (ep.ContextSize in do_connect). The client context must
// stay the first member so that an rdpContext pointer can be reinterpreted as an EngineContext.
struct EngineContext {
    rdpClientContext common;
    Engine* engine;
};

// Valid only after do_connect has stored the engine pointer right after creating the context.
// client_new runs before that and so must not call it.
Engine* engine_of(rdpContext* context) { return reinterpret_cast<EngineContext*>(context)->engine; }
Engine* engine_of(freerdp* instance) { return engine_of(instance->context); }

// Example: a code whose name is NAME and text is "msg" gives "[NAME] msg". A missing name becomes
// "unknown", and a missing text leaves only the bracketed part and a space.
std::string error_text(UINT32 code) {
    const char* name = freerdp_get_last_error_name(code);
    const char* text = freerdp_get_last_error_string(code);
    return std::string("[") + (name ? name : "unknown") + "] " + (text ? text : "");
}

// State of one session. Different fields are touched by the session thread, the clipboard channel
// thread and the watchdog, and each group notes which of them it belongs to.
struct Engine {
    Config cfg;
    Channels ch;
    // Set while a clipboard get waits for the server's data. run_loop shortens its wait to reach
    // it, and expire_clipboard_get answers the waiting caller when it passes.
    std::optional<std::chrono::steady_clock::time_point> get_deadline;
    // Owned FreeRDP client context, created in do_connect and freed in release.
    rdpContext* ctx = nullptr;
    // Manual-reset event that post_backend and the command channel's notify set. run_loop waits on
    // it beside FreeRDP's handles and resets it after each wait.
    HANDLE wake = nullptr;
    // Temporary directory from mkdtemp, given to FreeRDP as its configuration path. Empty when
    // there is none.
    std::string config_dir;

    // Clipboard channel (set on channel connect, read on the loop thread).
    std::atomic<CliprdrClientContext*> cliprdr{nullptr};
    // Created in run before the connect starts, because the clipboard callbacks may call it as
    // soon as the channel connects.
    std::unique_ptr<clipboard::AgentClipboardBackend> backend;
    // Guards backend_queue and backend_open, which post_backend fills from any thread and
    // serve_backend drains on the loop thread.
    std::mutex backend_mutex;
    std::deque<clipboard::BackendMessage> backend_queue;
    // Cleared by release. After that, post_backend drops messages instead of queueing them for a
    // loop that no longer runs.
    bool backend_open = true;

    // Connect deadline and abort: the watchdog and abort_connects() reach the
    // instance from other threads while the connect is in progress.
    std::mutex connect_mutex;
    // Wakes the watchdog when the connect ends or an abort is asked for, and paces its 100 ms
    // cancel rounds.
    std::condition_variable connect_cv;
    // The instance the watchdog aborts. It is non-null only between the start of the connect and
    // its end, and is read under connect_mutex.
    freerdp* connecting = nullptr;
    // Set once the connect thread has finished connecting. After that, abort_connect and the
    // watchdog do nothing more.
    bool connect_over = false;
    // Set by the watchdog when cfg.connect_limit passes. do_connect then reports a timeout,
    // whatever freerdp_connect returned.
    bool timed_out = false;
    bool aborted = false;
    bool activated = false;  // set by the Activated event, on this thread
    // Set in frame_update, which FreeRDP calls through end_paint while wait_for_activation pumps
    // the event handles on this same thread.
    bool painted = false;    // the first graphics update has arrived
    std::vector<sockaddr_storage> server_addresses;  // set before the connect starts
    std::optional<std::string> setup_failure;  // what failed inside a callback of ours
    std::atomic<bool> clipboard_ready{false};  // the server has sent Monitor Ready

    // Connect bookkeeping (connect thread only).
    bool cert_accepted = false;
    // Once true, verify_certificate refuses every further certificate. FreeRDP's own retry is then
    // stopped before it sends credentials again.
    bool block_retry = false;
    // A known-hosts refusal recorded by verify_certificate. It is the first reason do_connect
    // checks after a failed connect.
    std::optional<Failure> cert_failure;
    // Recorded by the error observer on the first transport failure after the certificate was
    // accepted. It is later reported as a possible logon refusal.
    std::optional<UINT32> first_transport_failure;

    // Called through the backend's ChannelProxy from any thread. The event is set outside the
    // lock, so the loop may wake and take the queue at once.
    void post_backend(clipboard::BackendMessage m) {
        {
            std::lock_guard lock(backend_mutex);
            if (!backend_open) return;  // the loop has ended: dropped silently
            backend_queue.push_back(std::move(m));
        }
        SetEvent(wake);
    }

    // Body of the session thread: connect, report the outcome on ch.connected, then serve the
    // session until it ends.
    void run();
    Outcome do_connect();
    bool wait_for_activation(std::string& why);
    void abort_connect(bool timeout);
    void watch_connect_deadline();
    void run_loop();
    bool serve_commands(bool& graceful);
    void serve_backend();
    void handle_input(const std::vector<InputEvent>& events);
    void handle_clipboard_set(ClipboardSet& cmd);
    void handle_clipboard_get(ClipboardGet& cmd);
    void frame_resize(std::uint32_t w, std::uint32_t h);
    void frame_update(const BYTE* src, std::uint32_t stride, std::uint32_t x, std::uint32_t y,
                      std::uint32_t w, std::uint32_t h);
    void expire_clipboard_get();
    void release();
    // Can be called repeatedly: the path is cleared after the first removal, and removal errors
    // are ignored through the error code.
    void remove_config_dir() {
        if (config_dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(config_dir, ec);
        config_dir.clear();
    }
};

// ---- clipboard channel callbacks (channel thread) --------------------------

Engine* engine_of(CliprdrClientContext* c) { return static_cast<Engine*>(c->custom); }

// The server's Monitor Ready opens the clipboard exchange. Readiness is stored first because it
// gates every outgoing clipboard message elsewhere. The client capabilities are sent next, then
// the backend is asked to announce its format list.
UINT cb_monitor_ready(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*) {
    Engine* e = engine_of(c);
    e->clipboard_ready.store(true);
    e->backend->on_ready();
    CLIPRDR_GENERAL_CAPABILITY_SET general{};
    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
    general.capabilitySetLength = 12;
    general.version = CB_CAPS_VERSION_2;
    general.generalFlags = clipboard::AgentClipboardBackend::client_capabilities();
    CLIPRDR_CAPABILITIES caps{};
    caps.msgType = CB_CLIP_CAPS;
    caps.cCapabilitiesSets = 1;
    // A single general capability set is passed where FreeRDP expects its capability-set array.
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    // Channel functions may be absent, so each one is called only when it is set.
    if (c->ClientCapabilities) c->ClientCapabilities(c, &caps);
    e->backend->on_request_format_list();
    return CHANNEL_RC_OK;
}

UINT cb_server_capabilities(CliprdrClientContext* c, const CLIPRDR_CAPABILITIES*) {
    engine_of(c)->backend->on_process_negotiated_capabilities();
    return CHANNEL_RC_OK;
}

// Every server format list is acknowledged with OK first, then its formats go to the backend. A
// null list gives the backend an empty list. A format with a null or empty name keeps no name, so
// the backend sees only the id.
UINT cb_server_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) {
    Engine* e = engine_of(c);
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    if (c->ClientFormatListResponse) c->ClientFormatListResponse(c, &response);
    std::vector<ClipboardFormat> formats;
    if (list != nullptr) {
        for (UINT32 i = 0; i < list->numFormats; ++i) {
            ClipboardFormat f;
            f.id = list->formats[i].formatId;
            if (list->formats[i].formatName != nullptr && list->formats[i].formatName[0] != '\0') {
                f.name = list->formats[i].formatName;
            }
            formats.push_back(std::move(f));
        }
    }
    e->backend->on_remote_copy(formats);
    return CHANNEL_RC_OK;
}

UINT cb_server_format_list_response(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    return CHANNEL_RC_OK;
}

// A null request reaches the backend as format id 0.
UINT cb_server_format_data_request(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* req) {
    engine_of(c)->backend->on_format_data_request(req ? req->requestedFormatId : 0);
    return CHANNEL_RC_OK;
}

UINT cb_server_format_data_response(CliprdrClientContext* c,
                                    const CLIPRDR_FORMAT_DATA_RESPONSE* resp) {
    // A null response or one carrying the FAIL flag counts as an error. The size is forced to 0
    // whenever there is no data pointer, so the backend never gets a length without bytes.
    const bool is_error = resp == nullptr || (resp->msgFlags & CB_RESPONSE_FAIL) != 0;
    const BYTE* data = resp ? resp->requestedFormatData : nullptr;
    const std::size_t size = (resp && data) ? resp->dataLen : 0;
    engine_of(c)->backend->on_format_data_response(data, size, is_error);
    return CHANNEL_RC_OK;
}

// The lock, unlock and file-contents callbacks only pass the event to the backend and always
// report success to the channel.
UINT cb_server_lock(CliprdrClientContext* c, const CLIPRDR_LOCK_CLIPBOARD_DATA*) {
    engine_of(c)->backend->on_lock();
    return CHANNEL_RC_OK;
}
UINT cb_server_unlock(CliprdrClientContext* c, const CLIPRDR_UNLOCK_CLIPBOARD_DATA*) {
    engine_of(c)->backend->on_unlock();
    return CHANNEL_RC_OK;
}
UINT cb_file_contents_request(CliprdrClientContext* c, const CLIPRDR_FILE_CONTENTS_REQUEST*) {
    engine_of(c)->backend->on_file_contents_request();
    return CHANNEL_RC_OK;
}
UINT cb_file_contents_response(CliprdrClientContext* c, const CLIPRDR_FILE_CONTENTS_RESPONSE*) {
    engine_of(c)->backend->on_file_contents_response();
    return CHANNEL_RC_OK;
}

// Reacts only to the clipboard channel. The handlers and the custom pointer are installed before
// cliprdr is published, so the loop thread never takes a channel whose server messages would not
// reach this engine.
void on_channel_connected(void* context, ChannelConnectedEventArgs* e) {
    Engine* engine = engine_of(static_cast<rdpContext*>(context));
    if (e == nullptr || e->name == nullptr || std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) != 0) return;
    auto* c = static_cast<CliprdrClientContext*>(e->pInterface);
    c->custom = engine;
    c->MonitorReady = cb_monitor_ready;
    c->ServerCapabilities = cb_server_capabilities;
    c->ServerFormatList = cb_server_format_list;
    c->ServerFormatListResponse = cb_server_format_list_response;
    c->ServerFormatDataRequest = cb_server_format_data_request;
    c->ServerFormatDataResponse = cb_server_format_data_response;
    c->ServerLockClipboardData = cb_server_lock;
    c->ServerUnlockClipboardData = cb_server_unlock;
    c->ServerFileContentsRequest = cb_file_contents_request;
    c->ServerFileContentsResponse = cb_file_contents_response;
    engine->cliprdr.store(c);
}

// Runs when FreeRDP ends the capability exchange. wait_for_activation polls this flag on the
// connect thread.
void on_activated(void* context, ActivatedEventArgs*) { engine_of(static_cast<rdpContext*>(context))->activated = true; }

// Readiness is cleared before the pointer, so serve_backend and the clipboard handlers stop
// sending before the channel goes away.
void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
    Engine* engine = engine_of(static_cast<rdpContext*>(context));
    if (e == nullptr || e->name == nullptr || std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) != 0) return;
    engine->clipboard_ready.store(false);
    engine->cliprdr.store(nullptr);
}

// ---- instance callbacks (loop thread) ---------------------------------------

bool load_static_channel(freerdp* instance, const char* name, std::vector<const char*> args) {
    // The channel name is prepended as the first argument, as in FreeRDP's command-line form. For
    // example, "rdpsnd" with {"sys:fake"} registers {"rdpsnd", "sys:fake"}. The extended entry
    // point is tried first, then the plain one. The result is true only when FreeRDP's load
    // returns 0.
    rdpSettings* settings = instance->settings;
    args.insert(args.begin(), name);
    if (!freerdp_client_add_static_channel(settings, args.size(), const_cast<char**>(args.data()))) {
        return false;
    }
    ADDIN_ARGV* argv = freerdp_static_channel_collection_find(settings, name);
    auto entry_ex = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(reinterpret_cast<void*>(
        freerdp_load_channel_addin_entry(name, nullptr, nullptr,
                                         FREERDP_ADDIN_CHANNEL_STATIC | FREERDP_ADDIN_CHANNEL_ENTRYEX)));
    if (entry_ex != nullptr) {
        return freerdp_channels_client_load_ex(instance->context->channels, settings, entry_ex, argv) == 0;
    }
    PVIRTUALCHANNELENTRY entry =
        freerdp_load_channel_addin_entry(name, nullptr, nullptr, FREERDP_ADDIN_CHANNEL_STATIC);
    if (entry == nullptr) return false;
    return freerdp_channels_client_load(instance->context->channels, settings, entry, argv) == 0;
}

// Registered in do_connect as FreeRDP's addin provider. It returns the drive entry for the "drive"
// DeviceServiceEntry with no subsystem, and the registered dynamic channel for its own name when
// the dynamic flag is set. Any other request falls back to FreeRDP's built-in static table.
PVIRTUALCHANNELENTRY addin_provider(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags) {
    DriveDeviceEntry drive = g_drive_entry.load();
    if (drive != nullptr && name != nullptr && std::strcmp(name, "drive") == 0 && subsystem == nullptr &&
        type != nullptr && std::strcmp(type, "DeviceServiceEntry") == 0) {
        // Function-pointer types are converted through void*, because the entry types differ.
        return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void*>(drive));
    }
    {
        std::lock_guard lock(g_dvc_mutex);
        if (g_dvc_entry != nullptr && name != nullptr && g_dvc_name == name && subsystem == nullptr &&
            type == nullptr && (flags & FREERDP_ADDIN_CHANNEL_DYNAMIC) != 0) {
            return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void*>(g_dvc_entry));
        }
    }
    return freerdp_channels_load_static_addin_entry(name, subsystem, type, flags);
}

// Called inside freerdp_connect before the transport opens, and again on FreeRDP's internal retry.
// Events are subscribed first, then channels are loaded in a fixed order: audio (optional),
// clipboard (required), drives and dynamic channels. Returning FALSE aborts the connect.
BOOL pre_connect(freerdp* instance) {
    Engine* e = engine_of(instance);
    rdpContext* context = instance->context;
    PubSub_SubscribeChannelConnected(context->pubSub, on_channel_connected);
    PubSub_SubscribeChannelDisconnected(context->pubSub, on_channel_disconnected);
    PubSub_SubscribeActivated(context->pubSub, on_activated);

    // Audio output first: the fake backend answers the server and drops sound.
    if (!load_static_channel(instance, "rdpsnd", {"sys:fake"})) {
        spdlog::warn("Audio output channel could not be loaded");
    }
    // Clipboard, always.
    if (!load_static_channel(instance, CLIPRDR_SVC_CHANNEL_NAME, {})) return FALSE;
    spdlog::info("Clipboard redirection enabled");
    // Drives, only when mapped and a drive device is available.
    if (!e->cfg.drives.empty()) {
        // With no drive entry the connect goes on without drives, and the shared state is made to
        // match.
        if (g_drive_entry.load() == nullptr) {
            spdlog::warn("Drive redirection is not available; {} drive(s) not mapped", e->cfg.drives.size());
            // `drive list` shows only drives that are really redirected.
            std::unique_lock lock(e->ch.shared->mutex);
            e->ch.shared->value.drives.clear();
        } else {
            rdpSettings* s = instance->settings;
            freerdp_settings_set_bool(s, FreeRDP_DeviceRedirection, TRUE);
            freerdp_settings_set_bool(s, FreeRDP_RedirectDrives, TRUE);
            for (const DriveSpec& d : e->cfg.drives) {
                // On success the structure stays in the settings' device collection, so only the
                // failure path below frees it and its strings.
                auto* drive = static_cast<RDPDR_DRIVE*>(calloc(1, sizeof(RDPDR_DRIVE)));
                if (drive == nullptr) return FALSE;
                drive->Type = RDPDR_DTYP_FILESYSTEM;
                drive->Name = _strdup(d.name.c_str());
                drive->Path = _strdup(d.path.c_str());
                if (drive->Name == nullptr || drive->Path == nullptr ||
                    !freerdp_device_collection_add(s, reinterpret_cast<RDPDR_DEVICE*>(drive))) {
                    free(drive->Name);
                    free(drive->Path);
                    free(drive);
                    return FALSE;
                }
            }
            if (!load_static_channel(instance, "rdpdr", {})) return FALSE;
            // A counter for the log line only, numbering the configured drives 1, 2, … in config
            // order.
            std::uint32_t id = 1;
            for (const DriveSpec& d : e->cfg.drives) {
                spdlog::info("Drive redirection enabled: {} -> \\\\TSCLIENT\\{} (device_id={})", d.path, d.name, id++);
            }
        }
    }
    // Dynamic channels, only with automation.
    if (e->cfg.dynamic_channels) {
        freerdp_settings_set_bool(instance->settings, FreeRDP_SupportDynamicChannels, TRUE);
        // The name is copied under the lock, so a concurrent set_dynamic_channel_entry cannot
        // change it while FreeRDP reads it.
        std::string dvc_name;
        {
            std::lock_guard lock(g_dvc_mutex);
            if (g_dvc_entry != nullptr) dvc_name = g_dvc_name;
        }
        if (!dvc_name.empty()) {
            const char* argv[] = {dvc_name.c_str()};
            if (!freerdp_client_add_dynamic_channel(instance->settings, 1, const_cast<char**>(argv))) return FALSE;
        }
        // drdynvc is loaded even when no dynamic channel entry was registered.
        if (!load_static_channel(instance, "drdynvc", {})) return FALSE;
        spdlog::info("Dynamic Virtual Channel enabled for automation");
    }
    return TRUE;
}

// Resets the primary window's invalid region at the start of each update, so end_paint copies only
// what this update drew. Before post_connect has set up the GDI it does nothing.
BOOL begin_paint(rdpContext* context) {
    rdpGdi* gdi = context->gdi;
    if (gdi == nullptr || gdi->primary == nullptr) return TRUE;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

// Clips the region the update drew to the desktop and copies it out. Example on a 10-pixel-wide
// desktop: x=-5, w=20 gives x=0 and r=min(15,10)=10, so columns 0..9 are copied. A region lying
// wholly outside the desktop is skipped.
BOOL end_paint(rdpContext* context) {
    rdpGdi* gdi = context->gdi;
    if (gdi == nullptr || gdi->primary == nullptr) return TRUE;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (hwnd->invalid->null) return TRUE;
    const INT32 width = static_cast<INT32>(gdi->width), height = static_cast<INT32>(gdi->height);
    INT32 x = std::max<INT32>(hwnd->invalid->x, 0);
    INT32 y = std::max<INT32>(hwnd->invalid->y, 0);
    INT32 r = std::min<INT32>(hwnd->invalid->x + hwnd->invalid->w, width);
    INT32 b = std::min<INT32>(hwnd->invalid->y + hwnd->invalid->h, height);
    if (r <= x || b <= y) return TRUE;
    engine_of(context)->frame_update(gdi->primary_buffer, gdi->stride, static_cast<std::uint32_t>(x),
                                             static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(r - x),
                                             static_cast<std::uint32_t>(b - y));
    return TRUE;
}

// Allocates a zeroed RGBA buffer of w*h*4 bytes plus 16, with a stride of w*4, and hands it to the
// GDI with free as its releaser. For 1024x768 that is 3,145,728 + 16 bytes. Only when the GDI
// refuses is it freed here. Either failure records a setup_failure text, which do_connect reports.
bool make_frame_buffer(freerdp* instance, std::uint32_t w, std::uint32_t h, bool resize) {
    auto* buffer = static_cast<BYTE*>(calloc(static_cast<std::size_t>(w) * h * 4 + 16, 1));
    if (buffer == nullptr) {
        engine_of(instance)->setup_failure =
            "could not allocate the " + std::to_string(w) + "x" + std::to_string(h) + " desktop image";
        return false;
    }
    const BOOL ok = resize ? gdi_resize_ex(instance->context->gdi, w, h, w * 4, PIXEL_FORMAT_RGBA32, buffer, free)
                           : gdi_init_ex(instance, PIXEL_FORMAT_RGBA32, w * 4, buffer, free);
    if (!ok) {
        free(buffer);
        engine_of(instance)->setup_failure =
            "could not set up graphics for a " + std::to_string(w) + "x" + std::to_string(h) + " desktop";
        return false;
    }
    // The shared image is replaced with a zeroed one of the new size, so later frame_update copies
    // use matching bounds.
    engine_of(instance)->frame_resize(w, h);
    return true;
}

// Runs when the server changes the desktop size. The GDI is resized to the size FreeRDP has stored
// in the settings.
BOOL desktop_resize(rdpContext* context) {
    rdpSettings* s = context->settings;
    return make_frame_buffer(context->instance, freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth),
                             freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight), true)
               ? TRUE
               : FALSE;
}

// The frame buffer is made before the paint hooks are installed, so no update reaches end_paint
// without a GDI to read from.
BOOL post_connect(freerdp* instance) {
    rdpSettings* s = instance->settings;
    if (!make_frame_buffer(instance, freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth),
                           freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight), false)) {
        return FALSE;
    }
    instance->update->BeginPaint = begin_paint;
    instance->update->EndPaint = end_paint;
    instance->update->DesktopResize = desktop_resize;
    return TRUE;
}

// Freeing the GDI also releases the frame buffer, through the free callback given in
// make_frame_buffer.
void post_disconnect(freerdp* instance) { gdi_free(instance); }

// Returns TRUE without changing the credentials, so FreeRDP uses the ones apply_settings stored
// instead of asking for them.
BOOL no_prompt(freerdp*, char**, char**, char**) { return TRUE; }

// The local address of the session's TCP connection ("ip:port", "[ip6]:port"),
// found through the transport's socket event; FreeRDP's own record of the
// client address (without the port) when the socket cannot be reached.
std::string local_tcp_address(rdpContext* context) {
    // Takes the first event handle backed by a connected stream socket with an IPv4 or IPv6 local
    // address. Handles without a file descriptor, and sockets of other types or families, are
    // skipped.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    const DWORD n = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS);
    for (DWORD i = 0; i < n; ++i) {
        const int fd = GetEventFileDescriptor(handles[i]);
        if (fd < 0) continue;
        int type = 0;
        socklen_t type_len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) continue;
        char ip[INET6_ADDRSTRLEN] = {};
        char port[16] = {};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, ip, sizeof ip, port, sizeof port,
                          NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            continue;
        }
        return addr.ss_family == AF_INET6 ? "[" + std::string(ip) + "]:" + port : std::string(ip) + ":" + port;
    }
    const char* ip = freerdp_settings_get_string(context->settings, FreeRDP_ClientAddress);
    return ip != nullptr ? ip : "unknown";
}

// Called once the TLS handshake has the server's certificate: the first point
// after the TCP connect at which FreeRDP hands control back.
int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD) {
    // Returns 0 to refuse the certificate and 2 to accept it. On FreeRDP's internal retry
    // block_retry is set, so the retry ends here.
    Engine* e = engine_of(instance);
    if (e->block_retry) return 0;  // a second logon attempt is never made
    spdlog::debug("TCP connection established from {}", local_tcp_address(instance->context));
    // The SHA-256 fingerprint is checked against the configured known hosts for this host and
    // port. A refusal text becomes a TlsError failure.
    const std::string fingerprint = certificate_sha256_from_pem(data, length);
    if (auto refused = check_known_host(e->cfg.known_hosts, e->cfg.host, e->cfg.port, fingerprint)) {
        e->cert_failure = Failure{FailureKind::TlsError, *refused};
        return 0;
    }
    // From here on a failure counts as happening after TLS. The error observer and do_connect's
    // failure order depend on this flag.
    e->cert_accepted = true;
    spdlog::debug("TLS connection established");
    return 2;
}

// Runs inside freerdp_client_context_new, before do_connect has stored the engine pointer. It
// therefore only installs the callbacks.
BOOL client_new(freerdp* instance, rdpContext*) {
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->PostDisconnect = post_disconnect;
    instance->Authenticate = no_prompt;
    instance->GatewayAuthenticate = no_prompt;
    instance->VerifyX509Certificate = verify_certificate;
    return TRUE;
}

// ---- connect ------------------------------------------------------------------

std::optional<Failure> resolve(const std::string& host, std::uint16_t port, std::vector<sockaddr_storage>& found) {
    // Appends every address getaddrinfo returns, skipping any too large for sockaddr_storage. A
    // lookup error returns gai_strerror's text as an Io failure, and so does a result with no
    // usable address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return Failure{FailureKind::Io, gai_strerror(rc)};
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage a{};
        std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
        found.push_back(a);
    }
    freeaddrinfo(res);
    if (found.empty()) return Failure{FailureKind::Io, "could not resolve to any address"};
    return std::nullopt;
}

// Two endpoints match only with the same family, port and address. Ports are compared as stored,
// in network order on both sides. Families other than IPv4 and IPv6 never match.
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

// FreeRDP's blocking reads during the connection sequence (TLS, CredSSP, the
// capability exchange) do not watch its abort event: a peer that accepts the
// TCP connection and then stays silent would hold them for as long as it
// lives. Shutting the session's TCP socket down ends those reads at once. The
// socket is found among the process's descriptors by its peer, the server.
void shut_down_server_sockets(const std::vector<sockaddr_storage>& server) {
    // Every entry under /proc/self/fd is tried. Non-numeric names and the directory's own
    // descriptor are skipped. getpeername fails for anything that is not a connected socket. The
    // socket is shut down, not closed, so its descriptor stays valid for whoever holds it. Any
    // descriptor in the process whose peer is one of the server's addresses is matched.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        for (const auto& addr : server) {
            if (same_endpoint(peer, addr)) {
                ::shutdown(static_cast<int>(fd), SHUT_RDWR);
                break;
            }
        }
    }
    ::closedir(dir);
}

// After FreeRDP reports that the connection failed before TLS, find the
// operating system's reason with one plain connect; nullopt when the server
// does accept TCP connections.
std::optional<std::string> tcp_failure_reason(const std::string& host, std::uint16_t port) {
    // Tries each address once. The first successful connect returns nullopt; otherwise the errno
    // of the last attempt is reported as strerror text followed by "(os error N)". The 5-second
    // send timeout also bounds how long each connect may block on Linux.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
        return "could not resolve to any address";
    }
    int err = ECONNREFUSED;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        err = rc == 0 ? 0 : errno;
        ::close(fd);
        if (rc == 0) break;
    }
    freeaddrinfo(res);
    if (err == 0) return std::nullopt;
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Copies the session's configuration into FreeRDP's settings before the connect. Certificate
// checks are left to verify_certificate through external certificate management, with no automatic
// acceptance. Automatic reconnection is off. Channel redirection flags start off here and are
// switched on by pre_connect only for the channels it loads.
void apply_settings(Engine& e, rdpSettings* s) {
    const Config& c = e.cfg;
    freerdp_settings_set_string(s, FreeRDP_ServerHostname, c.host.c_str());
    freerdp_settings_set_uint32(s, FreeRDP_ServerPort, c.port);
    freerdp_settings_set_string(s, FreeRDP_Username, c.username.c_str());
    freerdp_settings_set_string(s, FreeRDP_Password, c.password.c_str());
    // A missing domain is stored as a null string, which leaves the setting unset.
    freerdp_settings_set_string(s, FreeRDP_Domain, c.domain ? c.domain->c_str() : nullptr);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, c.width);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, c.height);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopScaleFactor, 0);
    freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
    // Security: TLS and CredSSP, never standard RDP security.
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_ExtSecurity, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_SmartcardLogon, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_ExternalCertificateManagement, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_IgnoreCertificate, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_AutoAcceptCertificate, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, FALSE);
    // FreeRDP gets the temporary directory do_connect created, so it writes no certificate store
    // elsewhere.
    freerdp_settings_set_string(s, FreeRDP_ConfigPath, e.config_dir.c_str());
    // Client identity and keyboard.
    freerdp_settings_set_uint32(s, FreeRDP_ClientBuild, 0);
    freerdp_settings_set_string(s, FreeRDP_ClientHostname, "glasshand");
    freerdp_settings_set_uint32(s, FreeRDP_KeyboardType, 4);
    freerdp_settings_set_uint32(s, FreeRDP_KeyboardSubType, 0);
    freerdp_settings_set_uint32(s, FreeRDP_KeyboardFunctionKey, 12);
    freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, 0x409);
    freerdp_settings_set_string(s, FreeRDP_ImeFileName, "");
    freerdp_settings_set_string(s, FreeRDP_ClientProductId, "");
    freerdp_settings_set_string(s, FreeRDP_ClientDir, "");
    freerdp_settings_set_uint32(s, FreeRDP_OsMajorType, 3);  // OSMAJORTYPE_MACINTOSH
    freerdp_settings_set_bool(s, FreeRDP_AutoLogonEnabled, TRUE);
    // Sound is not played: the server is told so, and the audio channel's
    // fake backend drops whatever still arrives.
    freerdp_settings_set_bool(s, FreeRDP_AudioPlayback, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_AudioCapture, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_RemoteConsoleAudio, FALSE);
    // Performance flags 0x86: no full-window drag, no menu animations, font smoothing.
    freerdp_settings_set_bool(s, FreeRDP_DisableWallpaper, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_DisableFullWindowDrag, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_DisableMenuAnims, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_DisableThemes, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_AllowFontSmoothing, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_AllowDesktopComposition, FALSE);
    freerdp_settings_set_uint32(s, FreeRDP_PerformanceFlags, 0x86);
    // Graphics: plain bitmap updates into our own RGBA buffer.
    freerdp_settings_set_bool(s, FreeRDP_SoftwareGdi, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_GfxH264, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_GfxAVC444, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_SupportDisplayControl, FALSE);
    // Channels are loaded by hand in pre_connect, in the system's order.
    freerdp_settings_set_bool(s, FreeRDP_RedirectClipboard, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_DeviceRedirection, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_RedirectDrives, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_SupportDynamicChannels, FALSE);
}

}  // namespace

// Checks run in a fixed order, and the first failure is returned. NUL characters are rejected
// because these strings reach C APIs through c_str, where a NUL would cut them short. A host
// starting with '/' or '|' is refused. Example: an empty host passes the NUL checks and returns
// "host must not be empty".
std::optional<std::string> validate(const Config& c) {
    auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (has_nul(c.host)) return "host must not contain a NUL character";
    if (has_nul(c.username)) return "username must not contain a NUL character";
    if (has_nul(c.password)) return "password must not contain a NUL character";
    if (c.domain && has_nul(*c.domain)) return "domain must not contain a NUL character";
    if (c.host.empty()) return "host must not be empty";
    if (c.host[0] == '/' || c.host[0] == '|') return "host must be a host name or an IP address";
    for (unsigned char ch : c.host) {
        if (ch < 0x20 || ch == 0x7F) return "host must not contain control characters";
    }
    if (c.width == 0 || c.height == 0) return "desktop width and height must not be 0";
    return std::nullopt;
}

// Affects every later connect in the process.
void set_drive_device_entry(DriveDeviceEntry entry) { g_drive_entry.store(entry); }

// A null name is stored as an empty name. pre_connect then adds no dynamic channel, although
// addin_provider still compares names against it.
void set_dynamic_channel_entry(const char* name, DynamicChannelEntry entry) {
    std::lock_guard lock(g_dvc_mutex);
    g_dvc_name = name != nullptr ? name : "";
    g_dvc_entry = entry;
}

// Each failing step returns the Outcome with ok left false. The steps are: resolve, make a
// temporary configuration directory, create the context, connect under the watchdog, then wait for
// activation. The order of the failure checks after a failed connect decides which reason is
// reported.
Outcome Engine::do_connect() {
    Outcome out;
    auto fail = [&out](Failure f) {
        out.kind = f.kind;
        out.text = std::move(f.text);
    };
    if (auto f = resolve(cfg.host, cfg.port, server_addresses)) {
        fail(*f);
        return out;
    }
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/glasshand-rdp-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        fail(Failure{FailureKind::Io, std::strerror(errno)});
        return out;
    }
    config_dir = tmpl;

    RDP_CLIENT_ENTRY_POINTS ep{};
    ep.Size = sizeof(ep);
    ep.Version = RDP_CLIENT_INTERFACE_VERSION;
    ep.ContextSize = sizeof(EngineContext);
    ep.ClientNew = client_new;
    ctx = freerdp_client_context_new(&ep);
    if (ctx == nullptr) {
        // A missing HOME and XDG_CONFIG_HOME gets its own message, since the plain text would give
        // no hint of it.
        const char* home = std::getenv("HOME");
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        if ((home == nullptr || *home == '\0') && (xdg == nullptr || *xdg == '\0')) {
            fail(Failure{FailureKind::ConnectionFailed,
                         "could not create the RDP client: neither HOME nor XDG_CONFIG_HOME is set"});
        } else {
            fail(Failure{FailureKind::ConnectionFailed, "could not create the RDP client"});
        }
        return out;
    }
    // Set before freerdp_connect, whose callbacks all reach the engine through engine_of.
    reinterpret_cast<EngineContext*>(ctx)->engine = this;
    // The provider is registered again for each connect. It reads only process-wide entries.
    freerdp_register_addin_provider(addin_provider, 0);
    apply_settings(*this, ctx->settings);

    // From here until the session is active the connect can be aborted from
    // other threads: by its deadline, or because the process is ending.
    {
        // The instance is published before the watchdog starts, so an early abort can already
        // reach it.
        std::lock_guard lock(connect_mutex);
        connecting = ctx->instance;
    }
    // The watchdog runs until connect_over is set, and is joined before timed_out and aborted are
    // read.
    std::thread watchdog([this] { watch_connect_deadline(); });

    // FreeRDP retries the whole connection once by itself when the transport
    // fails after the certificate was accepted (which is how a rejected NLA
    // password shows). That would count a wrong password twice against the
    // account: once the first attempt has failed there, the retry is refused
    // at its certificate check, before any credentials are sent.
    set_thread_error_observer([this](std::string_view text) {
        // The observer sees FreeRDP's error log text on this thread. It acts only after the
        // certificate was accepted, and only once. The accepted certificate is cleared from the
        // settings, so the retry does not carry the earlier acceptance over.
        if (!cert_accepted || block_retry) return;
        if (text.find("ERRCONNECT_CONNECT_TRANSPORT_FAILED") == std::string_view::npos) return;
        first_transport_failure = FREERDP_ERROR_CONNECT_TRANSPORT_FAILED;
        block_retry = true;
        freerdp_settings_set_string(ctx->settings, FreeRDP_AcceptedCert, nullptr);
        freerdp_settings_set_uint32(ctx->settings, FreeRDP_AcceptedCertLength, 0);
    });
    // Blocks through TLS, CredSSP and the capability exchange. PreConnect, VerifyX509Certificate
    // and PostConnect are called from inside it.
    BOOL ok = freerdp_connect(ctx->instance);
    // The observer is removed at once, so error text from later FreeRDP calls on this thread does
    // not reach a lambda bound to this engine.
    set_thread_error_observer(nullptr);
    // FreeRDP only needs its private configuration directory while it checks
    // the certificate: remove it now, so that nothing is left behind when the
    // process ends before this thread does.
    remove_config_dir();
    // Over TLS without NLA, freerdp_connect returns before the server has
    // checked the password: the connect has succeeded only once the session is
    // active.
    std::string not_active;
    // On a failed wait, not_active holds the reason, unless a setup_failure was recorded first.
    if (ok && !wait_for_activation(not_active)) ok = FALSE;
    {
        std::lock_guard lock(connect_mutex);
        // Set under the lock and followed by notify_all, so the watchdog's predicate sees it and
        // the watchdog exits. After this, abort_connect refuses further requests.
        connect_over = true;
        connecting = nullptr;
    }
    connect_cv.notify_all();
    watchdog.join();

    // A timeout or abort wins even when ok came back true. Example: a connect_limit of 25000 ms
    // reads "timed out after 25 s without an active session".
    if (timed_out || aborted) {
        fail(Failure{FailureKind::ConnectionFailed,
                     timed_out ? fmt::format("timed out after {:g} s without an active session",
                                             static_cast<double>(cfg.connect_limit.count()) / 1000.0)
                               : std::string("the daemon is shutting down")});
        return out;
    }
    // The size is read back from the settings, which FreeRDP may have changed from the requested
    // size during the connect.
    if (ok) {
        out.ok = true;
        out.width = freerdp_settings_get_uint32(ctx->settings, FreeRDP_DesktopWidth);
        out.height = freerdp_settings_get_uint32(ctx->settings, FreeRDP_DesktopHeight);
        return out;
    }

    // Order of reasons: known-host refusal, our own setup failure, no activation, first transport
    // failure after TLS, then FreeRDP's last error code.
    const UINT32 err = freerdp_get_last_error(ctx);
    if (cert_failure) {
        fail(*cert_failure);
    } else if (setup_failure) {
        fail(Failure{FailureKind::ConnectionFailed, *setup_failure});
    } else if (!not_active.empty()) {
        fail(Failure{FailureKind::ConnectionFailed, not_active});
    } else if (first_transport_failure) {
        // A rejected NLA logon looks exactly like this.
        fail(Failure{FailureKind::ConnectionFailed,
                     error_text(*first_transport_failure) +
                         " The server may have refused the user name or password."});
    } else if (!cert_accepted && (err == FREERDP_ERROR_CONNECT_FAILED || err == FREERDP_ERROR_DNS_NAME_NOT_FOUND ||
                                  err == FREERDP_ERROR_DNS_ERROR || err == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED)) {
        // FreeRDP does not keep the operating system's reason: when the TCP
        // connection itself fails, report that reason.
        if (auto reason = tcp_failure_reason(cfg.host, cfg.port)) {
            // When a plain TCP connect does succeed, FreeRDP's error name is reported instead.
            fail(Failure{FailureKind::Io, *reason});
        } else {
            fail(Failure{FailureKind::ConnectionFailed, error_text(err)});
        }
    } else if (err == FREERDP_ERROR_TLS_CONNECT_FAILED) {
        // A TLS handshake failure is the one FreeRDP error code reported as TlsError.
        fail(Failure{FailureKind::TlsError, error_text(err)});
    } else if (err == FREERDP_ERROR_SUCCESS) {
        // FreeRDP gave no reason. Before the secure channel, that is its own
        // set-up failing (its codecs are sized for the desktop).
        fail(Failure{FailureKind::ConnectionFailed,
                     cert_accepted ? std::string("the server ended the connection during the set-up of the session")
                                   : fmt::format("the RDP client could not be set up for a {}x{} desktop",
                                                 cfg.width, cfg.height)});
    } else {
        // Any other code is reported with its FreeRDP name and text.
        fail(Failure{FailureKind::ConnectionFailed, error_text(err)});
    }
    return out;
}

// Pumps FreeRDP's events in waits of up to 50 ms on the connect thread, so the paints that set
// painted arrive here. Example: activated at time t with no paint yet sets the paint deadline to
// t+2000 ms, and the wait returns true once it passes. The wait has no deadline of its own: the
// watchdog ends it by aborting. Failures caused by our own callbacks leave why empty, so
// do_connect reports setup_failure instead.
bool Engine::wait_for_activation(std::string& why) {
    // Active means: the capability exchange has ended (FreeRDP's Activated
    // event) and the server has painted the desktop. A server that refuses the
    // logon only after the capability exchange (TLS without NLA) ends the
    // connection in between. A server that paints nothing for a while after
    // activation still counts as connected once that while has passed.
    std::optional<std::chrono::steady_clock::time_point> paint_deadline;
    while (!activated || !painted) {
        if (activated && !paint_deadline) paint_deadline = std::chrono::steady_clock::now() + kFirstPaintWait;
        if (paint_deadline && std::chrono::steady_clock::now() >= *paint_deadline) break;
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        const DWORD n = freerdp_get_event_handles(ctx, handles, MAXIMUM_WAIT_OBJECTS);
        // No event handles means the transport is already gone.
        if (n == 0) {
            why = "the connection ended before the session became active";
            return false;
        }
        WaitForMultipleObjects(n, handles, FALSE, 50);
        if (!freerdp_check_event_handles(ctx) || freerdp_shall_disconnect(ctx->instance)) {
            if (setup_failure) return false;
            // Error info from the server, when there is any, is added to the reason by name.
            const UINT32 info = freerdp_error_info(ctx->instance);
            const char* name = info != ERRINFO_SUCCESS && info != ERRINFO_NONE ? freerdp_get_error_info_name(info)
                                                                                : nullptr;
            why = "the server ended the connection before the session became active";
            if (name != nullptr) why += std::string(" (") + name + ")";
            why += "; it may have refused the user name or password";
            return false;
        }
    }
    return true;
}

// Only the first request counts: once the connect is over, or a timeout or abort has been
// recorded, later calls do nothing.
void Engine::abort_connect(bool timeout) {
    {
        std::lock_guard lock(connect_mutex);
        if (connect_over || timed_out || aborted) return;
        if (timeout) {
            timed_out = true;
        } else {
            aborted = true;
        }
    }
    connect_cv.notify_all();
}

// Runs beside the connect: once the deadline passes or an abort is asked for,
// it keeps cancelling the connect until FreeRDP gives up (a socket made after
// the first attempt is shut down by the next one).
void Engine::watch_connect_deadline() {
    // Waits up to cfg.connect_limit for the connect to end or an abort. When the limit passes
    // first, timed_out is set. After that it aborts the instance and shuts down the server's
    // sockets every 100 ms until connect_over, releasing the lock during each wait.
    std::unique_lock lock(connect_mutex);
    const bool ended = connect_cv.wait_for(lock, cfg.connect_limit, [this] { return connect_over || aborted; });
    if (connect_over) return;
    if (!ended) {
        timed_out = true;
        spdlog::warn("Connect to {}:{} timed out; aborting", cfg.host, cfg.port);
    }
    while (!connect_over) {
        if (connecting != nullptr) freerdp_abort_connect(connecting);
        shut_down_server_sockets(server_addresses);
        connect_cv.wait_for(lock, std::chrono::milliseconds(100), [this] { return connect_over; });
    }
}

// The backend queue is closed first, so channel-thread posts made during the teardown are dropped.
// cliprdr is cleared before the context is freed, so nothing loads a channel pointer into freed
// memory. It can be called more than once: ctx and config_dir are reset.
void Engine::release() {
    {
        std::lock_guard lock(backend_mutex);
        backend_open = false;
        backend_queue.clear();
    }
    if (ctx != nullptr) {
        cliprdr.store(nullptr);
        freerdp_client_context_free(ctx);
        ctx = nullptr;
    }
    remove_config_dir();
}

// Replaces the shared image with a zeroed one under the shared mutex's exclusive lock.
void Engine::frame_resize(std::uint32_t w, std::uint32_t h) {
    auto& shared = *ch.shared;
    std::unique_lock lock(shared.mutex);
    shared.value.image = FrameBuffer::zeroed(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
}

// Copies the updated rectangle into the shared image at the same coordinates, clipped to the
// image. Example on an 800x600 image: x=790, w=20 gives w=10. A rectangle starting outside the
// image is dropped. The source rows use FreeRDP's stride, and the destination rows use width*4.
void Engine::frame_update(const BYTE* src, std::uint32_t stride, std::uint32_t x, std::uint32_t y,
                          std::uint32_t w, std::uint32_t h) {
    painted = true;
    auto& shared = *ch.shared;
    std::unique_lock lock(shared.mutex);
    FrameBuffer& fb = shared.value.image;
    if (x >= fb.width || y >= fb.height) return;
    w = std::min<std::uint32_t>(w, fb.width - x);
    h = std::min<std::uint32_t>(h, fb.height - y);
    const std::size_t row = static_cast<std::size_t>(fb.width) * 4;
    for (std::uint32_t r = 0; r < h; ++r) {
        std::memcpy(fb.bytes.data() + (y + r) * row + static_cast<std::size_t>(x) * 4,
                    src + static_cast<std::size_t>(y + r) * stride + static_cast<std::size_t>(x) * 4,
                    static_cast<std::size_t>(w) * 4);
    }
}

// The wake event, backend and command notify are set up before the connect, since clipboard
// callbacks and commands may arrive while it runs. On every early exit the command channel is
// closed before the outcome is sent. A caller that sees the outcome then finds the session's
// commands already refused.
void Engine::run() {
    primitives_set_hints(PRIMITIVES_ONLY_CPU);
    wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    backend = std::make_unique<clipboard::AgentClipboardBackend>(
        ch.shared->value.clipboard,
        clipboard::ChannelProxy{[this](clipboard::BackendMessage m) { post_backend(std::move(m)); }});
    ch.commands.set_notify([w = wake] { SetEvent(w); });

    spdlog::info("Connecting to {}:{}", cfg.host, cfg.port);
    Outcome outcome = do_connect();
    if (!outcome.ok) {
        release();
        ch.commands.set_notify(nullptr);
        ch.commands.close();
        CloseHandle(wake);
        ch.connected.send(std::move(outcome));
        return;
    }
    spdlog::info("RDP connection established to {}", cfg.host);
    // send returns false when nobody receives the outcome.
    if (!ch.connected.send(outcome)) {
        // The caller has gone (its request was cancelled): nobody owns the session.
        spdlog::info("Connect caller went away; disconnecting");
        freerdp_disconnect(ctx->instance);
        release();
        ch.commands.set_notify(nullptr);
        ch.commands.close();
        CloseHandle(wake);
        return;
    }
    run_loop();
    CloseHandle(wake);
}

// Sends each event through FreeRDP on the loop thread and records, from the transport's byte
// counter, how many bytes each one wrote. The counter is read once first and that value discarded,
// so each later reading covers one event.
void Engine::handle_input(const std::vector<InputEvent>& events) {
    spdlog::debug("Frame processor received {} input events", events.size());
    rdpInput* input = ctx->input;
    // FreeRDP encodes each event and writes its fast-path frame at once, on this
    // thread; the transport's byte counter gives each frame's length. No lock of
    // the shared state is needed for it.
    std::vector<ULONG> frames;
    frames.reserve(events.size());
    bool ok = true;
    (void)freerdp_get_transport_sent(ctx, TRUE);
    for (const InputEvent& ev : events) {
        BOOL sent = FALSE;
        if (const auto* k = std::get_if<KeyboardEvent>(&ev)) {
            // Release takes precedence over down, and the extended flag is added on top of either.
            UINT16 flags = (k->flags & KBDFLAGS_RELEASE) ? KBD_FLAGS_RELEASE : KBD_FLAGS_DOWN;
            if (k->flags & KBDFLAGS_EXTENDED) flags |= KBD_FLAGS_EXTENDED;
            sent = freerdp_input_send_keyboard_event(input, flags, k->scancode);
        } else if (const auto* u = std::get_if<UnicodeEvent>(&ev)) {
            sent = freerdp_input_send_unicode_keyboard_event(
                input, (u->flags & KBDFLAGS_RELEASE) ? KBD_FLAGS_RELEASE : 0, u->code);
        } else if (const auto* m = std::get_if<MouseEvent>(&ev)) {
            sent = freerdp_input_send_mouse_event(input, wire_pointer_flags(*m), m->x, m->y);
        }
        // The first event FreeRDP refuses ends the batch. Events before it have already been sent.
        if (!sent) {
            ok = false;
            break;
        }
        frames.push_back(freerdp_get_transport_sent(ctx, TRUE));
    }
    if (!ok) {
        spdlog::error("Failed to process input: {}", error_text(freerdp_get_last_error(ctx)));
        spdlog::debug("Sending {} input response frames", 0);
        return;
    }
    spdlog::debug("Input processing generated {} outputs", frames.size());
    spdlog::debug("Sending {} input response frames", frames.size());
    for (ULONG bytes : frames) spdlog::debug("Sending input frame of {} bytes", bytes);
}

// The local text is stored before the channel check. A set that reports "Clipboard not available"
// still leaves the text for a later copy. Locks are taken in the same order everywhere: the shared
// state's lock first, then the clipboard's.
void Engine::handle_clipboard_set(ClipboardSet& cmd) {
    spdlog::debug("Clipboard set: {} chars", cmd.text.size());
    {
        std::shared_lock read(ch.shared->mutex);
        auto& clip = *ch.shared->value.clipboard;
        std::lock_guard lock(clip.mutex);
        clip.value.local_text = cmd.text;
    }
    // Nothing goes out on the clipboard channel before the server has said it
    // is ready: a server without a clipboard drops the whole session for it.
    CliprdrClientContext* c = clipboard_ready.load() ? cliprdr.load() : nullptr;
    if (c == nullptr || c->ClientFormatList == nullptr) {
        cmd.reply.send(ClipboardSetReply{std::string("Clipboard not available")});
        return;
    }
    CLIPRDR_FORMAT format{};
    // Only Unicode text is announced. The server asks for the data afterwards with a format data
    // request, which reaches the backend through cb_server_format_data_request.
    format.formatId = clipboard::CF_UNICODETEXT_ID;
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    list.numFormats = 1;
    list.formats = &format;
    const UINT rc = c->ClientFormatList(c, &list);
    if (rc != CHANNEL_RC_OK) {
        // The announcement did not go out: the server will never ask for the text.
        cmd.reply.send(ClipboardSetReply{"initiate_copy failed: channel error " + std::to_string(rc)});
        return;
    }
    cmd.reply.send(ClipboardSetReply{std::nullopt});
}

// Text already received from the server is answered at once. Otherwise the reply is parked in
// pending_get, a deadline is set, and the server is asked for Unicode text. The channel pointer is
// read before the locks are taken.
void Engine::handle_clipboard_get(ClipboardGet& cmd) {
    spdlog::debug("Clipboard get requested");
    CliprdrClientContext* c = clipboard_ready.load() ? cliprdr.load() : nullptr;
    {
        std::shared_lock read(ch.shared->mutex);
        auto& clip = *ch.shared->value.clipboard;
        std::lock_guard lock(clip.mutex);
        if (clip.value.remote_text) {
            cmd.reply.send(ClipboardGetReply{clip.value.remote_text, std::nullopt});
            return;
        }
        if (c == nullptr || c->ClientFormatDataRequest == nullptr) {
            cmd.reply.send(ClipboardGetReply{std::nullopt, std::string("Clipboard not available")});
            return;
        }
        clip.value.pending_get = std::move(cmd.reply);  // an earlier waiting get is dropped unanswered
    }
    // The deadline is set before the request goes out, so the loop's timeout already accounts for
    // it.
    get_deadline = std::chrono::steady_clock::now() + cfg.clipboard_get_limit;
    CLIPRDR_FORMAT_DATA_REQUEST req{};
    req.msgType = CB_FORMAT_DATA_REQUEST;
    req.dataLen = 4;
    req.requestedFormatId = clipboard::CF_UNICODETEXT_ID;
    const UINT rc = c->ClientFormatDataRequest(c, &req);
    // On a send failure the parked reply is taken back under the same locks. If something else
    // already took and answered it, the reply is empty and nothing more is sent.
    if (rc != CHANNEL_RC_OK) {
        const std::string text = "initiate_paste failed: channel error " + std::to_string(rc);
        spdlog::error("{}", text);
        sync::OneShotSender<ClipboardGetReply> reply;
        {
            std::shared_lock read(ch.shared->mutex);
            auto& clip = *ch.shared->value.clipboard;
            std::lock_guard lock(clip.mutex);
            reply = std::move(clip.value.pending_get);
        }
        get_deadline.reset();
        if (reply) reply.send(ClipboardGetReply{std::nullopt, text});
    }
}

// Does nothing until the deadline has passed. The reply is taken out under the locks and answered
// outside them. If the data arrived in time and pending_get was already answered, nothing is sent.
void Engine::expire_clipboard_get() {
    if (!get_deadline || std::chrono::steady_clock::now() < *get_deadline) return;
    get_deadline.reset();
    sync::OneShotSender<ClipboardGetReply> reply;
    {
        std::shared_lock read(ch.shared->mutex);
        auto& clip = *ch.shared->value.clipboard;
        std::lock_guard lock(clip.mutex);
        reply = std::move(clip.value.pending_get);
    }
    if (reply) {
        reply.send(ClipboardGetReply{std::nullopt,
                                     std::string("the server did not send its clipboard data in time")});
    }
}

// Handles queued commands one after another until the queue is empty, which keeps the loop
// running. A closed queue ends the loop. So does the shutdown command, which also disconnects here
// and marks the end as graceful, so run_loop neither disconnects again nor reports a drop.
bool Engine::serve_commands(bool& graceful) {
    // Returns false when the loop must end.
    while (true) {
        auto polled = ch.commands.try_receive();
        using Status = sync::TryReceive<SessionCommand>::Status;
        if (polled.status == Status::empty) return true;
        if (polled.status == Status::closed) return false;
        SessionCommand& cmd = *polled.item;
        if (auto* in = std::get_if<SendInput>(&cmd)) {
            handle_input(in->events);
        } else if (auto* set = std::get_if<ClipboardSet>(&cmd)) {
            handle_clipboard_set(*set);
        } else if (auto* get = std::get_if<ClipboardGet>(&cmd)) {
            handle_clipboard_get(*get);
        } else {
            spdlog::info("Shutdown command received");
            graceful = true;
            freerdp_disconnect(ctx->instance);
            return false;
        }
    }
}

// The queue is swapped out under the lock and sent without holding it, so the backend can keep
// posting meanwhile. The channel is looked up again for each message, so a disconnect in the
// middle of a batch drops the remaining messages.
void Engine::serve_backend() {
    std::deque<clipboard::BackendMessage> pending;
    {
        std::lock_guard lock(backend_mutex);
        pending.swap(backend_queue);
    }
    for (auto& m : pending) {
        CliprdrClientContext* c = clipboard_ready.load() ? cliprdr.load() : nullptr;
        switch (m.kind) {
        case clipboard::BackendMessage::Kind::InitiateCopy: {
            spdlog::debug("Backend: InitiateCopy with {} formats", m.formats.size());
            if (c == nullptr || c->ClientFormatList == nullptr) break;
            std::vector<CLIPRDR_FORMAT> formats(m.formats.size());
            for (std::size_t i = 0; i < m.formats.size(); ++i) {
                formats[i].formatId = m.formats[i].id;
                // Name pointers point into the message's own strings, which outlive the
                // ClientFormatList call.
                formats[i].formatName = m.formats[i].name ? m.formats[i].name->data() : nullptr;
            }
            CLIPRDR_FORMAT_LIST list{};
            list.msgType = CB_FORMAT_LIST;
            list.numFormats = static_cast<UINT32>(formats.size());
            list.formats = formats.empty() ? nullptr : formats.data();
            c->ClientFormatList(c, &list);
            break;
        }
        case clipboard::BackendMessage::Kind::FormatData: {
            spdlog::debug("Backend: FormatData");
            if (c == nullptr || c->ClientFormatDataResponse == nullptr) break;
            CLIPRDR_FORMAT_DATA_RESPONSE resp{};
            resp.msgType = CB_FORMAT_DATA_RESPONSE;
            // An error response carries no data, and an empty response gets a null data pointer.
            resp.msgFlags = m.is_error ? CB_RESPONSE_FAIL : CB_RESPONSE_OK;
            resp.dataLen = m.is_error ? 0 : static_cast<UINT32>(m.data.size());
            resp.requestedFormatData = m.is_error || m.data.empty() ? nullptr : m.data.data();
            c->ClientFormatDataResponse(c, &resp);
            break;
        }
        case clipboard::BackendMessage::Kind::InitiatePaste: {
            spdlog::debug("Backend: InitiatePaste for {}", m.format_id);
            if (c == nullptr || c->ClientFormatDataRequest == nullptr) break;
            CLIPRDR_FORMAT_DATA_REQUEST req{};
            req.msgType = CB_FORMAT_DATA_REQUEST;
            req.dataLen = 4;
            req.requestedFormatId = m.format_id;
            c->ClientFormatDataRequest(c, &req);
            break;
        }
        }
    }
}

// Each round waits on FreeRDP's handles plus the wake event, then serves commands, FreeRDP's input
// and backend messages in a rotating order, then expires an overdue clipboard get. Ending the loop
// closes the commands, drops the parked reply and releases the context. The daemon is told of the
// drop unless the end was graceful.
void Engine::run_loop() {
    spdlog::info("Frame processor started");
    bool graceful = false;
    bool terminated = false;
    std::mt19937 rng(std::random_device{}());
    bool running = true;
    while (running) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        // One slot is left free for the wake event.
        DWORD n = freerdp_get_event_handles(ctx, handles, MAXIMUM_WAIT_OBJECTS - 1);
        if (n == 0) {
            spdlog::error("Failed to read PDU: {}", "no event handles");
            break;
        }
        handles[n++] = wake;
        DWORD timeout = 1000;
        if (get_deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *get_deadline - std::chrono::steady_clock::now());
            // Waits at most 1000 ms, and less when a clipboard get is pending. Example: 250 ms
            // left gives a 251 ms wait; a deadline already past gives 0. The extra millisecond
            // makes the wait end after the deadline, not just before it.
            timeout = static_cast<DWORD>(std::clamp<long long>(left.count() + 1, 0, 1000));
        }
        WaitForMultipleObjects(n, handles, FALSE, timeout);
        // The reset comes before serving, so a wake set while commands or backend messages are
        // being served stays signalled for the next wait.
        ResetEvent(wake);
        // Start at a random source so that neither a flood of graphics nor a
        // flood of commands can starve the other.
        const int first = static_cast<int>(rng() % 3);
        // The loop stops the rotation as soon as any source ends the session.
        for (int k = 0; k < 3 && running; ++k) {
            switch ((first + k) % 3) {
            case 0:
                if (!serve_commands(graceful)) running = false;
                break;
            case 1:
                // Error info from the server counts as a termination: it is logged as a warning,
                // and the "stopped" line is skipped. Otherwise FreeRDP's last error is logged as a
                // read failure.
                if (!freerdp_check_event_handles(ctx) || freerdp_shall_disconnect(ctx->instance)) {
                    const UINT32 info = freerdp_error_info(ctx->instance);
                    if (info != ERRINFO_SUCCESS && info != ERRINFO_NONE) {
                        terminated = true;
                        const char* name = freerdp_get_error_info_name(info);
                        spdlog::warn("Session terminated: {}", name ? name : std::to_string(info));
                    } else {
                        const UINT32 err = freerdp_get_last_error(ctx);
                        spdlog::error("Failed to read PDU: {}",
                                      err ? error_text(err) : std::string("the connection ended"));
                    }
                    running = false;
                }
                break;
            case 2:
                serve_backend();
                break;
            }
        }
        // Checked after every round, since a timeout does not signal any handle.
        if (running) expire_clipboard_get();
    }

    // graceful is true only when a shutdown command ended the loop.
    if (!terminated) spdlog::info("Frame processor stopped (graceful={})", graceful);
    // From here on the session's commands fail at once; queued ones are dropped
    // (a waiting clipboard caller sees its reply closed).
    ch.commands.set_notify(nullptr);
    // Closed before draining: commands that arrive later are refused at once, and the queued ones
    // are destroyed with their reply senders.
    ch.commands.close();
    while (ch.commands.try_receive().status == sync::TryReceive<SessionCommand>::Status::item) {
    }
    {
        std::shared_lock read(ch.shared->mutex);
        auto& clip = *ch.shared->value.clipboard;
        std::lock_guard lock(clip.mutex);
        // Dropping the parked sender closes a waiting clipboard caller's reply.
        clip.value.pending_get.reset();
    }
    // A graceful end has already disconnected in serve_commands.
    if (!graceful) freerdp_disconnect(ctx->instance);
    release();
    if (!graceful) {
        if (!terminated) spdlog::info("Notifying daemon of connection drop");
        // Every end that is not graceful notifies the daemon, including a termination by the
        // server, which skips only the log line.
        if (ch.drop_notifier) ch.drop_notifier->blocking_send(sync::Notice{});
    }
}

namespace {

// Session threads are detached. The process waits for them before it tears
// down logging (wait_for_threads), and at exit waits a little more for those
// still running (a disconnect that is still sending its shutdown PDUs) so that
// they finish before the libraries they use are torn down.
std::mutex g_live_mutex;
// Notified by each session thread after it has removed its engine from the set.
std::condition_variable g_live_cv;
// Engines whose thread has not finished yet. An engine is added before its thread starts, and
// removed and destroyed under g_live_mutex.
std::set<Engine*> g_live_engines;

// Registered with atexit in start. It waits at most 5 seconds, and the result is ignored.
void wait_for_engines_at_exit() { (void)wait_for_threads(std::chrono::seconds(5)); }

}  // namespace

namespace {
// Connect limit in milliseconds, 25000 unless changed. It is atomic because the setter and readers
// may run on different threads.
std::atomic<std::int64_t> g_connect_limit_ms{25000};
}  // namespace

std::chrono::milliseconds default_connect_limit() { return std::chrono::milliseconds(g_connect_limit_ms.load()); }

void set_default_connect_limit(std::chrono::milliseconds limit) { g_connect_limit_ms.store(limit.count()); }

// Asks every live engine to abort. Engines whose connect is over ignore it. Holding g_live_mutex
// keeps each engine alive for the call, since a session thread destroys its engine only under that
// mutex.
void abort_connects() {
    std::lock_guard lock(g_live_mutex);
    for (Engine* e : g_live_engines) e->abort_connect(false);
}

// Returns true when every session thread has finished within the limit.
bool wait_for_threads(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_live_mutex);
    return g_live_cv.wait_for(lock, limit, [] { return g_live_engines.empty(); });
}

// Process-wide set-up runs once. atexit hooks run in reverse order of registration, so registering
// the wait last makes it run before the libraries set up here are torn down. The engine is added
// to the live set before its thread starts, so wait_for_threads and abort_connects see it at once.
// The detached thread owns the engine and destroys it under g_live_mutex once run returns.
void start(Config config, Channels channels) {
    static std::once_flag once;
    std::call_once(once, [] {
        // Everything that tears itself down at exit (spdlog, OpenSSL, WinPR's
        // SSL state, WLog) is
        // set up before the exit hook is registered, so the hook runs first.
        (void)spdlog::default_logger_raw();
        OPENSSL_init_crypto(0, nullptr);
        winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
        install_freerdp_log_forwarding();
        std::atexit(wait_for_engines_at_exit);
    });
    auto engine = std::make_unique<Engine>();
    engine->cfg = std::move(config);
    engine->ch = std::move(channels);
    Engine* raw = engine.get();
    {
        std::lock_guard lock(g_live_mutex);
        g_live_engines.insert(raw);
    }
    // The lock_guard is still held when the engine is reset, so abort_connects never sees a
    // destroyed engine.
    std::thread([e = std::move(engine)]() mutable {
        e->run();
        std::lock_guard lock(g_live_mutex);
        g_live_engines.erase(e.get());
        e.reset();
        g_live_cv.notify_all();
    }).detach();
}

}  // namespace glasshand_daemon::rdp_session::engine
