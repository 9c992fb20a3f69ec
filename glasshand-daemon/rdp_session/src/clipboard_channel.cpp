// The clipboard channel: FreeRDP's cliprdr callbacks (channel thread) and the
// clipboard commands and backend messages served on the loop thread.
#include "engine_impl.hpp"

namespace glasshand_daemon::rdp_session::engine {
namespace {

// ---- clipboard channel callbacks (channel thread) --------------------------

Engine* engine_of(CliprdrClientContext* c) { return static_cast<Engine*>(c->custom); }

// Marks the channel ready before anything else. The backend's format list only reaches the loop as
// a queued message, and serve_backend drops queued messages while the channel is not ready, so
// storing the flag later would lose that first list.
UINT cb_monitor_ready(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*) {
    Engine* e = engine_of(c);
    e->clipboard_ready.store(true);
    e->backend->on_ready();
    CLIPRDR_GENERAL_CAPABILITY_SET general{};
    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
    // 12 bytes on the wire: a 2-byte type, a 2-byte length, a 4-byte version and 4-byte flags.
    general.capabilitySetLength = 12;
    general.version = CB_CAPS_VERSION_2;
    general.generalFlags = clipboard::AgentClipboardBackend::client_capabilities();
    CLIPRDR_CAPABILITIES caps{};
    caps.msgType = CB_CLIP_CAPS;
    caps.cCapabilitiesSets = 1;
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    if (c->ClientCapabilities) c->ClientCapabilities(c, &caps);
    // Queued, not sent here: the loop thread sends it on its next serve_backend.
    e->backend->on_request_format_list();
    return CHANNEL_RC_OK;
}

UINT cb_server_capabilities(CliprdrClientContext* c, const CLIPRDR_CAPABILITIES*) {
    engine_of(c)->backend->on_process_negotiated_capabilities();
    return CHANNEL_RC_OK;
}

// Acknowledges the server's list at once and then passes its formats on. A null or empty name
// becomes no name, which describe_formats prints as None.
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

// Nothing follows from the server's acknowledgement of a client format list.
UINT cb_server_format_list_response(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    return CHANNEL_RC_OK;
}

UINT cb_server_format_data_request(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* req) {
    // A null request is passed on as format 0, which the backend answers with an error response.
    engine_of(c)->backend->on_format_data_request(req ? req->requestedFormatId : 0);
    return CHANNEL_RC_OK;
}

UINT cb_server_format_data_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* resp) {
    // A missing response, or one flagged as failed, counts as an error. The size is 0 whenever
    // there is no data pointer, so the decoder returns no text.
    const bool is_error = resp == nullptr || (resp->msgFlags & CB_RESPONSE_FAIL) != 0;
    const BYTE* data = resp ? resp->requestedFormatData : nullptr;
    const std::size_t size = (resp && data) ? resp->dataLen : 0;
    engine_of(c)->backend->on_format_data_response(data, size, is_error);
    return CHANNEL_RC_OK;
}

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

}  // namespace

// Runs for every channel that connects and wires up only cliprdr. The callbacks and the custom
// pointer are set before the context is published in cliprdr. Loop-thread code also waits for
// clipboard_ready, which only cb_monitor_ready sets.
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

void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
    Engine* engine = engine_of(static_cast<rdpContext*>(context));
    if (e == nullptr || e->name == nullptr || std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) != 0) return;
    // Readiness is cleared before the pointer, so loop-thread code that checks readiness first
    // stops using the context before the context itself is dropped.
    engine->clipboard_ready.store(false);
    engine->cliprdr.store(nullptr);
}

// Stores the text before announcing it, so a data request from the server finds it. It then
// announces a single unnamed CF_UNICODETEXT format; the server fetches the text later through
// on_format_data_request.
void Engine::handle_clipboard_set(ClipboardSet& cmd) {
    spdlog::debug("Clipboard set: {} chars", cmd.text.size());
    {
        // The shared lock on the session state is taken before the clipboard's own mutex; every
        // clipboard access in this file takes the two in this order.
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

// A cached remote text answers at once, with no traffic on the channel. Otherwise the reply is
// parked in pending_get and one request goes out. The answer comes later from
// on_format_data_response, or from expire_clipboard_get if the server stays silent.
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
        // Only one get can wait at a time; a newer get takes the slot.
        clip.value.pending_get = std::move(cmd.reply);  // an earlier waiting get is dropped unanswered
    }
    // Set after the reply is parked and before the request is sent, so the expiry check covers the
    // whole wait. For example, a 5 s limit set at time t gives up at t + 5 s.
    get_deadline = std::chrono::steady_clock::now() + cfg.clipboard_get_limit;
    CLIPRDR_FORMAT_DATA_REQUEST req{};
    req.msgType = CB_FORMAT_DATA_REQUEST;
    // 4 bytes: the request carries only the 32-bit format id.
    req.dataLen = 4;
    req.requestedFormatId = clipboard::CF_UNICODETEXT_ID;
    const UINT rc = c->ClientFormatDataRequest(c, &req);
    // The request never left, so no response will come. The parked reply is taken back under the
    // same locks and answered with the channel error. The deadline is cleared so that expiry does
    // not fire for a get that has already been answered.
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

// Polled from the loop and does nothing until the deadline has passed. The reply is moved out
// under the locks, so a late response finds no waiting get and only caches its text.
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
        reply.send(ClipboardGetReply{std::nullopt, std::string("the server did not send its clipboard data in time")});
    }
}

// Swapping the queue out under backend_mutex lets the channel thread keep queueing while these
// messages are sent. Readiness is read again for each message, so messages that arrive before the
// channel is ready, or after it has disconnected, are dropped and not held back.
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
                // The format entries point into the names held in m, which stay alive until
                // ClientFormatList returns.
                std::vector<CLIPRDR_FORMAT> formats(m.formats.size());
                for (std::size_t i = 0; i < m.formats.size(); ++i) {
                    formats[i].formatId = m.formats[i].id;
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
                resp.msgFlags = m.is_error ? CB_RESPONSE_FAIL : CB_RESPONSE_OK;
                // An error response always carries no data: a length of 0 and a null pointer,
                // whatever m.data holds.
                resp.dataLen = m.is_error ? 0 : static_cast<UINT32>(m.data.size());
                resp.requestedFormatData = m.is_error || m.data.empty() ? nullptr : m.data.data();
                c->ClientFormatDataResponse(c, &resp);
                break;
            }
            case clipboard::BackendMessage::Kind::InitiatePaste: {
                spdlog::debug("Backend: InitiatePaste for {}", m.format_id);
                // Requests whichever format the message names, not only CF_UNICODETEXT; with no
                // ready channel it is dropped like the other kinds.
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

}  // namespace glasshand_daemon::rdp_session::engine
