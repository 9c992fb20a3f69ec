// One RDP connection of the test server: its thread, desktop, input log and channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/server/cliprdr.h>

#include "common.hpp"

namespace peer {

struct Config {
    std::string cert_file;
    std::string key_file;
    std::string sam_file;
    std::string security = "any";  // any | tls | nla
    uint32_t width = 0;            // 0: take the size the client asks for
    uint32_t height = 0;
    std::string agent_channel = "Glasshand::Automation";
    bool unicode_input = true;  // announce Unicode keyboard input (off: like FreeRDP's shadow server)
};

class Agent;
class Rdpdr;

class Session {
public:
    Session(int id, freerdp_peer* client, const Config& config);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // Queues one control command for the session thread (which answers it).
    void post(const json& cmd);
    void request_stop();
    void join();
    bool finished() const { return finished_.load(); }
    bool active() const { return activated_.load() && !finished_.load(); }
    int id() const { return id_; }
    const Config& config() const { return config_; }

    // Used by the channel helpers (session thread only).
    void* vcm() const { return vcm_; }
    uint32_t wts_session_id();
    json base_fields() const { return json{{"session", id_}}; }
    void event(const std::string& name, json fields);

    // Callbacks from FreeRDP (static trampolines find the session through the context).
    BOOL on_capabilities();
    BOOL on_post_connect();
    BOOL on_activate();
    void on_keyboard(UINT16 flags, UINT16 code);
    void on_unicode(UINT16 flags, UINT16 code);
    void on_mouse(UINT16 flags, UINT16 x, UINT16 y, bool extended);
    void on_sync(UINT32 flags);
    void on_refresh(BYTE count, const RECTANGLE_16* areas);
    void on_suppress(BYTE allow, const RECTANGLE_16* area);
    void on_dvc_creation(uint32_t channel_id, int32_t status);

    // Clipboard callbacks (cliprdr thread).
    UINT clip_client_caps(const CLIPRDR_CAPABILITIES* caps);
    UINT clip_client_format_list(const CLIPRDR_FORMAT_LIST* list);
    UINT clip_client_format_list_response(const CLIPRDR_FORMAT_LIST_RESPONSE* resp);
    UINT clip_client_data_request(const CLIPRDR_FORMAT_DATA_REQUEST* req);
    UINT clip_client_data_response(const CLIPRDR_FORMAT_DATA_RESPONSE* resp);
    UINT clip_client_other(const char* what, json fields);

private:
    void run();
    bool setup_settings();
    bool check_tls_credentials();
    void handle_command(const json& cmd);
    void handle_clip_command(const json& cmd);
    void start_cliprdr();

    // Desktop.
    void init_desktop(uint32_t w, uint32_t h);
    uint32_t pattern_pixel(uint32_t x, uint32_t y) const;
    bool send_region(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
    bool clip_rect(const json& cmd, uint32_t& x, uint32_t& y, uint32_t& w, uint32_t& h, std::string& err) const;

    int id_;
    freerdp_peer* client_;
    Config config_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> activated_{false};
    std::atomic<bool> stop_{false};
    void* vcm_ = nullptr;
    void* wake_ = nullptr;  // winpr event: commands queued or stop asked

    std::mutex cmd_mutex_;
    std::deque<json> cmds_;

    uint32_t width_ = 0, height_ = 0;
    std::vector<uint32_t> pixels_;  // 0x00RRGGBB
    bool output_suppressed_ = false;
    int activations_ = 0;

    // Clipboard.
    CliprdrServerContext* cliprdr_ = nullptr;
    std::mutex clip_mutex_;
    std::vector<uint8_t> clip_data_;  // served for CF_UNICODETEXT
    bool clip_has_data_ = false;
    bool clip_fail_ = false;

    std::unique_ptr<Agent> agent_;
    std::unique_ptr<Rdpdr> rdpdr_;
    friend class Agent;
    friend class Rdpdr;
};

}  // namespace peer
