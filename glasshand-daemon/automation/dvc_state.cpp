/*
 * Decodes and encodes the JSON messages on the automation channel and keeps the state shared by
 * the channel callbacks, the session loop and waiting requests. decode_message checks size, UTF-8
 * and JSON structure, rejects duplicate keys and yields one of four message types. DvcSharedState
 * holds the open channel, the agent's handshake, a queue of outgoing commands and a table of
 * pending replies under mutex_; wake_ and outgoing_closed_ are written under both mutex_ and
 * wake_mutex_. A request flows from submit to wake to drain_outgoing, which writes it and tags it
 * with the channel's link, then to process and on_response, which completes its one-shot; close
 * and close_outgoing fail whatever is left. submit accepts nothing until set_wake has supplied a
 * wake function.
 */
#include "glasshand_daemon/automation/dvc_state.hpp"

#include <spdlog/fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <utility>

namespace glasshand_daemon::automation {

using glasshand_protocol::err;
using glasshand_protocol::ok;
using glasshand_protocol::Result;

namespace {

// ---- reading ----------------------------------------------------------------------------------

// The first invalid UTF-8 sequence of `bytes`, described like "invalid utf-8 sequence of 1 bytes
// from index 3"; nothing when the text is valid.
std::optional<std::string> utf8_problem(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // ASCII bytes pass one at a time.
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // lo and hi bound only the second byte. They narrow it for lead bytes where the UTF-8
        // rules forbid overlong forms, surrogates or values past U+10FFFF: after E0 the second
        // byte must be A0..BF, after ED 80..9F, after F0 90..BF and after F4 80..8F.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes (80..BF), C0, C1 and F5..FF are reported as invalid
            // one-byte sequences.
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        std::size_t good = 1;
        for (; good < len; ++good) {
            // Running out of input in the middle of a sequence is reported separately:
            // "ab\xE2\x82" gives "incomplete utf-8 byte sequence from index 2".
            if (i + good >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const auto b = static_cast<unsigned char>(bytes[i + good]);
            const unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        // good counts the valid bytes before the bad one: "ab\xC3(" stops with good 1 and reports
        // "invalid utf-8 sequence of 1 bytes from index 2".
        if (good < len)
            return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
        i += len;
    }
    return std::nullopt;
}

std::string_view kind_name(const json::Value& v) {
    switch (v.kind) {
        case json::Value::Kind::null: return "null";
        case json::Value::Kind::boolean: return "a boolean";
        case json::Value::Kind::number: return "a number";
        case json::Value::Kind::string: return "a string";
        case json::Value::Kind::array: return "an array";
        case json::Value::Kind::object: return "an object";
    }
    return "a value";
}

// The fields of one object, each key at most once.
class Fields {
public:
    // Holds pointers into object, so a Fields must not outlive the value it was built from.
    // Checking each key against all earlier ones makes a duplicate key an error instead of letting
    // the last one win.
    static Result<Fields> of(const json::Value& object, std::string_view what) {
        if (object.kind != json::Value::Kind::object)
            return err("invalid type: " + std::string(kind_name(object)) + ", expected " + std::string(what));
        Fields f;
        for (const auto& m : object.members) {
            for (const auto* seen : f.members_)
                if (seen->key == m.key) return err("duplicate field `" + m.key + "`");
            f.members_.push_back(&m);
        }
        return f;
    }

    const json::Value* find(std::string_view key) const {
        for (const auto* m : members_)
            if (m->key == key) return &m->value;
        return nullptr;
    }

    Result<const json::Value*> require(std::string_view key) const {
        if (const auto* v = find(key)) return v;
        return err("missing field `" + std::string(key) + "`");
    }

    Result<std::string> string(std::string_view key) const {
        auto v = require(key);
        if (!v) return err(v.error());
        if ((*v)->kind != json::Value::Kind::string) return wrong(key, **v, "a string");
        return (*v)->text;
    }

    Result<bool> boolean(std::string_view key) const {
        auto v = require(key);
        if (!v) return err(v.error());
        if ((*v)->kind != json::Value::Kind::boolean) return wrong(key, **v, "a boolean");
        return (*v)->boolean;
    }

    // Shared by the readers so that type errors read alike, for example "invalid type for
    // `version`: a number, expected a string".
    static glasshand_protocol::Err<std::string> wrong(std::string_view key, const json::Value& v,
                                                      std::string_view expected) {
        return err("invalid type for `" + std::string(key) + "`: " + std::string(kind_name(v)) + ", expected " +
                   std::string(expected));
    }

private:
    std::vector<const json::Member*> members_;
};

Result<DvcHandshake> read_handshake(const Fields& f) {
    DvcHandshake h;
    auto version = f.string("version");
    if (!version) return err(version.error());
    h.version = std::move(version).value();

    auto pid = f.require("agent_pid");
    if (!pid) return err(pid.error());
    const json::Value& p = *pid.value();
    std::uint32_t n = 0;
    // The text goes to from_chars before the kind check, but the result is used only when
    // is_integer also holds.
    const char* end = p.text.data() + p.text.size();
    const auto parsed = std::from_chars(p.text.data(), end, n);
    // Parsing as unsigned refuses a leading '-', and 4294967296 fails as out of range, so only
    // 0..4294967295 pass.
    if (!p.is_integer() || parsed.ec != std::errc() || parsed.ptr != end)
        return err("invalid value for `agent_pid`: expected an unsigned 32-bit integer");
    h.agent_pid = n;

    auto caps = f.require("capabilities");
    if (!caps) return err(caps.error());
    if (caps.value()->kind != json::Value::Kind::array) return Fields::wrong("capabilities", *caps.value(), "an array");
    // One non-string capability rejects the whole handshake rather than being skipped.
    for (const auto& c : caps.value()->items) {
        if (c.kind != json::Value::Kind::string)
            return err("invalid type in `capabilities`: " + std::string(kind_name(c)) + ", expected a string");
        h.capabilities.push_back(c.text);
    }
    return h;
}

Result<DvcRequestMessage> read_request(const Fields& f) {
    DvcRequestMessage r;
    auto id = f.string("id");
    if (!id) return err(id.error());
    auto command = f.string("command");
    if (!command) return err(command.error());
    auto params = f.require("params");
    if (!params) return err(params.error());
    r.id = std::move(id).value();
    r.command = std::move(command).value();
    // params may be any JSON kind and is copied out of the parsed document.
    r.params = *params.value();
    return r;
}

Result<DvcResponseMessage> read_response(const Fields& f) {
    DvcResponseMessage r;
    auto id = f.string("id");
    if (!id) return err(id.error());
    auto success = f.boolean("success");
    if (!success) return err(success.error());
    r.id = std::move(id).value();
    r.response.success = success.value();
    // An explicit null counts as absent for both data and error. success is not checked against
    // which of the two is present.
    if (const auto* data = f.find("data"); data && !data->is_null()) r.response.data = *data;
    if (const auto* error = f.find("error"); error && !error->is_null()) {
        // A non-null error must be an object with string code and message fields, or the whole
        // response is rejected.
        auto ef = Fields::of(*error, "an object for `error`");
        if (!ef) return err(ef.error());
        auto code = ef.value().string("code");
        if (!code) return err(code.error());
        auto message = ef.value().string("message");
        if (!message) return err(message.error());
        r.response.error = DvcError{std::move(code).value(), std::move(message).value()};
    }
    return r;
}

}  // namespace

Result<DvcProtocolMessage> decode_message(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return err("Empty payload");
    // The size limit is checked before the UTF-8 scan and the parse, so an oversized payload is
    // not read any further.
    if (payload.size() > kMaxDvcMessageSize)
        return err("Message too large: " + std::to_string(payload.size()) + " bytes (limit " +
                   std::to_string(kMaxDvcMessageSize) + ")");
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    // Validation runs on the raw bytes with any BOM included; a BOM is valid UTF-8, so it passes
    // and is then removed.
    if (auto problem = utf8_problem(text)) return err("Invalid UTF-8: " + *problem);
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    auto parsed = json::parse(text, kMaxDvcMessageDepth);
    if (!parsed) return err("JSON parse error: " + parsed.error());
    auto fields = Fields::of(parsed.value(), "an object");
    // Every error from here on gets the same "JSON parse error: " prefix, including those from the
    // per-type readers through wrap.
    if (!fields) return err("JSON parse error: " + fields.error());
    const Fields& f = fields.value();

    auto type = f.string("type");
    if (!type) return err("JSON parse error: " + type.error());
    const std::string& t = type.value();
    auto wrap = [](auto r) -> Result<DvcProtocolMessage> {
        if (!r) return err("JSON parse error: " + r.error());
        return DvcProtocolMessage(std::move(r).value());
    };
    if (t == "handshake") return wrap(read_handshake(f));
    if (t == "request") return wrap(read_request(f));
    if (t == "response") return wrap(read_response(f));
    // A poll is accepted on its type alone; no other key is read.
    if (t == "poll") return DvcProtocolMessage(DvcPollMessage{});
    return err("JSON parse error: unknown variant " + json::quoted(t) +
               ", expected one of `handshake`, `request`, `response`, `poll`");
}

std::string encode_request(std::string_view id, std::string_view command, std::string_view params_json) {
    // params_json goes in verbatim and must already be JSON text: ("1", "click", "{}") gives
    // {"type":"request","id":"1","command":"click","params":{}}.
    std::string out = R"({"type":"request","id":)";
    json::write_string(out, id);
    out += R"(,"command":)";
    json::write_string(out, command);
    out += R"(,"params":)";
    out += params_json;
    out += '}';
    return out;
}

// ---- shared state -----------------------------------------------------------------------------

std::shared_ptr<DvcSharedState> new_shared_dvc_state() { return std::make_shared<DvcSharedState>(); }

std::uint64_t DvcSharedState::start(std::uint32_t channel_id, Writer writer) {
    spdlog::debug("AutomationDvc channel started with ID {}", channel_id);
    std::lock_guard lk(mutex_);
    // Every start gets a new link, so callbacks from a channel that has since been replaced can be
    // told apart. The previous channel's writer is dropped here.
    const std::uint64_t link = next_link_++;
    channel_ = Channel{link, channel_id, std::move(writer)};
    // A new channel must send its own handshake before is_ready is true again.
    handshake_.reset();
    return link;
}

void DvcSharedState::process(std::uint64_t link, std::span<const std::uint8_t> payload) {
    // The lock is taken only for this trace line; decoding below runs without it.
    if (spdlog::should_log(spdlog::level::trace)) {
        std::optional<std::uint32_t> id;
        {
            std::lock_guard lk(mutex_);
            if (channel_ && channel_->link == link) id = channel_->id;
        }
        if (id)
            spdlog::trace("AutomationDvc received {} bytes on channel {}", payload.size(), *id);
        else
            spdlog::trace("AutomationDvc received {} bytes on an older channel", payload.size());
    }
    auto message = decode_message(payload);
    if (!message) {
        spdlog::error("Failed to decode DVC message: {}", message.error());
        return;
    }
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, DvcHandshake>) {
                on_handshake(link, std::move(m));
            } else if constexpr (std::is_same_v<M, DvcResponseMessage>) {
                // Responses are matched by id alone, on whichever channel they arrive.
                on_response(std::move(m));
            } else if constexpr (std::is_same_v<M, DvcRequestMessage>) {
                spdlog::warn("Received unexpected request message from PowerShell");
            } else {
                spdlog::trace("Received poll from PowerShell (ignored - using proactive send)");
            }
        },
        message.value());
}

void DvcSharedState::on_handshake(std::uint64_t link, DvcHandshake handshake) {
    spdlog::debug("Received DVC handshake: version={}, pid={}, caps={}", handshake.version, handshake.agent_pid,
                  handshake.capabilities);
    std::lock_guard lk(mutex_);
    // A handshake from a channel that a newer connection has replaced must not mark the new
    // channel ready.
    if (!channel_ || channel_->link != link) {
        spdlog::debug("Ignoring a handshake from a channel that is no longer the open one");
        return;
    }
    handshake_ = std::move(handshake);
}

void DvcSharedState::on_response(DvcResponseMessage response) {
    spdlog::debug("Received DVC response for request {}: success={}", response.id, response.response.success);
    sync::OneShotSender<DvcResponse> reply;
    {
        std::lock_guard lk(mutex_);
        auto it = pending_.find(response.id);
        if (it == pending_.end()) {
            spdlog::debug("Received response for unknown request ID: {}", response.id);
            return;
        }
        // The sender leaves the table under the lock and is completed after the lock is released.
        reply = std::move(it->second.reply);
        pending_.erase(it);
    }
    // A request that has already given up no longer receives; the reply is then dropped.
    reply.send(std::move(response.response));
}

void DvcSharedState::fail_closed(Failures failures) {
    for (auto& [id, reply] : failures) {
        spdlog::warn("Channel closed, failing pending request {}", id);
        // This is a failed reply, not a dropped sender, so send_request reports "channel_closed:
        // DVC channel was closed" and resets the failure count.
        reply.send(DvcResponse{false, std::nullopt, DvcError{"channel_closed", "DVC channel was closed"}});
    }
}

void DvcSharedState::close(std::uint64_t link) {
    Failures failures;
    {
        std::lock_guard lk(mutex_);
        // Only the open channel's close clears the channel and handshake; when an older channel
        // closes, the current one is left untouched.
        const bool current = channel_ && channel_->link == link;
        if (current)
            spdlog::debug("AutomationDvc channel {} closed", channel_->id);
        else
            spdlog::debug("An older AutomationDvc channel closed");
        if (current) {
            channel_.reset();
            handshake_.reset();
        }
        for (auto it = pending_.begin(); it != pending_.end();) {
            // Requests written on this channel, and (when the open channel went) those still queued.
            if (it->second.link == link || (current && it->second.link == 0)) {
                failures.emplace_back(it->first, std::move(it->second.reply));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        // Queued commands are discarded too, since their pending entries, all with link 0, were
        // failed by the loop above.
        if (current) outgoing_.clear();
    }
    // Replies are sent after the lock is released.
    fail_closed(std::move(failures));
}

void DvcSharedState::set_wake(std::function<void()> wake) {
    std::function<void()> replaced;
    // scoped_lock takes both locks without deadlocking against another thread that holds either
    // one. Clearing outgoing_closed_ lets submit accept requests again after close_outgoing.
    std::scoped_lock lk(wake_mutex_, mutex_);
    // The old function moves into replaced, which is declared before the lock and so is destroyed
    // only after both locks are released.
    replaced = std::exchange(wake_, std::move(wake));
    outgoing_closed_ = false;
}

void DvcSharedState::wake() {
    // A submit that raced close_outgoing() finds no function here and wakes nobody: the loop it
    // would have woken is gone.
    std::lock_guard lk(wake_mutex_);
    // wake_ is called with wake_mutex_ held, so close_outgoing, which takes the same lock, waits
    // for a running wake call to return.
    if (wake_) wake_();
}

void DvcSharedState::drain_outgoing() {
    Failures closed;
    std::vector<sync::OneShotSender<DvcResponse>> lost;
    {
        // The lock is held across the writes: the channel plug-in's close() takes it before the
        // channel object is freed, so a writer is never used after its channel is gone.
        std::lock_guard lk(mutex_);
        while (!outgoing_.empty()) {
            DvcSendCommand cmd = std::move(outgoing_.front());
            outgoing_.pop_front();
            auto it = pending_.find(cmd.id);
            if (it == pending_.end()) continue;  // gave up before it was sent
            // With no channel open, a queued command fails with channel_closed instead of waiting
            // for the next channel.
            if (!channel_) {
                closed.emplace_back(it->first, std::move(it->second.reply));
                pending_.erase(it);
                continue;
            }
            spdlog::debug("Sending {} bytes on DVC channel {}", cmd.data.size(), channel_->id);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(cmd.data.data());
            const std::uint32_t rc = channel_->writer(std::span<const std::uint8_t>(bytes, cmd.data.size()));
            // A failed write drops the sender, which the waiting request sees as a closed reply
            // and counts as a failure.
            if (rc != 0) {
                spdlog::error("Failed to send DVC data: channel error {:#010x}", rc);
                lost.push_back(std::move(it->second.reply));
                pending_.erase(it);
                continue;
            }
            // From here the request belongs to this channel: closing this channel fails it, and
            // closing a different one does not.
            it->second.link = channel_->link;
        }
    }
    fail_closed(std::move(closed));
    lost.clear();  // dropped without a reply: those requests see their reply channel close
}

void DvcSharedState::close_outgoing() {
    std::vector<sync::OneShotSender<DvcResponse>> lost;
    std::function<void()> replaced;
    {
        std::scoped_lock lk(wake_mutex_, mutex_);
        // Blocks submit until set_wake is called again. The old wake function and the dropped
        // senders are held in locals declared before the lock, so they are destroyed after the
        // locks are released.
        outgoing_closed_ = true;
        replaced = std::exchange(wake_, nullptr);
        for (auto& cmd : outgoing_) {
            auto it = pending_.find(cmd.id);
            if (it == pending_.end()) continue;
            // Queued requests lose their sender without a reply; requests already written stay
            // pending and can still be answered.
            lost.push_back(std::move(it->second.reply));
            pending_.erase(it);
        }
        outgoing_.clear();
    }
}

Result<void> DvcSharedState::submit(std::string id, std::string data, sync::OneShotSender<DvcResponse> reply) {
    {
        std::lock_guard lk(mutex_);
        // The checks run in this order, so with no channel the error is "DVC channel not open"
        // even if the sender is also closed.
        if (!channel_) return err("DVC channel not open");
        if (outgoing_closed_) return err("Failed to send DVC command");
        if (!wake_) return err("DVC command sender not configured");
        outgoing_.push_back(DvcSendCommand{id, std::move(data)});
        // Link 0 marks a request that is queued but not yet written; drain_outgoing replaces it
        // with the channel's link.
        pending_[std::move(id)] = Pending{std::move(reply), 0};
    }
    // wake runs after mutex_ is released, so the woken loop can take mutex_ in drain_outgoing.
    wake();
    return ok();
}

bool DvcSharedState::forget(const std::string& id) {
    std::lock_guard lk(mutex_);
    // Removes the queued copy as well, so a request that timed out before being written is never
    // sent.
    std::erase_if(outgoing_, [&](const DvcSendCommand& c) { return c.id == id; });
    // True only if the request was still waiting; false when a reply or a close had already taken
    // it.
    return pending_.erase(id) > 0;
}

std::optional<DvcHandshake> DvcSharedState::handshake() const {
    std::lock_guard lk(mutex_);
    return handshake_;
}

std::optional<std::uint32_t> DvcSharedState::channel_id() const {
    std::lock_guard lk(mutex_);
    if (!channel_) return std::nullopt;
    return channel_->id;
}

bool DvcSharedState::is_ready() const {
    std::lock_guard lk(mutex_);
    // Ready needs both an open channel and that channel's handshake.
    return handshake_.has_value() && channel_.has_value();
}

std::size_t DvcSharedState::pending_count() const {
    // Counts queued and written requests alike, as long as they still await a reply.
    std::lock_guard lk(mutex_);
    return pending_.size();
}

}  // namespace glasshand_daemon::automation
