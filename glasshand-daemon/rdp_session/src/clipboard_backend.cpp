/*
 * Turns the clipboard channel's events into changes of the shared clipboard state and into
 * messages for the session loop. Each handler that touches the state holds the state's mutex while
 * it does so, and anything meant for the server goes through the proxy instead of straight onto
 * the channel. A copy on the server replaces the remembered remote formats, drops the cached
 * remote text and notifies any listener. A data response caches the decoded text and answers the
 * get that waits for it, if there is one.
 */
#include "clipboard_backend.hpp"

#include <spdlog/spdlog.h>

#include "clipboard_text.hpp"

namespace glasshand_daemon::rdp_session::clipboard {

// Renders the list for debug logs: for example, one unnamed format 13 gives [ClipboardFormat { id:
// 13, name: None }], and an empty list gives [].
std::string describe_formats(const std::vector<ClipboardFormat>& formats) {
    std::string out = "[";
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (i != 0) out += ", ";
        out += "ClipboardFormat { id: " + std::to_string(formats[i].id) + ", name: ";
        out += formats[i].name ? "Some(\"" + *formats[i].name + "\")" : std::string("None");
        out += " }";
    }
    return out + "]";
}

void AgentClipboardBackend::on_ready() { spdlog::info("CLIPRDR clipboard ready"); }

void AgentClipboardBackend::on_request_format_list() {
    spdlog::debug("Backend: on_request_format_list");
    std::lock_guard lock(state_->mutex);
    BackendMessage m;
    m.kind = BackendMessage::Kind::InitiateCopy;
    // With no local text the list goes out empty, so the server sees an empty client clipboard.
    if (state_->value.local_text) m.formats.push_back({CF_UNICODETEXT_ID, std::nullopt});
    proxy_.send_clipboard_message(std::move(m));
}

void AgentClipboardBackend::on_process_negotiated_capabilities() { spdlog::debug("Backend: negotiated capabilities"); }

void AgentClipboardBackend::on_remote_copy(const std::vector<ClipboardFormat>& formats) {
    spdlog::debug("Backend: remote copied, formats: {}", describe_formats(formats));
    std::lock_guard lock(state_->mutex);
    auto& st = state_->value;
    st.remote_formats = formats;
    // The cached text belongs to the previous copy, so the next get must ask the server again.
    st.remote_text.reset();
    if (st.clipboard_changed_tx) st.clipboard_changed_tx->send(sync::Notice{});
}

void AgentClipboardBackend::on_format_data_request(std::uint32_t format_id) {
    spdlog::debug("Backend: format data request for {}", format_id);
    std::lock_guard lock(state_->mutex);
    BackendMessage m;
    m.kind = BackendMessage::Kind::FormatData;
    // Only CF_UNICODETEXT is served, and only once local text is set; any other id, or no text
    // yet, gets an error response.
    if (format_id == CF_UNICODETEXT_ID && state_->value.local_text) {
        m.data = encode_unicode_text(*state_->value.local_text);
    } else {
        m.is_error = true;
    }
    proxy_.send_clipboard_message(std::move(m));
}

void AgentClipboardBackend::on_format_data_response(const std::uint8_t* data, std::size_t size, bool is_error) {
    spdlog::debug("Backend: format data response, is_error={}", is_error);
    std::lock_guard lock(state_->mutex);
    auto& st = state_->value;
    std::optional<std::string> text;
    if (!is_error) text = decode_unicode_text(data, size);
    if (text) {
        spdlog::debug("Received clipboard text: {} chars", text->size());
        st.remote_text = *text;
    }
    // The waiting reply is moved out under the lock, so a second response finds none. A failed or
    // undecodable response still answers it, with no text.
    sync::OneShotSender<ClipboardGetReply> reply = std::move(st.pending_get);
    if (reply) reply.send(ClipboardGetReply{std::move(text), std::nullopt});
}

void AgentClipboardBackend::on_file_contents_request() {
    spdlog::debug("Backend: file contents request (not supported)");
}
void AgentClipboardBackend::on_file_contents_response() {
    spdlog::debug("Backend: file contents response (not supported)");
}
void AgentClipboardBackend::on_lock() { spdlog::debug("Backend: lock"); }
void AgentClipboardBackend::on_unlock() { spdlog::debug("Backend: unlock"); }

}  // namespace glasshand_daemon::rdp_session::clipboard
