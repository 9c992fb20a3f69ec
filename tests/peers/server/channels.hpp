// Channel helpers of one session: the automation dynamic channel and the drive channel.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <winpr/wtypes.h>

#include "common.hpp"

namespace peer {

class Session;

// Largest channel message the server reads in one piece (the agent's own limit is 1 MiB).
constexpr size_t kMaxChannelMessage = size_t(16) << 20;

// Reads whole messages from a server-side virtual channel handle.
// Returns false when nothing is queued; sets `broken` on a read failure.
bool read_channel_message(HANDLE channel, std::vector<uint8_t>& out, bool& broken);
HANDLE channel_event_handle(HANDLE channel);

// Plays the remote automation agent on the dynamic channel "Glasshand::Automation".
class Agent {
public:
    explicit Agent(Session& session);
    ~Agent();
    void add_handles(std::vector<HANDLE>& handles);
    void poll();
    int next_timeout_ms() const;  // -1: no timer due
    bool handle_command(const json& cmd);
    void on_creation_status(uint32_t channel_id, int32_t status);

private:
    struct Scheduled {
        double due;
        std::string text;
        int generation;  // only sent on the channel instance it was made for
        bool close_after = false;
    };
    bool open(std::string& err);
    void close(const std::string& why);
    void send_text(const std::string& text, const std::string& what);
    void send_handshake(const json& overrides);
    void on_message(const std::vector<uint8_t>& data);
    void answer_request(const json& msg);
    json default_handshake() const;

    Session& session_;
    HANDLE channel_ = nullptr;
    HANDLE event_ = nullptr;
    uint32_t channel_id_ = 0;
    bool opened_ = false;  // the client accepted the channel
    int generation_ = 0;
    bool auto_handshake_ = true;
    json handshake_overrides_ = json::object();
    json rules_ = json::array();
    std::vector<Scheduled> scheduled_;
    bool reopen_pending_ = false;
    bool open_wanted_ = false;
    double reopen_due_ = 0;
};

// Plays the server side of device redirection (MS-RDPEFS) on the static channel "rdpdr".
class Rdpdr {
public:
    explicit Rdpdr(Session& session);
    ~Rdpdr();
    void start();  // opens the channel and sends the server announce
    void add_handles(std::vector<HANDLE>& handles);
    void poll();
    bool handle_command(const json& cmd);

private:
    void on_pdu(const std::vector<uint8_t>& data);
    void on_completion(Reader& r);
    bool write(const std::vector<uint8_t>& pdu);
    void send_core(uint16_t packet_id, const std::vector<uint8_t>& body);
    uint32_t send_irp(uint32_t device_id, uint32_t file_id, uint32_t major, uint32_t minor,
                      const std::vector<uint8_t>& body);

    Session& session_;
    HANDLE channel_ = nullptr;
    HANDLE event_ = nullptr;
    bool started_ = false;
    uint32_t client_id_ = 0x17;
    uint32_t next_completion_ = 1;
    struct Pending {
        uint32_t major;
        uint32_t minor;
        uint32_t info_class;
        std::string cmd;
    };
    std::map<uint32_t, Pending> pending_;
    std::map<uint32_t, json> devices_;
};

}  // namespace peer
