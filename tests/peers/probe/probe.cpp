// A minimal RDP client used by the peers' own tests to check what xfreerdp cannot show: the pixels
// that arrive at a client, and Unicode keyboard input (sent only when the server advertises it).
//
// Usage: glasshand-test-rdp-probe HOST PORT USER tls|nla WIDTH HEIGHT [DVC-NAME]
// (password on stdin's first line). With DVC-NAME it listens for that dynamic channel.
// Then JSON commands on stdin, JSON lines on stdout:
//   {"cmd":"pixel","x":..,"y":..} -> {"reply":"pixel","rgb":[r,g,b]}
//   {"cmd":"unicode","unit":N}    -> sends the unit pressed and released
//   {"cmd":"key","scancode":N}    -> sends the key pressed and released
//   {"cmd":"save","path":P}       -> writes the frame as a binary PPM file
//   {"cmd":"dvc_send","text":T}   -> writes T on the dynamic channel
//   {"cmd":"dvc_close"}           -> closes the dynamic channel (a write of 0 bytes)
//   {"cmd":"quit"}
// Dynamic channel events: {"event":"dvc_open"}, {"event":"dvc_data","text":T}, {"event":"dvc_closed"}.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/dvc.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Runs one FreeRDP client session with software GDI so that tests can read exact pixels, send key
// and Unicode input, and optionally talk over one named dynamic channel. The main thread owns the
// connection. It waits on FreeRDP's event handles plus g_wake, the wake event set by a detached
// stdin reader. The reader queues lines in g_lines under g_mutex, and the loop swaps the queue out
// and runs each command in order. out() can be reached from the channel callbacks as well as the
// loop, so stdout writes are serialised. The dynamic channel pointer lives in g_dvc under its own
// mutex.
std::mutex g_mutex;
// Filled by the reader thread and emptied in one swap per loop pass.
std::deque<std::string> g_lines;
// Set once stdin reaches EOF; the loop then quits when nothing is left queued.
std::atomic<bool> g_input_done{false};
// A manual-reset event: it stays signalled until the loop resets it.
HANDLE g_wake = nullptr;

// Keeps each JSON reply on its own whole line when callbacks and the loop print at once.
std::mutex g_out_mutex;

// The replace handler turns invalid UTF-8, such as raw channel bytes, into U+FFFD instead of
// throwing. The flush lets the reading side see each line at once.
void out(const json& j) {
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ---- the dynamic channel listener ----------------------------------------------------------

std::string g_dvc_name;
// Guards only g_dvc. It is held for the read or write of the pointer, never across a channel call.
std::mutex g_dvc_mutex;
// Set by dvc_on_new_channel and cleared by dvc_on_close.
IWTSVirtualChannel* g_dvc = nullptr;  // the open channel, if any
// Holds -1 when no channel was open, otherwise the Write result; dvc_close reports it as rc.
int64_t g_last_write_rc = 0;

UINT dvc_on_data(IWTSVirtualChannelCallback*, wStream* data) {
    // The text is built from the stream's remaining bytes with an explicit length, so embedded
    // zero bytes are kept and counted in bytes.
    std::string text(reinterpret_cast<const char*>(Stream_Pointer(data)), Stream_GetRemainingLength(data));
    out({{"event", "dvc_data"}, {"text", text}, {"bytes", text.size()}});
    return CHANNEL_RC_OK;
}
UINT dvc_on_open(IWTSVirtualChannelCallback*) { return CHANNEL_RC_OK; }
// Clearing the pointer before printing lets the dvc_close command see the channel as gone once
// Write returns.
UINT dvc_on_close(IWTSVirtualChannelCallback*) {
    {
        std::lock_guard<std::mutex> lock(g_dvc_mutex);
        g_dvc = nullptr;
    }
    out({{"event", "dvc_closed"}});
    return CHANNEL_RC_OK;
}
IWTSVirtualChannelCallback g_channel_callback = {dvc_on_data, dvc_on_open, dvc_on_close};

// Accepts every channel the listener is offered. Only one pointer is kept, so a later open
// replaces the earlier one.
UINT dvc_on_new_channel(IWTSListenerCallback*, IWTSVirtualChannel* channel, BYTE*, BOOL* accept,
                        IWTSVirtualChannelCallback** callback) {
    {
        std::lock_guard<std::mutex> lock(g_dvc_mutex);
        g_dvc = channel;
    }
    *accept = TRUE;
    *callback = &g_channel_callback;
    out({{"event", "dvc_open"}});
    return CHANNEL_RC_OK;
}
IWTSListenerCallback g_listener_callback = {dvc_on_new_channel};

UINT plugin_initialize(IWTSPlugin*, IWTSVirtualChannelManager* manager) {
    // Listens under the name given on the command line, which must be set before connecting.
    return manager->CreateListener(manager, g_dvc_name.c_str(), 0, &g_listener_callback, nullptr);
}
UINT plugin_noop(IWTSPlugin*) { return CHANNEL_RC_OK; }
UINT plugin_disconnected(IWTSPlugin*, DWORD) { return CHANNEL_RC_OK; }
// Only initialize does work; the remaining hooks succeed without doing anything.
IWTSPlugin g_plugin = {plugin_initialize, plugin_noop, plugin_disconnected, plugin_noop, plugin_noop,
                       plugin_noop,       nullptr};

UINT probe_dvc_entry(IDRDYNVC_ENTRY_POINTS* entry_points) {
    // The plugin name must match the one addin_provider checks and the one main adds as a dynamic
    // channel.
    return entry_points->RegisterPlugin(entry_points, "glasshand-probe", &g_plugin);
}

// The add-in interface passes every entry point as one function pointer type.
template <typename To, typename From>
To entry_cast(From from) {
    // Copying the bytes is only sound when both pointer types have the same size, which this
    // checks at compile time.
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

PVIRTUALCHANNELENTRY addin_provider(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags) {
    // Only a dynamic lookup for the probe's own name is intercepted; every other add-in comes from
    // the built-in static table.
    if ((flags & FREERDP_ADDIN_CHANNEL_DYNAMIC) && name && std::strcmp(name, "glasshand-probe") == 0)
        return entry_cast<PVIRTUALCHANNELENTRY>(&probe_dvc_entry);
    return freerdp_channels_load_static_addin_entry(name, subsystem, type, flags);
}

// Writes on the open channel; a write of 0 bytes closes it. The lock is not held across the write:
// closing calls the channel's close callback on this thread.
bool dvc_write(const std::string& text) {
    IWTSVirtualChannel* channel;
    {
        std::lock_guard<std::mutex> lock(g_dvc_mutex);
        channel = g_dvc;
    }
    if (!channel) {
        g_last_write_rc = -1;
        return false;
    }
    // Widening to int64 keeps the -1 "no channel" marker apart from any UINT return code.
    g_last_write_rc =
        int64_t(channel->Write(channel, ULONG(text.size()), reinterpret_cast<const BYTE*>(text.data()), nullptr));
    return g_last_write_rc == CHANNEL_RC_OK;
}

// ---- connection ----------------------------------------------------------------------------

BOOL begin_paint(rdpContext*) { return TRUE; }
BOOL end_paint(rdpContext*) { return TRUE; }
BOOL pre_connect(freerdp* instance) {
    // Without a channel name, no channel add-ins are loaded at all.
    if (g_dvc_name.empty()) return TRUE;
    // Only the dynamic channel transport, carrying the probe's own listener.
    auto entry = entry_cast<PVIRTUALCHANNELENTRYEX>(freerdp_load_channel_addin_entry(
        "drdynvc", nullptr, nullptr, FREERDP_ADDIN_CHANNEL_STATIC | FREERDP_ADDIN_CHANNEL_ENTRYEX));
    // A missing drdynvc add-in makes the connection fail rather than run without the requested
    // channel.
    if (!entry) return FALSE;
    return freerdp_channels_client_load_ex(instance->context->channels, instance->context->settings, entry,
                                           instance->context->settings) == 0;
}
BOOL post_connect(freerdp* instance) {
    // RGBA32 gives 4 bytes per pixel with red, green and blue first, the layout that pixel() and
    // the save command read directly.
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
    // The no-op paint hooks keep drawing in the GDI frame buffer, which is read directly, with no
    // presentation step.
    instance->update->BeginPaint = begin_paint;
    instance->update->EndPaint = end_paint;
    return TRUE;
}
DWORD accept_cert(freerdp*, const char*, UINT16, const char*, const char*, const char*, const char*, DWORD) {
    return 2;  // accept for this session only
}
DWORD accept_changed_cert(freerdp*, const char*, UINT16, const char*, const char*, const char*, const char*,
                          const char*, const char*, const char*, DWORD) {
    // Same choice as accept_cert, for a certificate that differs from a stored one.
    return 2;
}
// Returns success without touching the credentials, so those already set in the settings are used
// and no prompt appears.
BOOL no_prompt(freerdp*, char**, char**, char**) { return TRUE; }

bool pixel(rdpContext* ctx, uint32_t x, uint32_t y, uint8_t rgb[3]) {
    rdpGdi* gdi = ctx->gdi;
    // Coordinates outside the current frame, or a missing GDI, give false, which the caller
    // reports as "outside".
    if (!gdi || x >= uint32_t(gdi->width) || y >= uint32_t(gdi->height)) return false;
    // Offset is y*stride + x*4. With stride 5120, x=10 and y=2, that is 10240 + 40 = 10280.
    const uint8_t* p = gdi->primary_buffer + size_t(y) * gdi->stride + size_t(x) * 4;
    rgb[0] = p[0];
    rgb[1] = p[1];
    rgb[2] = p[2];
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Bad arguments and a missing password exit with 2; setup and connect failures exit with 1.
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s HOST PORT USER tls|nla WIDTH HEIGHT [DVC-NAME] (password on stdin)\n", argv[0]);
        return 2;
    }
    if (argc == 8) g_dvc_name = argv[7];
    std::string password;
    // The password is read before the reader thread starts, so its line is never taken as a
    // command.
    if (!std::getline(std::cin, password)) return 2;
    std::string sec = argv[4];

    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CONSOLE);
    WLog_ConfigureAppender(WLog_GetLogAppender(root), "outputstream", const_cast<char*>("stderr"));
    // Library logging goes to stderr, which keeps stdout for JSON lines. Only errors are shown
    // unless WLOG_LEVEL is set.
    if (!getenv("WLOG_LEVEL")) WLog_SetLogLevel(root, WLOG_ERROR);

    // Registered before the context exists, so channel loading during connect already goes through
    // addin_provider.
    freerdp_register_addin_provider(addin_provider, 0);
    freerdp* instance = freerdp_new();
    instance->ContextSize = sizeof(rdpContext);
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->VerifyCertificateEx = accept_cert;
    instance->VerifyChangedCertificateEx = accept_changed_cert;
    instance->Authenticate = no_prompt;
    if (!freerdp_context_new(instance)) return 1;
    rdpSettings* s = instance->context->settings;
    freerdp_settings_set_string(s, FreeRDP_ServerHostname, argv[1]);
    freerdp_settings_set_uint32(s, FreeRDP_ServerPort, uint32_t(std::atoi(argv[2])));
    freerdp_settings_set_string(s, FreeRDP_Username, argv[3]);
    freerdp_settings_set_string(s, FreeRDP_Password, password.c_str());
    freerdp_settings_set_string(s, FreeRDP_Domain, "");
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
    // Any value other than tls or nla leaves all three security layers disabled.
    freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, sec == "tls");
    freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, sec == "nla");
    freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, uint32_t(std::atoi(argv[5])));
    freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, uint32_t(std::atoi(argv[6])));
    freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
    freerdp_settings_set_bool(s, FreeRDP_SoftwareGdi, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_IgnoreCertificate, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, FALSE);
    // With the graphics pipeline off, updates come through the plain drawing path into the GDI
    // buffer.
    freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE);
    // Lossless graphics only, so that pixels can be compared exactly.
    freerdp_settings_set_bool(s, FreeRDP_RemoteFxCodec, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_NSCodec, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_JpegCodec, FALSE);
    if (!g_dvc_name.empty()) {
        freerdp_settings_set_bool(s, FreeRDP_SupportDynamicChannels, TRUE);
        char plugin_name[] = "glasshand-probe";
        char* params[] = {plugin_name};
        // Adding the dynamic channel by the probe's plugin name makes the loader ask
        // addin_provider for it.
        if (!freerdp_client_add_dynamic_channel(s, 1, params)) return 1;
    }

    if (!freerdp_connect(instance)) {
        // The failure is reported on stdout as an event, so the test sees it as JSON rather than
        // only as an exit code.
        out({{"event", "connect_failed"}, {"error", freerdp_get_last_error(instance->context)}});
        freerdp_context_free(instance);
        freerdp_free(instance);
        return 1;
    }

    // Starts unsignalled; the reader sets it for each line and once more at EOF.
    g_wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_lines.push_back(line);
            SetEvent(g_wake);
        }
        // Done is set before the final wake, so the loop sees it on the pass that the wake
        // triggers.
        g_input_done = true;
        SetEvent(g_wake);
    });
    // Detached because getline may block with no end; _exit later ends the process without joining
    // it.
    reader.detach();

    rdpContext* ctx = instance->context;
    bool ready = false;
    bool quit = false;
    while (!quit && !freerdp_shall_disconnect(instance)) {
        HANDLE handles[64];
        // Asking for at most 63 handles leaves one slot of the 64 for g_wake.
        DWORD n = freerdp_get_event_handles(ctx, handles, 63);
        if (n == 0) break;
        handles[n++] = g_wake;
        // The 100 ms timeout lets the readiness scan and the EOF check run even when nothing
        // arrives.
        WaitForMultipleObjects(n, handles, FALSE, 100);
        if (!freerdp_check_event_handles(ctx)) break;
        if (!ready) {
            // Ready once graphics have arrived: the frame buffer starts all black.
            rdpGdi* gdi = ctx->gdi;
            if (gdi && gdi->primary_buffer) {
                const uint8_t* p = gdi->primary_buffer;
                size_t bytes = size_t(gdi->stride) * size_t(gdi->height);
                bool drawn = false;
                // Walks the buffer in 4-byte steps over stride*height bytes and checks only the
                // colour bytes, so alpha alone never counts as drawn.
                for (size_t i = 0; i < bytes && !drawn; i += 4) drawn = (p[i] | p[i + 1] | p[i + 2]) != 0;
                if (drawn) {
                    ready = true;
                    out({{"event", "ready"}, {"width", gdi->width}, {"height", gdi->height}});
                }
            }
        }
        // Resetting before the swap means a line queued after the swap sets the event again and is
        // handled on the next pass, not lost.
        ResetEvent(g_wake);
        std::deque<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            lines.swap(g_lines);
        }
        for (auto& line : lines) {
            // Parsing without exceptions turns bad JSON into a non-object, which ends as an
            // unknown command with an empty reply name.
            json cmd = json::parse(line, nullptr, false);
            std::string name = cmd.is_object() ? cmd.value("cmd", "") : "";
            if (name == "quit") {
                quit = true;
            } else if (name == "pixel") {
                uint8_t rgb[3];
                // Missing coordinates default to 0, the top-left pixel.
                if (pixel(ctx, cmd.value("x", 0u), cmd.value("y", 0u), rgb))
                    out({{"reply", "pixel"}, {"rgb", {rgb[0], rgb[1], rgb[2]}}});
                else
                    out({{"reply", "pixel"}, {"error", "outside"}});
            } else if (name == "save") {
                rdpGdi* gdi = ctx->gdi;
                std::string path = cmd.value("path", "");
                // The PPM header is followed by 3 bytes per pixel, row by row, skipping each
                // pixel's fourth byte.
                FILE* f = path.empty() || !gdi ? nullptr : std::fopen(path.c_str(), "wb");
                if (f) {
                    std::fprintf(f, "P6\n%d %d\n255\n", int(gdi->width), int(gdi->height));
                    for (int y = 0; y < int(gdi->height); ++y)
                        for (int x = 0; x < int(gdi->width); ++x)
                            std::fwrite(gdi->primary_buffer + size_t(y) * gdi->stride + size_t(x) * 4, 1, 3, f);
                    std::fclose(f);
                }
                out({{"reply", "save"}, {"ok", f != nullptr}});
            } else if (name == "dvc_send") {
                out({{"reply", "dvc_send"}, {"ok", dvc_write(cmd.value("text", ""))}});
            } else if (name == "dvc_close") {
                // The library answers the closing write with an error code once the channel is gone,
                // although the close went out: success is the channel being gone.
                bool had_channel = false;
                {
                    std::lock_guard<std::mutex> lock(g_dvc_mutex);
                    // The check before and after the closing write decides success, because the
                    // library's return code here is not reliable.
                    had_channel = g_dvc != nullptr;
                }
                // An empty write asks the library to close the channel; the close callback clears
                // g_dvc.
                dvc_write("");
                bool gone = false;
                {
                    std::lock_guard<std::mutex> lock(g_dvc_mutex);
                    gone = g_dvc == nullptr;
                }
                out({{"reply", "dvc_close"}, {"ok", had_channel && gone}, {"rc", g_last_write_rc}});
            } else if (name == "unicode") {
                uint16_t unit = cmd.value("unit", uint16_t(0));
                // Each command sends a press followed by a release, so no key is left held down.
                freerdp_input_send_unicode_keyboard_event(instance->input, 0, unit);
                freerdp_input_send_unicode_keyboard_event(instance->input, KBD_FLAGS_RELEASE, unit);
                out({{"reply", "unicode"}});
            } else if (name == "key") {
                uint16_t code = cmd.value("scancode", uint16_t(0));
                freerdp_input_send_keyboard_event(instance->input, KBD_FLAGS_DOWN, code);
                freerdp_input_send_keyboard_event(instance->input, KBD_FLAGS_RELEASE, code);
                out({{"reply", "key"}});
            } else {
                out({{"reply", name}, {"error", "unknown command"}});
            }
        }
        // Stdin ending is treated as quit, but only after every queued command has run.
        if (g_input_done && g_lines.empty()) quit = true;
    }
    // The session counts as dropped when the loop ended for any reason other than quit, such as a
    // server disconnect or a failed handle check.
    bool dropped = !quit;
    freerdp_disconnect(instance);
    gdi_free(instance);
    freerdp_context_free(instance);
    freerdp_free(instance);
    out({{"event", "closed"}, {"dropped", dropped}});
    std::fflush(stdout);
    // _exit skips static destructors while the detached reader may still be blocked on stdin.
    _exit(0);
}
