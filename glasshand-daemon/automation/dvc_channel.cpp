/*
 * Connects the automation channel to FreeRDP's dynamic virtual channel (drdynvc) machinery and to
 * the shared state that tracks requests. register_automation_plugin hands drdynvc a Plugin, and
 * drdynvc later calls Initialize, which opens a listener under kChannelName. Each incoming
 * connection gets a heap-allocated Channel whose callbacks feed received bytes into
 * DvcSharedState::process and report closure through DvcSharedState::close. Each connection calls
 * start, which gives it a fresh link number and makes it the open channel, so a later connection
 * supersedes an earlier one. AutomationChannel exposes the same state to the RDP session as a
 * DynamicChannel so the session loop can drain queued writes.
 */
#include "glasshand_daemon/automation/dvc_channel.hpp"

#include <freerdp/dvc.h>
#include <winpr/stream.h>
#include <winpr/wtsapi.h>

#include <spdlog/spdlog.h>

#include <new>

namespace glasshand_daemon::automation {

namespace {

constexpr char kChannelName[] = "Glasshand::Automation";
// Keeps the name registered with FreeRDP and the name the rest of the daemon uses identical,
// checked at compile time.
static_assert(std::string_view(kChannelName) == kAutomationChannelName);

// FreeRDP hands back the interface pointers it was given; each box puts the interface first and a
// pointer to our object beside it, so the object is found from the interface.
struct Plugin;
struct Channel;

struct PluginBox {
    IWTSPlugin iface;
    Plugin* self;
};
struct ListenerBox {
    IWTSListenerCallback iface;
    Plugin* self;
};
struct ChannelBox {
    IWTSVirtualChannelCallback iface;
    Channel* self;
};

struct Plugin {
    // plugin and listener_callback are the two interfaces handed to drdynvc, and their self
    // pointers point back to this object. state is shared with every Channel this plugin accepts.
    PluginBox plugin{};
    ListenerBox listener_callback{};
    std::shared_ptr<DvcSharedState> state;
    IWTSVirtualChannelManager* manager = nullptr;
    IWTSListener* listener = nullptr;  // owned by drdynvc
};

// One open channel. Freed in OnClose, which drdynvc calls exactly once per accepted channel (also
// when the session ends).
struct Channel {
    ChannelBox callback{};
    std::shared_ptr<DvcSharedState> state;
    // The number returned by start. process, close and the pending requests use it to tell this
    // channel apart from an older or newer one.
    std::uint64_t link = 0;
};

UINT on_data_received(IWTSVirtualChannelCallback* callback, wStream* data) {
    Channel* ch = reinterpret_cast<ChannelBox*>(callback)->self;
    // A null stream carries nothing to process and is ignored.
    if (data == nullptr) return CHANNEL_RC_OK;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(Stream_Pointer(data));
    // Passes the bytes from the stream's current position to its end; the stream is not advanced
    // here.
    ch->state->process(ch->link, std::span<const std::uint8_t>(bytes, Stream_GetRemainingLength(data)));
    return CHANNEL_RC_OK;  // an error here would drop the whole session
}

// There is nothing to do on open, because the channel was already set up and registered with the
// state when the connection was accepted.
UINT on_open(IWTSVirtualChannelCallback*) { return CHANNEL_RC_OK; }

UINT on_close(IWTSVirtualChannelCallback* callback) {
    Channel* ch = reinterpret_cast<ChannelBox*>(callback)->self;
    // close runs first and takes the state's lock, so the writer captured for this channel is no
    // longer in use when the object is freed below.
    ch->state->close(ch->link);
    delete ch;
    return CHANNEL_RC_OK;
}

UINT on_new_channel_connection(IWTSListenerCallback* listener_callback, IWTSVirtualChannel* channel, BYTE*,
                               BOOL* accept, IWTSVirtualChannelCallback** out_callback) {
    Plugin* plugin = reinterpret_cast<ListenerBox*>(listener_callback)->self;
    // An allocation failure rejects the connection instead of throwing through FreeRDP's C
    // callbacks.
    auto* ch = new (std::nothrow) Channel();
    if (ch == nullptr) {
        *accept = FALSE;
        return CHANNEL_RC_NO_MEMORY;
    }
    ch->callback.iface.OnDataReceived = on_data_received;
    ch->callback.iface.OnOpen = on_open;
    ch->callback.iface.OnClose = on_close;
    ch->callback.self = ch;
    ch->state = plugin->state;

    std::uint32_t id = 0;
    // Without a manager or GetChannelId the id stays 0. In this code the id appears only in log
    // lines and in what channel_id() returns.
    if (plugin->manager != nullptr && plugin->manager->GetChannelId != nullptr)
        id = plugin->manager->GetChannelId(channel);
    // The writer runs only on the session's loop thread, inside drain_outgoing, under the state's
    // lock; close() takes the same lock before this channel is freed.
    ch->link = ch->state->start(id, [channel](std::span<const std::uint8_t> bytes) -> std::uint32_t {
        if (bytes.empty()) return CHANNEL_RC_OK;  // a zero-length write would close the channel
        // Write takes a 32-bit length, so a larger buffer is refused rather than truncated.
        if (bytes.size() > 0xFFFFFFFFu) return CHANNEL_RC_NO_MEMORY;
        return channel->Write(channel, static_cast<ULONG>(bytes.size()), bytes.data(), nullptr);
    });
    *accept = TRUE;
    *out_callback = &ch->callback.iface;
    return CHANNEL_RC_OK;
}

UINT plugin_initialize(IWTSPlugin* iface, IWTSVirtualChannelManager* manager) {
    Plugin* plugin = reinterpret_cast<PluginBox*>(iface)->self;
    // A repeated Initialize keeps the first listener. After a failed CreateListener the listener
    // is reset to null, so a later call tries again.
    if (plugin->listener != nullptr) return CHANNEL_RC_OK;  // already listening
    plugin->manager = manager;
    const UINT rc =
        manager->CreateListener(manager, kChannelName, 0, &plugin->listener_callback.iface, &plugin->listener);
    if (rc != CHANNEL_RC_OK) {
        spdlog::error("Failed to listen for the automation channel: error {:#x}", rc);
        plugin->listener = nullptr;
    } else {
        spdlog::debug("Listening for the automation channel");
    }
    return rc;
}

// Connection and disconnection need no work here; cleanup happens for each channel in on_close.
UINT plugin_connected(IWTSPlugin*) { return CHANNEL_RC_OK; }
UINT plugin_disconnected(IWTSPlugin*, DWORD) { return CHANNEL_RC_OK; }

UINT plugin_terminated(IWTSPlugin* iface) {
    // Frees the Plugin and its reference to the shared state. The listener belongs to drdynvc and
    // is not released here.
    delete reinterpret_cast<PluginBox*>(iface)->self;
    return CHANNEL_RC_OK;
}

}  // namespace

unsigned int register_automation_plugin(IDRDYNVC_ENTRY_POINTS* entry_points, std::shared_ptr<DvcSharedState> state) {
    // A missing entry table, a missing RegisterPlugin or a null state is reported as a bad handle
    // before anything is allocated.
    if (entry_points == nullptr || entry_points->RegisterPlugin == nullptr || !state) return CHANNEL_RC_BAD_INIT_HANDLE;
    auto* plugin = new (std::nothrow) Plugin();
    if (plugin == nullptr) return CHANNEL_RC_NO_MEMORY;
    plugin->plugin.iface.Initialize = plugin_initialize;
    plugin->plugin.iface.Connected = plugin_connected;
    plugin->plugin.iface.Disconnected = plugin_disconnected;
    plugin->plugin.iface.Terminated = plugin_terminated;
    plugin->plugin.self = plugin;
    plugin->listener_callback.iface.OnNewChannelConnection = on_new_channel_connection;
    plugin->listener_callback.self = plugin;
    plugin->state = std::move(state);
    const UINT rc = entry_points->RegisterPlugin(entry_points, kChannelName, &plugin->plugin.iface);
    if (rc != CHANNEL_RC_OK) {
        spdlog::error("Failed to register the automation channel plug-in: error {:#x}", rc);
        // On failure the plug-in is freed here; on success it lives until plugin_terminated.
        delete plugin;
    } else {
        spdlog::debug("Automation channel plug-in registered");
    }
    return rc;
}

namespace {

// The automation channel as an RDP session's dynamic channel.
class AutomationChannel final : public rdp_session::DynamicChannel {
public:
    // Each method forwards to the shared state, so the session loop and the channel callbacks work
    // on the same queue and pending table.
    explicit AutomationChannel(std::shared_ptr<DvcSharedState> state) : state_(std::move(state)) {}
    std::string name() const override { return kChannelName; }
    unsigned int register_plugin(void* entry_points) override {
        return register_automation_plugin(static_cast<IDRDYNVC_ENTRY_POINTS*>(entry_points), state_);
    }
    void set_wake(std::function<void()> wake) override { state_->set_wake(std::move(wake)); }
    void drain_outgoing() override { state_->drain_outgoing(); }
    void close_outgoing() override { state_->close_outgoing(); }

private:
    std::shared_ptr<DvcSharedState> state_;
};

}  // namespace

std::shared_ptr<rdp_session::DynamicChannel> dynamic_channel_for(std::shared_ptr<DvcSharedState> state) {
    // A null state gives no channel.
    if (!state) return nullptr;
    return std::make_shared<AutomationChannel>(std::move(state));
}

}  // namespace glasshand_daemon::automation
