// The FreeRDP side of one session, shared by the files that make it up: the
// engine's state, and the FreeRDP callbacks each file defines for the others.
#pragma once

#include "engine.hpp"
#include "glasshand_daemon/rdp_session/plugins.hpp"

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
#include "freerdp_workarounds.hpp"
#include "known_hosts.hpp"

namespace glasshand_daemon::rdp_session::engine {

// The add-in name under which drdynvc loads the session's dynamic channel.
constexpr const char* kDynamicChannelAddin = "glasshand-dynamic-channel";

// How long a connect waits for the first paint after the capability exchange.
constexpr std::chrono::milliseconds kFirstPaintWait{2000};

struct Failure {
    FailureKind kind = FailureKind::ConnectionFailed;
    std::string text;
};

struct Engine;

struct EngineContext {
    rdpClientContext common;
    Engine* engine;
};

inline Engine* engine_of(rdpContext* context) { return reinterpret_cast<EngineContext*>(context)->engine; }
inline Engine* engine_of(freerdp* instance) { return engine_of(instance->context); }

// "[NAME] text" of a FreeRDP error code.
std::string error_text(UINT32 code);

struct Engine {
    Config cfg;
    Channels ch;
    std::optional<std::chrono::steady_clock::time_point> get_deadline;
    rdpContext* ctx = nullptr;
    HANDLE wake = nullptr;
    std::string config_dir;

    // Plug-ins of this session, reached from FreeRDP's entry points through the session's context.
    DriveDevices* drive_devices() const { return cfg.drive_devices.get(); }
    DynamicChannel* dynamic_channel() const { return cfg.dynamic_channel.get(); }

    // Clipboard channel (set on channel connect, read on the loop thread).
    std::atomic<CliprdrClientContext*> cliprdr{nullptr};
    std::unique_ptr<clipboard::AgentClipboardBackend> backend;
    std::mutex backend_mutex;
    std::deque<clipboard::BackendMessage> backend_queue;
    bool backend_open = true;

    // Connect deadline and abort: the watchdog and abort_connects() reach the
    // instance from other threads while the connect is in progress.
    std::mutex connect_mutex;
    std::condition_variable connect_cv;
    freerdp* connecting = nullptr;
    bool connect_over = false;
    bool timed_out = false;
    bool aborted = false;
    bool activated = false;                          // set by the Activated event, on this thread
    bool painted = false;                            // the first graphics update has arrived
    std::vector<sockaddr_storage> server_addresses;  // set before the connect starts
    std::atomic<int> connect_socket{-1};             // the connection's socket, noted on the connect thread
    std::optional<std::string> setup_failure;        // what failed inside a callback of ours
    std::atomic<bool> clipboard_ready{false};        // the server has sent Monitor Ready

    // Connect bookkeeping (connect thread only).
    bool cert_accepted = false;
    bool block_retry = false;
    std::optional<Failure> cert_failure;
    std::optional<UINT32> first_transport_failure;

    void post_backend(clipboard::BackendMessage m) {
        {
            std::lock_guard lock(backend_mutex);
            if (!backend_open) return;  // the loop has ended: dropped silently
            backend_queue.push_back(std::move(m));
        }
        SetEvent(wake);
    }

    void run();
    Outcome do_connect();
    bool load_channels(freerdp* instance);
    void finish_connect_thread();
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
    void frame_update(const BYTE* src, std::uint32_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                      std::uint32_t h);
    void expire_clipboard_get();
    void release();
    void remove_config_dir() {
        if (config_dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(config_dir, ec);
        config_dir.clear();
    }
};

// ---- defined in channels.cpp ----
// Loads the static channels in the system's order (audio, clipboard, drives,
// dynamic channels) and subscribes to the channel events.
BOOL pre_connect(freerdp* instance);
// FreeRDP's add-in provider: our own drive device and dynamic-channel plug-in.
PVIRTUALCHANNELENTRY addin_provider(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags);

// ---- defined in clipboard_channel.cpp ----
void on_channel_connected(void* context, ChannelConnectedEventArgs* e);
void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e);

// ---- defined in graphics.cpp ----
BOOL post_connect(freerdp* instance);
void post_disconnect(freerdp* instance);

// ---- defined in settings.cpp ----
void apply_settings(Engine& e, rdpSettings* s);

}  // namespace glasshand_daemon::rdp_session::engine
