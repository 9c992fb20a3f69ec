#pragma once
// The clipboard channel backend: what the session does when the server
// announces, asks for or delivers clipboard data. Only CF_UNICODETEXT is
// exchanged. The backend never writes to the connection: it hands messages to
// the session loop through its proxy.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "glasshand_daemon/rdp_session.hpp"

namespace glasshand_daemon::rdp_session::clipboard {

struct BackendMessage {
    enum class Kind { InitiateCopy, FormatData, InitiatePaste };
    Kind kind = Kind::InitiateCopy;
    std::vector<ClipboardFormat> formats;  // InitiateCopy
    std::vector<std::uint8_t> data;        // FormatData
    bool is_error = false;                 // FormatData
    std::uint32_t format_id = 0;           // InitiatePaste
};

// The backend's way to the session loop; a message sent after the loop has
// ended is dropped.
struct ChannelProxy {
    std::function<void(BackendMessage)> tx;
    void send_clipboard_message(BackendMessage m) const {
        if (tx) tx(std::move(m));
    }
};

class AgentClipboardBackend {
public:
    AgentClipboardBackend(SharedClipboard state, ChannelProxy proxy)
        : state_(std::move(state)), proxy_(std::move(proxy)) {}

    static constexpr const char* temporary_directory() { return ".cliprdr"; }
    static constexpr std::uint32_t client_capabilities() { return 0x02; }  // CB_USE_LONG_FORMAT_NAMES

    void on_ready();
    void on_request_format_list();
    void on_process_negotiated_capabilities();
    void on_remote_copy(const std::vector<ClipboardFormat>& formats);
    void on_format_data_request(std::uint32_t format_id);
    void on_format_data_response(const std::uint8_t* data, std::size_t size, bool is_error);
    void on_file_contents_request();
    void on_file_contents_response();
    void on_lock();
    void on_unlock();

private:
    SharedClipboard state_;
    ChannelProxy proxy_;
};

std::string describe_formats(const std::vector<ClipboardFormat>& formats);

}  // namespace glasshand_daemon::rdp_session::clipboard
