// The remote automation agent, played on the dynamic channel "Glasshand::Automation": it sends a
// handshake when the channel opens and answers requests from a scripted list of rules.
#include <unistd.h>

#include <algorithm>

#include <freerdp/channels/wtsvc.h>
#include <winpr/wtsapi.h>

#include "channels.hpp"
#include "session.hpp"

namespace peer {

namespace {

// Advertised in order by default_handshake, and also checked by answer_request to tell a known
// command that no rule matched from an unknown one.
const char* kCapabilities[] = {"snapshot", "click", "select", "toggle", "expand", "collapse", "context_menu", "focus",
                               "get",      "fill",  "clear",  "scroll", "window", "run",      "wait_for",     "status"};

// Queries whether a dynamic channel has been accepted. `gone` is set once it failed or closed.
bool channel_ready(HANDLE channel, bool& gone) {
    void* buffer = nullptr;
    DWORD size = 0;
    gone = false;
    // A failed query counts as gone, while a query that works but reports not ready leaves `gone`
    // false so the caller keeps waiting.
    if (!WTSVirtualChannelQuery(channel, WTSVirtualChannelReady, &buffer, &size)) {
        gone = true;
        return false;
    }
    // Ready only when the returned buffer holds a whole BOOL that is nonzero; a shorter or empty
    // buffer reads as not ready.
    bool ready = buffer && size >= sizeof(BOOL) && *static_cast<BOOL*>(buffer);
    if (buffer) WTSFreeMemory(buffer);
    return ready;
}

// Scanning resumes after the inserted text, so a replacement that contains `from` is not matched
// again; e.g. "{id}-{id}" with "{id}" → "7" gives "7-7".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

}  // namespace

// The buffer is static and reused across calls, so `out` gets a copy sized to the bytes read.
bool read_channel_message(HANDLE channel, std::vector<uint8_t>& out, bool& broken) {
    // A read hands out at most the buffer's size and leaves the rest of a longer message for the
    // next read, so the buffer must be larger than any message that is expected.
    static thread_local std::vector<uint8_t> buffer(kMaxChannelMessage);
    broken = false;
    ULONG read = 0;
    // Clears any earlier error code so that the check after a failed read sees only this read's
    // error.
    SetLastError(0);
    if (!WTSVirtualChannelRead(channel, 0, reinterpret_cast<PCHAR>(buffer.data()), ULONG(buffer.size()), &read)) {
        // ERROR_NO_DATA only means nothing is queued; any other failure marks the channel broken.
        if (GetLastError() != ERROR_NO_DATA) broken = true;
        return false;
    }
    out.assign(buffer.begin(), buffer.begin() + std::min<size_t>(read, buffer.size()));
    // A successful read of zero bytes is treated like an empty queue.
    return read > 0;
}

HANDLE channel_event_handle(HANDLE channel) {
    void* buffer = nullptr;
    DWORD size = 0;
    HANDLE event = nullptr;
    // The handle is returned only when the query hands back exactly one HANDLE; it is copied out
    // before the buffer is freed.
    if (WTSVirtualChannelQuery(channel, WTSVirtualEventHandle, &buffer, &size) && buffer && size == sizeof(HANDLE))
        event = *static_cast<HANDLE*>(buffer);
    if (buffer) WTSFreeMemory(buffer);
    return event;
}

Agent::Agent(Session& session) : session_(session) {}

Agent::~Agent() {
    // Closes quietly, without the "closed" event that close() emits.
    if (channel_) WTSVirtualChannelClose(channel_);
}

void Agent::add_handles(std::vector<HANDLE>& handles) {
    // Adds nothing while no channel is open, so callers wait on this channel only while a handle
    // exists.
    if (event_) handles.push_back(event_);
}

int Agent::next_timeout_ms() const {
    double next = -1;
    for (auto& s : scheduled_)
        if (next < 0 || s.due < next) next = s.due;
    if (reopen_pending_ && (next < 0 || reopen_due_ < next)) next = reopen_due_;
    // Acceptance and a wanted open are found only by polling, so the wait is capped at 20 ms from
    // now while either is outstanding.
    if (open_wanted_ || (channel_ && !opened_)) next = next < 0 ? now_ms() + 20 : std::min(next, now_ms() + 20);
    if (next < 0) return -1;
    // The +1 rounds up so the wait does not end just before the due time; e.g. due 105.4 at now
    // 100 gives int(5.4)+1 = 6 ms, and anything overdue gives 0.
    return std::max(0, int(next - now_ms()) + 1);
}

json Agent::default_handshake() const {
    json caps = json::array();
    for (const char* c : kCapabilities) caps.push_back(c);
    // agent_pid is this process's id; send_handshake can replace any of these keys.
    return json{{"type", "handshake"}, {"version", "1.1.0"}, {"agent_pid", uint32_t(getpid())}, {"capabilities", caps}};
}

bool Agent::open(std::string& err) {
    // Opening is refused unless the dynamic channel transport reports READY.
    BYTE state = WTSVirtualChannelManagerGetDrdynvcState(session_.vcm());
    if (state != DRDYNVC_STATE_READY) {
        err = "dynamic channels are not ready";
        return false;
    }
    uint32_t sid = session_.wts_session_id();
    channel_ = WTSVirtualChannelOpenEx(sid, const_cast<LPSTR>(session_.config().agent_channel.c_str()),
                                       WTS_CHANNEL_OPTION_DYNAMIC);
    if (!channel_) {
        err = "opening the dynamic channel failed";
        return false;
    }
    event_ = channel_event_handle(channel_);
    // The channel counts as opened only after on_creation_status sees the client accept it.
    opened_ = false;
    channel_id_ = WTSChannelGetIdByHandle(channel_);
    // A new generation makes poll skip sends that were scheduled for an earlier channel instance.
    ++generation_;
    session_.event("dvc",
                   {{"what", "opening"}, {"name", session_.config().agent_channel}, {"channel_id", channel_id_}});
    return true;
}

void Agent::close(const std::string& why) {
    // A no-op without a channel. Scheduled entries stay queued; they are sent and dropped, or
    // skipped once a later open changes the generation.
    if (!channel_) return;
    WTSVirtualChannelClose(channel_);
    channel_ = nullptr;
    event_ = nullptr;
    // was_open lets the event show whether the client had accepted the channel before it closed.
    bool was_open = opened_;
    opened_ = false;
    session_.event("dvc", {{"what", "closed"}, {"by", why}, {"channel_id", channel_id_}, {"was_open", was_open}});
}

void Agent::on_creation_status(uint32_t channel_id, int32_t status) {
    // Ignores reports for another id, for no channel, or once already opened, so the callback and
    // poll's readiness check together act only once.
    if (!channel_ || channel_id != channel_id_ || opened_) return;
    if (status >= 0) {
        opened_ = true;
        session_.event("dvc", {{"what", "opened"}, {"channel_id", channel_id_}});
        if (auto_handshake_) send_handshake(handshake_overrides_);
    } else {
        session_.event("dvc", {{"what", "open_failed"}, {"channel_id", channel_id_}, {"status", status}});
        // A refused channel is released directly instead of through close(), so the log shows
        // "open_failed" rather than "closed".
        WTSVirtualChannelClose(channel_);
        channel_ = nullptr;
        event_ = nullptr;
    }
}

void Agent::send_text(const std::string& text, const std::string& what) {
    // Sends are dropped, with an event, until the client has accepted the channel.
    if (!channel_ || !opened_) {
        session_.event("dvc", {{"what", "send_dropped"}, {"reason", "channel not open"}, {"kind", what}});
        return;
    }
    ULONG written = 0;
    BOOL ok = WTSVirtualChannelWrite(channel_, const_cast<PCHAR>(text.data()), ULONG(text.size()), &written);
    json f = {
        {"what", "sent"}, {"kind", what}, {"bytes", text.size()}, {"ok", ok == TRUE}, {"channel_id", channel_id_}};
    // The byte count is always logged, but the text only up to 4096 bytes, to keep event lines
    // bounded.
    if (text.size() <= 4096) f["text"] = text;
    session_.event("dvc", std::move(f));
}

void Agent::send_handshake(const json& overrides) {
    json hs = default_handshake();
    // Overrides that are not an object are ignored; each top-level key replaces or adds a
    // handshake field.
    if (overrides.is_object())
        for (auto& [k, v] : overrides.items()) hs[k] = v;
    send_text(hs.dump(), "handshake");
}

void Agent::on_message(const std::vector<uint8_t>& data) {
    std::string text(data.begin(), data.end());
    json f = {{"what", "received"}, {"bytes", data.size()}, {"channel_id", channel_id_}};
    // The raw text is logged for every message, including ones that fail to parse or are ignored.
    f["text"] = text;
    // Like the agent: a leading byte-order mark is dropped before parsing.
    std::string body = text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
    json msg;
    try {
        msg = json::parse(body);
    } catch (const std::exception& e) {
        f["parse_error"] = e.what();
        session_.event("dvc", std::move(f));
        return;
    }
    f["message"] = msg;
    // Only objects whose "type" is "request" get an answer; everything else is logged as ignored.
    if (!msg.is_object() || !msg.contains("type") || msg["type"] != "request") {
        f["ignored"] = true;
        session_.event("dvc", std::move(f));
        return;
    }
    session_.event("dvc", std::move(f));
    answer_request(msg);
}

void Agent::answer_request(const json& msg) {
    // A missing or non-string id or command becomes empty and is still answered.
    std::string id = msg.contains("id") && msg["id"].is_string() ? msg["id"].get<std::string>() : "";
    std::string command =
        msg.contains("command") && msg["command"].is_string() ? msg["command"].get<std::string>() : "";
    json rule;
    // Rules are tried in order and the first whose "command" matches, or is "*" or absent, wins.
    for (size_t i = 0; i < rules_.size(); ++i) {
        json& r = rules_[i];
        std::string want = r.value("command", std::string("*"));
        if (want != "*" && want != command) continue;
        // The rule is copied before its count changes, so this request still uses it even when it
        // is erased below.
        rule = r;
        // "times" counts remaining uses: 2 becomes 1 after this match and the rule is erased on
        // the next; 1 or less is erased now.
        if (r.contains("times") && r["times"].is_number_integer()) {
            int left = r["times"].get<int>() - 1;
            if (left <= 0)
                rules_.erase(rules_.begin() + long(i));
            else
                r["times"] = left;
        }
        break;
    }
    std::string action = "reply";
    json reply = {{"type", "response"}, {"id", id}};
    // With no matching rule the reply is a failure, worded by whether the command is in
    // kCapabilities.
    if (rule.is_null()) {
        bool known = std::any_of(std::begin(kCapabilities), std::end(kCapabilities),
                                 [&](const char* c) { return command == c; });
        reply["success"] = false;
        reply["error"] = {
            {"code", "command_failed"},
            {"message", known ? "No fixture answer for command: " + command : "Unknown command: " + command}};
    } else {
        action = rule.value("action", std::string("reply"));
        if (action == "reply") {
            // success defaults to true; a failure without an explicit "error" gets a generic one.
            bool success = rule.value("success", true);
            reply["success"] = success;
            if (rule.contains("data") && !rule["data"].is_null()) reply["data"] = rule["data"];
            if (rule.contains("error"))
                reply["error"] = rule["error"];
            else if (!success)
                reply["error"] = {{"code", "command_failed"}, {"message", "scripted failure"}};
        }
    }
    // Only a matching rule can delay; an unanswered command fails at once.
    double delay = rule.is_object() ? rule.value("delay_ms", 0.0) : 0.0;
    session_.event("dvc",
                   {{"what", "request"}, {"id", id}, {"command", command}, {"action", action}, {"delay_ms", delay}});
    if (action == "ignore") return;
    // close and reopen send no reply; the close is queued for the current generation after the
    // delay.
    if (action == "close" || action == "reopen") {
        Scheduled s{now_ms() + delay, "", generation_, true};
        scheduled_.push_back(s);
        if (action == "reopen") {
            reopen_pending_ = true;
            // Reopen is measured from the request; e.g. delay_ms 50 at t=1000 closes at 1050 and,
            // with the default 100, reopens at 1150.
            reopen_due_ = now_ms() + delay + rule.value("reopen_delay_ms", 100.0);
        }
        return;
    }
    // A raw rule sends its text with each "{id}" replaced by the request id; reply sends the built
    // response.
    std::string text = action == "raw" ? replace_all(rule.value("text", std::string()), "{id}", id) : reply.dump();
    if (delay <= 0) {
        send_text(text, action == "raw" ? "raw" : "response");
    } else {
        // A delayed send is logged as "response" when it goes out, whether or not it was raw.
        scheduled_.push_back(Scheduled{now_ms() + delay, text, generation_, false});
    }
}

void Agent::poll() {
    // A wanted open waits for READY, gives up on FAILED, and otherwise stays wanted for the next
    // poll.
    if (open_wanted_ && !channel_) {
        std::string err;
        if (WTSVirtualChannelManagerGetDrdynvcState(session_.vcm()) == DRDYNVC_STATE_READY) {
            open_wanted_ = false;
            if (!open(err)) session_.event("dvc", {{"what", "open_failed"}, {"error", err}});
        } else if (WTSVirtualChannelManagerGetDrdynvcState(session_.vcm()) == DRDYNVC_STATE_FAILED) {
            open_wanted_ = false;
            session_.event("dvc", {{"what", "open_failed"}, {"error", "the client refused dynamic channels"}});
        }
    }
    if (channel_) {
        bool gone = false;
        bool ready = channel_ready(channel_, gone);
        // Readiness seen here is handled as a successful creation status.
        if (!opened_ && ready) on_creation_status(channel_id_, 0);
        std::vector<uint8_t> buf;
        bool broken = false;
        while (channel_ && read_channel_message(channel_, buf, broken)) on_message(buf);
        // Losing the channel before acceptance is an open failure; afterwards the client is taken
        // to have closed it.
        if (channel_ && (gone || broken)) {
            if (!opened_)
                on_creation_status(channel_id_, -1);
            else
                close("client");
        }
    }
    double now = now_ms();
    std::vector<Scheduled> due;
    // Due entries are taken out first; the stable sort runs them by due time, keeping insertion
    // order for equal times.
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
        if (it->due <= now) {
            due.push_back(*it);
            it = scheduled_.erase(it);
        } else {
            ++it;
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
    for (auto& s : due) {
        if (s.generation != generation_) continue;  // made for a channel that has gone since
        if (s.close_after)
            close("agent");
        else
            send_text(s.text, "response");
    }
    // A reopen waits until the old channel is gone. The recursive poll tries the open at once and
    // does not repeat, since reopen_pending_ is cleared first.
    if (reopen_pending_ && now >= reopen_due_ && !channel_) {
        reopen_pending_ = false;
        open_wanted_ = true;
        poll();
    }
}

// Returns false only for names it does not handle; errors still return true, since they were
// answered.
bool Agent::handle_command(const json& cmd) {
    const std::string name = cmd["cmd"].get<std::string>();
    if (name == "dvc_open") {
        if (channel_) {
            emit_error(cmd, "the channel is already open");
            return true;
        }
        // The handshake settings are saved before the transport check, so they stay stored even if
        // that check fails.
        auto_handshake_ = cmd.value("handshake", true);
        handshake_overrides_ = cmd.contains("handshake_fields") ? cmd["handshake_fields"] : json::object();
        if (!WTSVirtualChannelManagerIsChannelJoined(session_.vcm(), "drdynvc")) {
            emit_error(cmd, "the client did not join the dynamic channel transport");
            return true;
        }
        // The reply confirms only the request; the outcome is reported later by "dvc" events from
        // poll.
        open_wanted_ = true;
        emit_reply(cmd, true, {{"session", session_.id()}});
        poll();
    } else if (name == "dvc_close") {
        if (!channel_) {
            emit_error(cmd, "the channel is not open");
            return true;
        }
        // Cancels a scripted reopen so it does not undo this close.
        reopen_pending_ = false;
        close("agent");
        emit_reply(cmd, true, {{"session", session_.id()}});
    } else if (name == "dvc_handshake") {
        if (!opened_) {
            emit_error(cmd, "the channel is not open");
            return true;
        }
        send_handshake(cmd.contains("fields") ? cmd["fields"] : json::object());
        emit_reply(cmd, true, {{"session", session_.id()}});
    } else if (name == "dvc_send") {
        if (!opened_) {
            emit_error(cmd, "the channel is not open");
            return true;
        }
        std::string text;
        // message wins over text, which wins over data_hex; a message is sent as its JSON dump.
        if (cmd.contains("message")) {
            text = cmd["message"].dump();
        } else if (cmd.contains("text") && cmd["text"].is_string()) {
            text = cmd["text"].get<std::string>();
        } else if (cmd.contains("data_hex") && cmd["data_hex"].is_string()) {
            std::vector<uint8_t> bytes;
            if (!from_hex(cmd["data_hex"].get<std::string>(), bytes)) {
                emit_error(cmd, "'data_hex' must be a string of hex digits");
                return true;
            }
            text.assign(bytes.begin(), bytes.end());
        } else {
            emit_error(cmd, "dvc_send needs 'message', 'text' or 'data_hex'");
            return true;
        }
        send_text(text, "raw");
        emit_reply(cmd, true, {{"session", session_.id()}, {"bytes", text.size()}});
    } else if (name == "agent_script") {
        if (!cmd.contains("rules") || !cmd["rules"].is_array()) {
            emit_error(cmd, "agent_script needs 'rules' (an array)");
            return true;
        }
        // Every rule is checked before any is stored, so a bad list leaves the current rules
        // unchanged.
        for (auto& r : cmd["rules"]) {
            if (!r.is_object()) {
                emit_error(cmd, "every rule must be an object");
                return true;
            }
            std::string action = r.value("action", std::string("reply"));
            if (action != "reply" && action != "ignore" && action != "close" && action != "reopen" && action != "raw") {
                emit_error(cmd, "unknown action: " + action);
                return true;
            }
        }
        // Without "append": true the new list replaces the old one.
        if (!cmd.value("append", false)) rules_ = json::array();
        for (auto& r : cmd["rules"]) rules_.push_back(r);
        emit_reply(cmd, true, {{"session", session_.id()}, {"rules", rules_.size()}});
    } else if (name == "dvc_status") {
        emit_reply(cmd, true,
                   {{"session", session_.id()},
                    {"open", opened_},
                    {"opening", channel_ != nullptr && !opened_},
                    {"channel_id", channel_id_},
                    {"rules", rules_.size()},
                    {"scheduled", scheduled_.size()}});
    } else {
        return false;
    }
    return true;
}

}  // namespace peer
