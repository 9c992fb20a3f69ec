/*
 * Runs one RDP peer connection on its own thread and reports everything the client does as JSON
 * events tagged with the session id. run() builds the FreeRDP peer context, applies the settings
 * and installs static trampolines that forward protocol, input, refresh and clipboard callbacks to
 * Session methods. Other threads hand in commands through post(), which queues them under
 * cmd_mutex_ and signals wake_; the event loop waits on the peer, the channel manager, wake_ and
 * the agent and rdpdr handles, then drains the queue through handle_command. An in-memory desktop
 * of 0xRRGGBB pixels starts as a pattern, is changed by fill commands and is sent as uncompressed
 * bitmap strips. Clipboard data set by commands and read by cliprdr callbacks is guarded by
 * clip_mutex_.
 */
#include "session.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <freerdp/channels/wtsvc.h>
#include <freerdp/constants.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>
#include <winpr/ntlm.h>
#include <winpr/synch.h>
#include <winpr/user.h>
#include <winpr/wtsapi.h>

#include "channels.hpp"

namespace peer {

namespace {

// Bit of FreeRDP_SelectedProtocol that on_post_connect reads as "NLA was negotiated"; when it is
// clear the credentials are checked by hand.
constexpr uint32_t kProtocolHybrid = 0x00000002;

// Per-peer context the library allocates because run() sets ContextSize to its size; base must
// stay first so the library's rdpContext pointer can be cast to PeerContext. vcm is opened by
// ctx_new, session is filled in by run() afterwards.
struct PeerContext {
    rdpContext base;
    Session* session;
    HANDLE vcm;
};

// Only valid once run() has stored the session, which happens before any peer callback can fire.
Session* session_of(rdpContext* context) { return reinterpret_cast<PeerContext*>(context)->session; }

// Opens the virtual channel manager for this peer during context creation; returning FALSE on a
// null or invalid handle makes freerdp_peer_context_new fail, which run() reports as "context
// creation failed".
BOOL ctx_new(freerdp_peer* client, rdpContext* context) {
    auto* pc = reinterpret_cast<PeerContext*>(context);
    pc->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
    return pc->vcm != nullptr && pc->vcm != INVALID_HANDLE_VALUE;
}

// Called from freerdp_peer_context_free; nulls the handle so a second call does not close it
// twice.
void ctx_free(freerdp_peer*, rdpContext* context) {
    auto* pc = reinterpret_cast<PeerContext*>(context);
    if (pc->vcm) WTSCloseServer(pc->vcm);
    pc->vcm = nullptr;
}

// The trampolines below turn C callbacks into Session calls; the input and update ones always
// return TRUE, so no input or refresh message can end the connection.
BOOL cb_capabilities(freerdp_peer* client) { return session_of(client->context)->on_capabilities(); }
BOOL cb_post_connect(freerdp_peer* client) { return session_of(client->context)->on_post_connect(); }
BOOL cb_activate(freerdp_peer* client) { return session_of(client->context)->on_activate(); }
BOOL cb_key(rdpInput* input, UINT16 flags, UINT16 code) {
    session_of(input->context)->on_keyboard(flags, code);
    return TRUE;
}
BOOL cb_unicode(rdpInput* input, UINT16 flags, UINT16 code) {
    session_of(input->context)->on_unicode(flags, code);
    return TRUE;
}
BOOL cb_mouse(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y) {
    session_of(input->context)->on_mouse(flags, x, y, false);
    return TRUE;
}
BOOL cb_xmouse(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y) {
    session_of(input->context)->on_mouse(flags, x, y, true);
    return TRUE;
}
BOOL cb_sync(rdpInput* input, UINT32 flags) {
    session_of(input->context)->on_sync(flags);
    return TRUE;
}
BOOL cb_refresh(rdpContext* context, BYTE count, const RECTANGLE_16* areas) {
    session_of(context)->on_refresh(count, areas);
    return TRUE;
}
BOOL cb_suppress(rdpContext* context, BYTE allow, const RECTANGLE_16* area) {
    session_of(context)->on_suppress(allow, area);
    return TRUE;
}

// custom is set to the Session in start_cliprdr before the channel is started.
Session* clip_session(CliprdrServerContext* c) { return static_cast<Session*>(c->custom); }
UINT clip_caps(CliprdrServerContext* c, const CLIPRDR_CAPABILITIES* caps) {
    return clip_session(c)->clip_client_caps(caps);
}
UINT clip_list(CliprdrServerContext* c, const CLIPRDR_FORMAT_LIST* l) {
    return clip_session(c)->clip_client_format_list(l);
}
UINT clip_list_resp(CliprdrServerContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE* r) {
    return clip_session(c)->clip_client_format_list_response(r);
}
UINT clip_data_req(CliprdrServerContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* r) {
    return clip_session(c)->clip_client_data_request(r);
}
UINT clip_data_resp(CliprdrServerContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
    return clip_session(c)->clip_client_data_response(r);
}
// Messages the server does not act on are only reported, each with one identifying field.
UINT clip_temp(CliprdrServerContext* c, const CLIPRDR_TEMP_DIRECTORY* t) {
    return clip_session(c)->clip_client_other("temp_directory", {{"dir", std::string(t->szTempDir)}});
}
UINT clip_lock(CliprdrServerContext* c, const CLIPRDR_LOCK_CLIPBOARD_DATA* l) {
    return clip_session(c)->clip_client_other("lock", {{"clip_data_id", l->clipDataId}});
}
UINT clip_unlock(CliprdrServerContext* c, const CLIPRDR_UNLOCK_CLIPBOARD_DATA* l) {
    return clip_session(c)->clip_client_other("unlock", {{"clip_data_id", l->clipDataId}});
}
UINT clip_file_req(CliprdrServerContext* c, const CLIPRDR_FILE_CONTENTS_REQUEST* r) {
    return clip_session(c)->clip_client_other("file_contents_request", {{"stream_id", r->streamId}});
}
UINT clip_file_resp(CliprdrServerContext* c, const CLIPRDR_FILE_CONTENTS_RESPONSE* r) {
    return clip_session(c)->clip_client_other("file_contents_response", {{"stream_id", r->streamId}});
}

// userdata is the Session registered with the channel manager in run().
BOOL dvc_creation_cb(void* userdata, UINT32 channel_id, INT32 status) {
    static_cast<Session*>(userdata)->on_dvc_creation(channel_id, status);
    return TRUE;
}

// Each char goes through unsigned char first, because std::tolower on a negative char value is
// undefined.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// One entry of a SAM file as written by winpr-hash: "user:domain::nthash:::".
struct SamEntry {
    std::string user, domain;
    std::vector<uint8_t> nt_hash;
};

// The file is read anew on each call, so edits take effect at the next logon. A line like
// "alice:CORP::<32 hex>:::" splits on ':' into user, domain, an empty field and the hash at index
// 3; lines with fewer than four fields, bad hex or a hash other than 16 bytes are skipped. An
// unreadable file gives an empty list, so every TLS logon then fails.
std::vector<SamEntry> read_sam(const std::string& path) {
    std::vector<SamEntry> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> parts;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, ':')) parts.push_back(part);
        if (parts.size() < 4) continue;
        SamEntry e;
        e.user = parts[0];
        e.domain = parts[1];
        if (!from_hex(parts[3], e.nt_hash) || e.nt_hash.size() != 16) continue;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

// wake_ is a manual-reset event that starts unsignaled; it stays set until the loop resets it, so
// a signal sent while the loop is busy is not lost.
Session::Session(int id, freerdp_peer* client, const Config& config) : id_(id), client_(client), config_(config) {
    wake_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// Stops and joins before closing wake_, because the thread still waits on that handle; it must not
// run on the session's own thread.
Session::~Session() {
    request_stop();
    join();
    if (wake_) CloseHandle(wake_);
}

// Call at most once; the lambda captures this, so the Session must outlive the thread, which the
// destructor's join ensures.
void Session::start() {
    thread_ = std::thread([this] { run(); });
}

// The lock is dropped before signaling, so the loop can take the queue as soon as it wakes.
void Session::post(const json& cmd) {
    {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        cmds_.push_back(cmd);
    }
    SetEvent(wake_);
}

// stop_ is checked at the top of each loop iteration; signaling wake_ cuts the wait short so the
// loop exits within one pass.
void Session::request_stop() {
    stop_ = true;
    if (wake_) SetEvent(wake_);
}

void Session::join() {
    if (thread_.joinable()) thread_.join();
}

// The session id overwrites any "session" field the caller put in.
void Session::event(const std::string& name, json fields) {
    fields["session"] = id_;
    emit_event(name, std::move(fields));
}

// Returns 0 when the query fails or yields no buffer.
uint32_t Session::wts_session_id() {
    LPSTR buffer = nullptr;
    DWORD size = 0;
    uint32_t sid = 0;
    if (WTSQuerySessionInformationA(vcm_, WTS_CURRENT_SESSION, WTSSessionId, &buffer, &size) && buffer) {
        sid = *reinterpret_cast<ULONG*>(buffer);
        WTSFreeMemory(buffer);
    }
    return sid;
}

// Only the four file paths can make this fail; the boolean and number setters' results are
// ignored. Legacy RDP security is always off.
bool Session::setup_settings() {
    rdpSettings* s = client_->settings;
    if (!freerdp_settings_set_string(s, FreeRDP_CertificateFile, config_.cert_file.c_str()) ||
        !freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, config_.key_file.c_str()) ||
        !freerdp_settings_set_string(s, FreeRDP_RdpKeyFile, config_.key_file.c_str()) ||
        !freerdp_settings_set_string(s, FreeRDP_NtlmSamFile, config_.sam_file.c_str()))
        return false;
    // security "tls" enables TLS only, "nla" enables NLA only, and any other value enables both.
    bool nla = config_.security != "tls";
    bool tls = config_.security != "nla";
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, tls ? TRUE : FALSE);
    freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, nla ? TRUE : FALSE);
    // The server's depth is an upper bound: the client's own depth is taken when it is lower.
    freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
    freerdp_settings_set_bool(s, FreeRDP_UnicodeInput, config_.unicode_input ? TRUE : FALSE);
    freerdp_settings_set_bool(s, FreeRDP_HasHorizontalWheel, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_HasExtendedMouseEvent, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_RefreshRect, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_SuppressOutput, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_SupportDynamicChannels, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_FastPathOutput, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_FastPathInput, TRUE);
    return true;
}

// Owns the whole peer lifetime: context creation, settings, callbacks, the event loop and the
// teardown; finished_ is set only at the very end.
void Session::run() {
    // These must be set before freerdp_peer_context_new, which allocates the PeerContext and calls
    // ctx_new.
    client_->ContextSize = sizeof(PeerContext);
    client_->ContextNew = ctx_new;
    client_->ContextFree = ctx_free;
    // On this early failure nothing else exists yet, so only the peer is freed.
    if (!freerdp_peer_context_new(client_)) {
        event("session_error", {{"error", "context creation failed"}});
        freerdp_peer_free(client_);
        client_ = nullptr;
        finished_ = true;
        return;
    }
    auto* pc = reinterpret_cast<PeerContext*>(client_->context);
    pc->session = this;
    vcm_ = pc->vcm;

    event("connection", {{"peer", std::string(client_->hostname)}});

    // A settings failure still falls through to the common teardown, which disconnects and frees
    // the peer.
    if (!setup_settings()) {
        event("session_error", {{"error", "settings"}});
    } else {
        client_->Capabilities = cb_capabilities;
        client_->PostConnect = cb_post_connect;
        client_->Activate = cb_activate;
        client_->input->SynchronizeEvent = cb_sync;
        client_->input->KeyboardEvent = cb_key;
        client_->input->UnicodeKeyboardEvent = cb_unicode;
        client_->input->MouseEvent = cb_mouse;
        client_->input->ExtendedMouseEvent = cb_xmouse;
        client_->update->RefreshRect = cb_refresh;
        client_->update->SuppressOutput = cb_suppress;
        WTSVirtualChannelManagerSetDVCCreationCallback(vcm_, dvc_creation_cb, this);
        // Agent and Rdpdr are built before Initialize, so the activation and channel-creation
        // callbacks can already use them.
        agent_ = std::make_unique<Agent>(*this);
        rdpdr_ = std::make_unique<Rdpdr>(*this);

        if (client_->Initialize(client_)) {
            while (!stop_) {
                // The peer may add at most 32 handles, leaving room for the channel manager, wake_
                // and extra handles; extras beyond 64 in total are dropped.
                HANDLE handles[64];
                DWORD count = client_->GetEventHandles(client_, handles, 32);
                // No handles means the peer transport is gone, so the loop ends.
                if (count == 0) break;
                handles[count++] = WTSVirtualChannelManagerGetEventHandle(vcm_);
                handles[count++] = wake_;
                std::vector<HANDLE> extra;
                agent_->add_handles(extra);
                rdpdr_->add_handles(extra);
                for (HANDLE h : extra)
                    if (h && count < 64) handles[count++] = h;
                // A negative timeout means the agent has no deadline; otherwise the wait is
                // capped, e.g. 250 ms becomes 100 and 30 stays 30, so the loop polls at least
                // every 100 ms.
                int timeout = agent_->next_timeout_ms();
                DWORD wait = timeout < 0 ? 100 : DWORD(std::min(timeout, 100));
                // The result is ignored: every source is checked after each wake-up, whichever
                // handle fired.
                WaitForMultipleObjects(count, handles, FALSE, wait);
                // A failed check means the connection broke or a callback returned FALSE, such as
                // a rejected logon in on_post_connect.
                if (!client_->CheckFileDescriptor(client_)) break;
                if (!WTSVirtualChannelManagerCheckFileDescriptor(vcm_)) break;
                // The event is reset before the queue is swapped, so a post that lands after the
                // reset is either in the swap or leaves the event set for the next pass.
                ResetEvent(wake_);
                std::deque<json> todo;
                {
                    std::lock_guard<std::mutex> lock(cmd_mutex_);
                    todo.swap(cmds_);
                }
                for (auto& cmd : todo) handle_command(cmd);
                // Agent and rdpdr work is only polled once the client has been activated.
                if (activated_) {
                    agent_->poll();
                    rdpdr_->poll();
                }
            }
        } else {
            event("session_error", {{"error", "initialize failed"}});
        }
    }

    // was_active is read before activated_ is cleared, so the final event tells whether the client
    // ever got a desktop.
    bool was_active = activated_.load();
    activated_ = false;
    // Helpers and the clipboard channel are torn down before Disconnect and before the context
    // free, which closes the channel manager they use.
    agent_.reset();
    rdpdr_.reset();
    if (cliprdr_) {
        cliprdr_->Stop(cliprdr_);
        cliprdr_server_context_free(cliprdr_);
        cliprdr_ = nullptr;
    }
    client_->Disconnect(client_);
    // Commands that arrived too late are answered, so no caller waits for nothing.
    {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        for (auto& cmd : cmds_) emit_error(cmd, "session ended");
        cmds_.clear();
    }
    // Freeing the context runs ctx_free, which closes the channel manager.
    freerdp_peer_context_free(client_);
    freerdp_peer_free(client_);
    client_ = nullptr;
    event("disconnected", {{"was_active", was_active}});
    finished_ = true;
}

// If both configured sizes are non-zero they replace the client's request; otherwise the client's
// size stands. The event carries both the request and the result.
BOOL Session::on_capabilities() {
    rdpSettings* s = client_->settings;
    uint32_t req_w = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
    uint32_t req_h = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
    if (config_.width && config_.height) {
        freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, config_.width);
        freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, config_.height);
    }
    // Reading the client's capabilities may have turned it on: each Demand Active announces the
    // configured input again.
    freerdp_settings_set_bool(s, FreeRDP_UnicodeInput, config_.unicode_input ? TRUE : FALSE);
    event("capabilities", {{"requested_width", req_w},
                           {"requested_height", req_h},
                           {"width", freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth)},
                           {"height", freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight)}});
    return TRUE;
}

// Checks TLS-only logons against the SAM file by NT hash. Missing user or password fails. User and
// domain compare case-insensitively, and an entry with an empty domain matches any domain, so
// "alice::<hash>" accepts alice from any domain while "alice:CORP:..." needs domain CORP. A
// missing client domain counts as empty.
bool Session::check_tls_credentials() {
    rdpSettings* s = client_->settings;
    const char* user = freerdp_settings_get_string(s, FreeRDP_Username);
    const char* domain = freerdp_settings_get_string(s, FreeRDP_Domain);
    const char* password = freerdp_settings_get_string(s, FreeRDP_Password);
    if (!user || !password) return false;
    BYTE hash[16] = {};
    std::string pw(password);
    if (!NTOWFv1A(pw.data(), UINT32(pw.size()), hash)) return false;
    std::string u = lower(user), d = lower(domain ? domain : "");
    for (const auto& e : read_sam(config_.sam_file)) {
        if (lower(e.user) != u) continue;
        if (!e.domain.empty() && lower(e.domain) != d) continue;
        if (std::memcmp(e.nt_hash.data(), hash, 16) == 0) return true;
    }
    return false;
}

// Returning FALSE rejects the connection; the loop then stops when CheckFileDescriptor fails.
BOOL Session::on_post_connect() {
    rdpSettings* s = client_->settings;
    uint32_t proto = freerdp_settings_get_uint32(s, FreeRDP_SelectedProtocol);
    bool nla = (proto & kProtocolHybrid) != 0;
    const char* user = freerdp_settings_get_string(s, FreeRDP_Username);
    std::string security = nla ? "nla" : "tls";
    // With NLA the library has already checked the credentials against the SAM file; with TLS
    // alone the logon data arrive in the client info and are checked here.
    if (!nla && !check_tls_credentials()) {
        event("auth", {{"ok", false}, {"security", security}, {"user", user ? user : ""}});
        return FALSE;
    }
    event("auth", {{"ok", true}, {"security", security}, {"user", user ? user : ""}});
    std::vector<std::string> joined;
    // Only these four static channels are looked up and reported.
    for (const char* name : {"cliprdr", "rdpdr", "drdynvc", "rdpsnd"})
        if (WTSVirtualChannelManagerIsChannelJoined(vcm_, name)) joined.push_back(name);
    event("channels", {{"joined", joined}});
    start_cliprdr();
    return TRUE;
}

// May run again on reactivation. The desktop is rebuilt only if it is empty or the size changed,
// so fills survive a reactivation at the same size.
BOOL Session::on_activate() {
    rdpSettings* s = client_->settings;
    uint32_t w = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
    uint32_t h = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
    if (pixels_.empty() || w != width_ || h != height_) init_desktop(w, h);
    ++activations_;
    // activated_ must be set before send_region, which sends nothing while it is false.
    activated_ = true;
    event("activated", {{"width", width_},
                        {"height", height_},
                        {"color_depth", freerdp_settings_get_uint32(s, FreeRDP_ColorDepth)},
                        {"unicode_input", config_.unicode_input}});
    send_region(0, 0, width_, height_);
    // The device redirection start runs only on the first activation.
    if (activations_ == 1 && rdpdr_) rdpdr_->start();
    return TRUE;
}

void Session::on_dvc_creation(uint32_t channel_id, int32_t status) {
    if (agent_) agent_->on_creation_status(channel_id, status);
}

// ---- desktop -------------------------------------------------------------------------------

uint32_t Session::pattern_pixel(uint32_t x, uint32_t y) const {
    uint32_t r = x & 0xFF;
    uint32_t g = y & 0xFF;
    uint32_t b = ((x >> 8) * 64 + (y >> 8) * 16 + 8) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

// Pixels are row-major with index y*w+x; any earlier fills are lost.
void Session::init_desktop(uint32_t w, uint32_t h) {
    width_ = w;
    height_ = h;
    pixels_.assign(size_t(w) * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) pixels_[size_t(y) * w + x] = pattern_pixel(x, y);
}

// Sends the rectangle in 256-pixel-wide columns, each split into strips of about 16000 bytes.
// Callers must keep the rectangle inside the desktop. A failed update returns false and leaves
// earlier strips already sent. Nothing is sent before activation or for an empty size.
bool Session::send_region(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    if (!activated_ || w == 0 || h == 0) return true;
    uint32_t bpp = freerdp_settings_get_uint32(client_->settings, FreeRDP_ColorDepth);
    // An unsupported depth falls back to 32; bytes per pixel then come out as 2 for 15 and 16, 3
    // for 24 and 4 for 32.
    if (bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) bpp = 32;
    uint32_t bytes_pp = (bpp + 7) / 8;
    // Uncompressed bitmaps go bottom-up with rows padded to 4 bytes; each strip stays well under
    // the 64 KiB limit of one update fragment.
    uint32_t x = x0;
    while (x < x0 + w) {
        uint32_t cw = std::min<uint32_t>(x0 + w - x, 256);
        // Rows are padded to 4 bytes: 101 pixels at 24 bpp take 303 bytes, padded to 304.
        uint32_t stride = (cw * bytes_pp + 3) & ~3u;
        // For 256 pixels at 32 bpp the stride is 1024, giving 15 rows or 15360 bytes per strip; at
        // least one row is sent even for huge strides.
        uint32_t rows_per_strip = std::max<uint32_t>(1, 16000 / stride);
        uint32_t y = y0;
        while (y < y0 + h) {
            uint32_t ch = std::min(rows_per_strip, y0 + h - y);
            std::vector<uint8_t> data(size_t(stride) * ch, 0);
            for (uint32_t row = 0; row < ch; ++row) {
                // The first row of the buffer is the strip's bottom line, as bottom-up bitmaps
                // need.
                uint32_t sy = y + ch - 1 - row;
                uint8_t* dst = data.data() + size_t(row) * stride;
                for (uint32_t col = 0; col < cw; ++col) {
                    uint32_t p = pixels_[size_t(sy) * width_ + x + col];
                    uint8_t r = uint8_t(p >> 16), g = uint8_t(p >> 8), b = uint8_t(p);
                    uint8_t* d = dst + col * bytes_pp;
                    if (bpp == 32) {
                        d[0] = b;
                        d[1] = g;
                        d[2] = r;
                        d[3] = 0xFF;
                    } else if (bpp == 24) {
                        d[0] = b;
                        d[1] = g;
                        d[2] = r;
                    } else if (bpp == 16) {
                        // 16 bpp is RGB565 and the else branch is RGB555, both stored
                        // little-endian.
                        uint16_t v = uint16_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
                        d[0] = uint8_t(v);
                        d[1] = uint8_t(v >> 8);
                    } else {
                        uint16_t v = uint16_t(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
                        d[0] = uint8_t(v);
                        d[1] = uint8_t(v >> 8);
                    }
                }
            }
            BITMAP_DATA bd;
            std::memset(&bd, 0, sizeof bd);
            bd.destLeft = x;
            bd.destTop = y;
            bd.destRight = x + cw - 1;
            bd.destBottom = y + ch - 1;
            bd.width = cw;
            bd.height = ch;
            bd.bitsPerPixel = bpp;
            bd.compressed = FALSE;
            bd.bitmapLength = UINT32(data.size());
            bd.bitmapDataStream = data.data();
            BITMAP_UPDATE bu;
            std::memset(&bu, 0, sizeof bu);
            bu.count = 1;
            bu.number = 1;
            bu.rectangles = &bd;
            // skipCompression makes the library send the raw strip as it is.
            bu.skipCompression = TRUE;
            if (!client_->update->BitmapUpdate(client_->context, &bu)) return false;
            y += ch;
        }
        x += cw;
    }
    return true;
}

// Reads x, y, w and h, defaulting x and y to 0 and w and h to the rest of the desktop. On a
// 1024-wide desktop x=1000 alone gives w=24, while x=1000 with w=30 fails. Values are int64 so the
// sums cannot overflow; non-integer fields are reported through err.
bool Session::clip_rect(const json& cmd, uint32_t& x, uint32_t& y, uint32_t& w, uint32_t& h, std::string& err) const {
    auto get = [&](const char* key, int64_t def) -> int64_t {
        if (!cmd.contains(key)) return def;
        if (!cmd[key].is_number_integer()) throw std::runtime_error(std::string("'") + key + "' must be an integer");
        return cmd[key].get<int64_t>();
    };
    try {
        int64_t x0 = get("x", 0), y0 = get("y", 0);
        int64_t w0 = get("w", int64_t(width_) - x0), h0 = get("h", int64_t(height_) - y0);
        if (x0 < 0 || y0 < 0 || w0 <= 0 || h0 <= 0 || x0 + w0 > width_ || y0 + h0 > height_) {
            err = "rectangle outside the desktop";
            return false;
        }
        x = uint32_t(x0), y = uint32_t(y0), w = uint32_t(w0), h = uint32_t(h0);
        return true;
    } catch (const std::exception& e) {
        err = e.what();
        return false;
    }
}

// ---- input ---------------------------------------------------------------------------------

void Session::on_keyboard(UINT16 flags, UINT16 code) {
    event("input", {{"kind", "key"},
                    {"flags", flags},
                    {"scancode", code},
                    {"release", (flags & KBD_FLAGS_RELEASE) != 0},
                    {"extended", (flags & KBD_FLAGS_EXTENDED) != 0}});
}

void Session::on_unicode(UINT16 flags, UINT16 code) {
    event("input",
          {{"kind", "unicode"}, {"flags", flags}, {"unit", code}, {"release", (flags & KBD_FLAGS_RELEASE) != 0}});
}

void Session::on_mouse(UINT16 flags, UINT16 x, UINT16 y, bool extended) {
    json f = {{"kind", extended ? "xmouse" : "mouse"}, {"flags", flags}, {"x", x}, {"y", y}};
    // Wheel data is decoded only for the non-extended mouse event.
    if (!extended && (flags & (PTR_FLAGS_WHEEL | PTR_FLAGS_HWHEEL))) {
        int rot = flags & WheelRotationMask;
        // The rotation is a 9-bit signed value: 0x188 with the negative flag gives 0x188-0x200 =
        // -120.
        if (flags & PTR_FLAGS_WHEEL_NEGATIVE) rot -= 0x200;
        f["wheel"] = rot;
        f["horizontal"] = (flags & PTR_FLAGS_HWHEEL) != 0;
    }
    event("input", std::move(f));
}

void Session::on_sync(UINT32 flags) { event("input", {{"kind", "sync"}, {"flags", flags}}); }

// Client rectangles have inclusive right and bottom edges, so one is added and the result clamped:
// right=1023 on a 1024-wide desktop gives 1024. Rectangles fully off the desktop are skipped but
// still listed in the event.
void Session::on_refresh(BYTE count, const RECTANGLE_16* areas) {
    json rects = json::array();
    for (BYTE i = 0; i < count; ++i) {
        const auto& a = areas[i];
        rects.push_back({a.left, a.top, a.right, a.bottom});
        uint32_t l = std::min<uint32_t>(a.left, width_), t = std::min<uint32_t>(a.top, height_);
        uint32_t r = std::min<uint32_t>(uint32_t(a.right) + 1, width_),
                 b = std::min<uint32_t>(uint32_t(a.bottom) + 1, height_);
        if (r > l && b > t) send_region(l, t, r - l, b - t);
    }
    event("refresh_rect", {{"rects", rects}});
}

// The area is ignored; resuming output repaints the whole desktop.
void Session::on_suppress(BYTE allow, const RECTANGLE_16*) {
    output_suppressed_ = !allow;
    event("suppress_output", {{"allow", allow != 0}});
    if (allow) send_region(0, 0, width_, height_);
}

// ---- clipboard -----------------------------------------------------------------------------

void Session::start_cliprdr() {
    if (cliprdr_ || !WTSVirtualChannelManagerIsChannelJoined(vcm_, "cliprdr")) return;
    cliprdr_ = cliprdr_server_context_new(vcm_);
    if (!cliprdr_) return;
    cliprdr_->custom = this;
    cliprdr_->rdpcontext = client_->context;
    cliprdr_->useLongFormatNames = TRUE;
    cliprdr_->streamFileClipEnabled = FALSE;
    cliprdr_->fileClipNoFilePaths = FALSE;
    cliprdr_->canLockClipData = FALSE;
    cliprdr_->autoInitializationSequence = TRUE;
    cliprdr_->ClientCapabilities = clip_caps;
    cliprdr_->ClientFormatList = clip_list;
    cliprdr_->ClientFormatListResponse = clip_list_resp;
    cliprdr_->ClientFormatDataRequest = clip_data_req;
    cliprdr_->ClientFormatDataResponse = clip_data_resp;
    cliprdr_->TempDirectory = clip_temp;
    cliprdr_->ClientLockClipboardData = clip_lock;
    cliprdr_->ClientUnlockClipboardData = clip_unlock;
    cliprdr_->ClientFileContentsRequest = clip_file_req;
    cliprdr_->ClientFileContentsResponse = clip_file_resp;
    if (cliprdr_->Start(cliprdr_) != CHANNEL_RC_OK) {
        event("cliprdr", {{"what", "start_failed"}});
        cliprdr_server_context_free(cliprdr_);
        cliprdr_ = nullptr;
    }
}

// Only general sets have a size known here to step past, so the walk stops at the first set of any
// other type and records just its type.
UINT Session::clip_client_caps(const CLIPRDR_CAPABILITIES* caps) {
    json sets = json::array();
    const BYTE* p = reinterpret_cast<const BYTE*>(caps->capabilitySets);
    for (UINT32 i = 0; i < caps->cCapabilitiesSets && p; ++i) {
        auto* set = reinterpret_cast<const CLIPRDR_CAPABILITY_SET*>(p);
        if (set->capabilitySetType == CB_CAPSTYPE_GENERAL) {
            auto* g = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(p);
            sets.push_back({{"type", "general"}, {"version", g->version}, {"general_flags", g->generalFlags}});
            p += sizeof(CLIPRDR_GENERAL_CAPABILITY_SET);
        } else {
            sets.push_back({{"type", set->capabilitySetType}});
            break;
        }
    }
    event("cliprdr", {{"what", "client_capabilities"}, {"sets", sets}});
    return CHANNEL_RC_OK;
}

// Every client format list is acknowledged as accepted.
UINT Session::clip_client_format_list(const CLIPRDR_FORMAT_LIST* list) {
    json formats = json::array();
    for (UINT32 i = 0; i < list->numFormats; ++i) {
        const auto& f = list->formats[i];
        formats.push_back({{"id", f.formatId}, {"name", f.formatName ? json(std::string(f.formatName)) : json()}});
    }
    event("cliprdr", {{"what", "client_format_list"}, {"formats", formats}});
    CLIPRDR_FORMAT_LIST_RESPONSE resp;
    std::memset(&resp, 0, sizeof resp);
    resp.msgType = CB_FORMAT_LIST_RESPONSE;
    resp.msgFlags = CB_RESPONSE_OK;
    return cliprdr_->ServerFormatListResponse(cliprdr_, &resp);
}

UINT Session::clip_client_format_list_response(const CLIPRDR_FORMAT_LIST_RESPONSE* resp) {
    event("cliprdr", {{"what", "client_format_list_response"},
                      {"ok", (resp->msgFlags & CB_RESPONSE_OK) != 0},
                      {"msg_flags", resp->msgFlags}});
    return CHANNEL_RC_OK;
}

// Only CF_UNICODETEXT is served, and only after clip_copy stored data without 'fail'; any other
// case gets a failure response with no data. The data is copied under the lock so a concurrent
// clip_copy cannot change it mid-send.
UINT Session::clip_client_data_request(const CLIPRDR_FORMAT_DATA_REQUEST* req) {
    std::vector<uint8_t> data;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(clip_mutex_);
        ok = req->requestedFormatId == CF_UNICODETEXT && clip_has_data_ && !clip_fail_;
        if (ok) data = clip_data_;
    }
    event("cliprdr", {{"what", "client_data_request"}, {"format", req->requestedFormatId}, {"answered", ok}});
    CLIPRDR_FORMAT_DATA_RESPONSE resp;
    std::memset(&resp, 0, sizeof resp);
    resp.msgType = CB_FORMAT_DATA_RESPONSE;
    resp.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    resp.dataLen = ok ? UINT32(data.size()) : 0;
    resp.requestedFormatData = ok && !data.empty() ? data.data() : nullptr;
    return cliprdr_->ServerFormatDataResponse(cliprdr_, &resp);
}

// data_hex holds the raw bytes; text is decoded as UTF-16LE with trailing NULs dropped.
UINT Session::clip_client_data_response(const CLIPRDR_FORMAT_DATA_RESPONSE* resp) {
    bool ok = (resp->msgFlags & CB_RESPONSE_OK) != 0;
    json f = {{"what", "client_data_response"}, {"ok", ok}, {"msg_flags", resp->msgFlags}, {"length", resp->dataLen}};
    if (resp->requestedFormatData && resp->dataLen) {
        f["data_hex"] = to_hex(resp->requestedFormatData, resp->dataLen);
        std::string text = utf16le_to_utf8(resp->requestedFormatData, resp->dataLen);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        f["text"] = text;
    }
    event("cliprdr", std::move(f));
    return CHANNEL_RC_OK;
}

UINT Session::clip_client_other(const char* what, json fields) {
    fields["what"] = what;
    event("cliprdr", std::move(fields));
    return CHANNEL_RC_OK;
}

// clip_copy stores data and announces formats; clip_request asks the client for its data, which
// later arrives as a client_data_response event. Callers route only these two names here.
void Session::handle_clip_command(const json& cmd) {
    const std::string name = cmd["cmd"].get<std::string>();
    if (!cliprdr_) {
        emit_error(cmd, "the client did not join the clipboard channel");
        return;
    }
    if (name == "clip_copy") {
        // Announces a copy on the server side. The data are served when the client asks.
        std::vector<uint8_t> data;
        // data_hex wins over text; with only 'fail' the stored data is empty and later requests
        // get a failure response.
        if (cmd.contains("data_hex")) {
            if (!cmd["data_hex"].is_string() || !from_hex(cmd["data_hex"].get<std::string>(), data)) {
                emit_error(cmd, "'data_hex' must be a string of hex digits");
                return;
            }
        } else if (cmd.contains("text") && cmd["text"].is_string()) {
            data = utf8_to_utf16le(cmd["text"].get<std::string>(), true);
        } else if (!cmd.value("fail", false)) {
            emit_error(cmd, "clip_copy needs 'text', 'data_hex' or 'fail'");
            return;
        }
        // An explicit 'formats' replaces the default list and may be empty; format names are sent
        // as null.
        std::vector<uint32_t> ids = {CF_UNICODETEXT};
        if (cmd.contains("formats")) {
            ids.clear();
            if (!cmd["formats"].is_array()) {
                emit_error(cmd, "'formats' must be an array of format ids");
                return;
            }
            for (auto& v : cmd["formats"]) {
                if (!v.is_number_unsigned()) {
                    emit_error(cmd, "'formats' must be an array of format ids");
                    return;
                }
                ids.push_back(v.get<uint32_t>());
            }
        }
        {
            // The data is stored before the format list goes out, so a request that follows the
            // list already sees it.
            std::lock_guard<std::mutex> lock(clip_mutex_);
            clip_data_ = data;
            clip_has_data_ = true;
            clip_fail_ = cmd.value("fail", false);
        }
        std::vector<CLIPRDR_FORMAT> formats(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) formats[i] = CLIPRDR_FORMAT{ids[i], nullptr};
        CLIPRDR_FORMAT_LIST list;
        std::memset(&list, 0, sizeof list);
        list.msgType = CB_FORMAT_LIST;
        list.numFormats = UINT32(formats.size());
        list.formats = formats.empty() ? nullptr : formats.data();
        UINT rc = cliprdr_->ServerFormatList(cliprdr_, &list);
        if (rc == CHANNEL_RC_OK)
            emit_reply(cmd, true, {{"session", id_}, {"bytes", data.size()}});
        else
            emit_error(cmd, "sending the format list failed");
    } else if (name == "clip_request") {
        CLIPRDR_FORMAT_DATA_REQUEST req;
        std::memset(&req, 0, sizeof req);
        req.msgType = CB_FORMAT_DATA_REQUEST;
        // The request's data length is the 4-byte format id.
        req.dataLen = 4;
        req.requestedFormatId = cmd.value("format", uint32_t(CF_UNICODETEXT));
        UINT rc = cliprdr_->ServerFormatDataRequest(cliprdr_, &req);
        if (rc == CHANNEL_RC_OK)
            emit_reply(cmd, true, {{"session", id_}});
        else
            emit_error(cmd, "sending the data request failed");
    }
}

// ---- commands ------------------------------------------------------------------------------

void Session::handle_command(const json& cmd) {
    const std::string name = cmd["cmd"].get<std::string>();
    try {
        if (name == "repaint" || name == "fill") {
            if (!activated_) {
                emit_error(cmd, "session not active");
                return;
            }
            uint32_t x, y, w, h;
            std::string err;
            if (!clip_rect(cmd, x, y, w, h, err)) {
                emit_error(cmd, err);
                return;
            }
            if (name == "fill") {
                if (!cmd.contains("rgb") || !cmd["rgb"].is_string()) {
                    emit_error(cmd, "fill needs 'rgb' as \"#rrggbb\" or \"pattern\"");
                    return;
                }
                std::string rgb = cmd["rgb"].get<std::string>();
                bool pattern = rgb == "pattern";
                std::vector<uint8_t> v;
                // "#ff8000" decodes to three bytes and becomes 0xFF8000; "pattern" restores the
                // generated pattern in the rectangle.
                if (!pattern && (rgb.size() != 7 || rgb[0] != '#' || !from_hex(rgb.substr(1), v))) {
                    emit_error(cmd, "'rgb' must be \"#rrggbb\" or \"pattern\"");
                    return;
                }
                uint32_t color = pattern ? 0 : (uint32_t(v[0]) << 16) | (uint32_t(v[1]) << 8) | v[2];
                for (uint32_t yy = y; yy < y + h; ++yy)
                    for (uint32_t xx = x; xx < x + w; ++xx)
                        pixels_[size_t(yy) * width_ + xx] = pattern ? pattern_pixel(xx, yy) : color;
            }
            bool ok = send_region(x, y, w, h);
            if (ok)
                emit_reply(cmd, true, {{"session", id_}, {"x", x}, {"y", y}, {"w", w}, {"h", h}});
            else
                emit_error(cmd, "sending the update failed");
        } else if (name == "pixel") {
            if (!activated_) {
                emit_error(cmd, "session not active");
                return;
            }
            // Missing coordinates default to -1, so they fail the range check.
            int64_t x = cmd.value("x", int64_t(-1)), y = cmd.value("y", int64_t(-1));
            if (x < 0 || y < 0 || x >= width_ || y >= height_) {
                emit_error(cmd, "point outside the desktop");
                return;
            }
            uint32_t p = pixels_[size_t(y) * width_ + size_t(x)];
            emit_reply(cmd, true, {{"session", id_}, {"rgb", {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}}});
        } else if (name == "info") {
            emit_reply(cmd, true,
                       {{"session", id_},
                        {"active", activated_.load()},
                        {"width", width_},
                        {"height", height_},
                        {"color_depth", freerdp_settings_get_uint32(client_->settings, FreeRDP_ColorDepth)},
                        {"output_suppressed", output_suppressed_}});
        } else if (name == "disconnect") {
            emit_reply(cmd, true, {{"session", id_}});
            // Remaining commands in the current batch still run; the loop ends at its next check,
            // and commands posted later are answered in the teardown.
            stop_ = true;
        } else if (name == "clip_copy" || name == "clip_request") {
            handle_clip_command(cmd);
        } else if (agent_ && agent_->handle_command(cmd)) {
        } else if (rdpdr_ && rdpdr_->handle_command(cmd)) {
        } else {
            emit_error(cmd, "unknown command");
        }
    } catch (const std::exception& e) {
        emit_error(cmd, std::string("bad command: ") + e.what());
    }
}

}  // namespace peer
