// The session handle's operations on the command queue and the shared state.
#include "glasshand_daemon/rdp_session.hpp"

#include "glasshand_daemon/text.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace glasshand_daemon::rdp_session {

namespace {

// Wraps s in double quotes, escaping quote, backslash, newline, carriage return and tab; every
// other byte, including other control characters, is copied as is. For example, a"b becomes
// "a\"b".
std::string quoted_debug(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

// Builds one batch per decoded code point. Each batch holds a press then a release for every
// UTF-16 unit that text::utf16_units returns, in order, so "ab" gives two batches of two events. A
// code point with two units stays in one batch and is sent together.
std::vector<std::vector<InputEvent>> unicode_batches(std::string_view text) {
    std::vector<std::vector<InputEvent>> batches;
    for (char32_t cp : text::decode_utf8(text)) {
        std::vector<InputEvent> batch;
        for (std::uint16_t unit : text::utf16_units(cp)) {
            batch.push_back(UnicodeEvent{0, unit});
            batch.push_back(UnicodeEvent{KBDFLAGS_RELEASE, unit});
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

std::string RdpError::message() const {
    // AuthenticationFailed, NotConnected and SessionClosed ignore detail_; a kind outside the
    // switch returns the bare detail.
    switch (kind_) {
        case Kind::ConnectionFailed: return "Connection failed: " + detail_;
        case Kind::AuthenticationFailed: return "Authentication failed";
        case Kind::TlsError: return "TLS error: " + detail_;
        case Kind::ProtocolError: return "Protocol error: " + detail_;
        case Kind::NotConnected: return "Not connected";
        case Kind::SessionClosed: return "Session closed";
        case Kind::Io: return "IO error: " + detail_;
        case Kind::InvalidInput: return "Invalid input: " + detail_;
    }
    return detail_;
}

// Renders the kind as Name or Name("detail"), escaping the detail with quoted_debug; a kind
// outside the switch gives an empty string.
std::string RdpError::debug() const {
    switch (kind_) {
        case Kind::ConnectionFailed: return "ConnectionFailed(" + quoted_debug(detail_) + ")";
        case Kind::AuthenticationFailed: return "AuthenticationFailed";
        case Kind::TlsError: return "TlsError(" + quoted_debug(detail_) + ")";
        case Kind::ProtocolError: return "ProtocolError(" + quoted_debug(detail_) + ")";
        case Kind::NotConnected: return "NotConnected";
        case Kind::SessionClosed: return "SessionClosed";
        case Kind::Io: return "Io(" + quoted_debug(detail_) + ")";
        case Kind::InvalidInput: return "InvalidInput(" + quoted_debug(detail_) + ")";
    }
    return {};
}

RdpSession::RdpSession(SharedStateHandle shared, sync::BoundedSender<SessionCommand> command_tx,
                       std::shared_ptr<void> task)
    : shared_(std::move(shared)), command_tx_(std::move(command_tx)), task_(std::move(task)) {}

// Returns ok whether or not Shutdown could be queued. Once the engine loop handles Shutdown it
// disconnects and closes the queue, so later sends from any copy of the handle fail.
boost::asio::awaitable<RdpResult<void>> RdpSession::disconnect() {
    spdlog::info("Disconnecting from RDP session");
    // A copy of the sender: others may still hold this handle and use it meanwhile.
    auto tx = command_tx_;
    SessionCommand cmd(std::in_place_type<Shutdown>);
    (void)co_await tx.send(std::move(cmd));  // a closed queue means the task has ended
    co_return glasshand_protocol::ok();
}

boost::asio::awaitable<RdpResult<void>> RdpSession::send_input(std::vector<InputEvent> events,
                                                               std::shared_ptr<const void> receipt) const {
    spdlog::debug("Sending {} input events to frame processor", events.size());
    auto tx = command_tx_;
    // (Commands are built before the co_await: GCC 12 mishandles braced temporaries in co_await
    // expressions.)
    SessionCommand cmd(std::in_place_type<SendInput>, SendInput{std::move(events), std::move(receipt)});
    // A failed send means the queue is closed, which happens once the engine loop has ended, so
    // the error is session_closed.
    if (!co_await tx.send(std::move(cmd))) co_return glasshand_protocol::err(RdpError::session_closed());
    co_return glasshand_protocol::ok();
}

boost::asio::awaitable<RdpResult<void>> RdpSession::send_text(std::string text) const {
    // Empty text succeeds without the check. Any other text needs a session whose connect outcome
    // reported unicode input.
    if (!text.empty() && !unicode_input()) co_return glasshand_protocol::err(RdpError::no_unicode_input());
    for (auto& batch : unicode_batches(text)) {
        auto r = co_await send_input(std::move(batch));
        if (!r) co_return r;
        // Waits kTypingPause between code points. A failed batch returns at once, and the rest of
        // the text is not sent.
        co_await sync::sleep_for(kTypingPause);
    }
    co_return glasshand_protocol::ok();
}

// Only queues the command and hands back the reply receiver, so the caller decides when to wait;
// clipboard_set queues and then waits.
boost::asio::awaitable<RdpResult<sync::OneShotReceiver<ClipboardSetReply>>> RdpSession::queue_clipboard_set(
    std::string text) const {
    auto [reply_tx, reply_rx] = sync::make_oneshot<ClipboardSetReply>();
    auto tx = command_tx_;
    SessionCommand cmd(std::in_place_type<ClipboardSet>, ClipboardSet{std::move(text), std::move(reply_tx)});
    if (!co_await tx.send(std::move(cmd))) co_return glasshand_protocol::err(RdpError::session_closed());
    co_return std::move(reply_rx);
}

boost::asio::awaitable<RdpResult<sync::OneShotReceiver<ClipboardGetReply>>> RdpSession::queue_clipboard_get() const {
    auto [reply_tx, reply_rx] = sync::make_oneshot<ClipboardGetReply>();
    auto tx = command_tx_;
    SessionCommand cmd(std::in_place_type<ClipboardGet>, ClipboardGet{std::move(reply_tx)});
    if (!co_await tx.send(std::move(cmd))) co_return glasshand_protocol::err(RdpError::session_closed());
    co_return std::move(reply_rx);
}

boost::asio::awaitable<RdpResult<void>> RdpSession::clipboard_set(std::string text) const {
    auto queued = co_await queue_clipboard_set(std::move(text));
    if (!queued) co_return glasshand_protocol::err(std::move(queued).error());
    auto reply_rx = std::move(queued).value();
    auto reply = co_await reply_rx.receive();
    // No reply means the reply sender was dropped unanswered, as when the ending loop drops queued
    // commands.
    if (!reply) co_return glasshand_protocol::err(RdpError::session_closed());
    if (reply->failure) co_return glasshand_protocol::err(RdpError::protocol_error(*reply->failure));
    co_return glasshand_protocol::ok();
}

boost::asio::awaitable<RdpResult<std::optional<std::string>>> RdpSession::clipboard_get() const {
    auto queued = co_await queue_clipboard_get();
    if (!queued) co_return glasshand_protocol::err(std::move(queued).error());
    auto reply_rx = std::move(queued).value();
    auto reply = co_await reply_rx.receive();
    if (!reply) co_return glasshand_protocol::err(RdpError::session_closed());
    if (reply->failure) co_return glasshand_protocol::err(RdpError::protocol_error(*reply->failure));
    // reply->text may be nullopt, and it is passed through as a successful result.
    co_return RdpResult<std::optional<std::string>>(std::move(reply->text));
}

DesktopImage RdpSession::get_image_data() const {
    DesktopImage image;
    copy_image_data(image);
    return image;
}

// Copies under the shared lock, so the engine cannot change the image during the copy. assign
// reuses the caller's buffer when it is large enough.
void RdpSession::copy_image_data(DesktopImage& image) const {
    std::shared_lock lk(shared_->mutex);
    const auto& img = shared_->value.image;
    image.width = img.width;
    image.height = img.height;
    image.data.assign(img.bytes.begin(), img.bytes.end());
}

std::vector<DriveMapping> RdpSession::get_drives() const {
    std::shared_lock lk(shared_->mutex);
    return shared_->value.drives;
}

std::string RdpSession::host() const {
    std::shared_lock lk(shared_->mutex);
    return shared_->value.host;
}

std::uint16_t RdpSession::width() const {
    std::shared_lock lk(shared_->mutex);
    return shared_->value.width;
}

std::uint16_t RdpSession::height() const {
    std::shared_lock lk(shared_->mutex);
    return shared_->value.height;
}

bool RdpSession::unicode_input() const {
    std::shared_lock lk(shared_->mutex);
    return shared_->value.unicode_input;
}

void RdpSession::set_clipboard_changed_notify(sync::UnboundedSender<sync::Notice> tx) const {
    // Declared before the locks, so the replaced sender is destroyed only after both locks are
    // released. With no clipboard state, tx is dropped and nothing changes.
    std::optional<sync::UnboundedSender<sync::Notice>> previous;
    // A shared lock on the outer state is enough, because the write below is guarded by the
    // clipboard's own mutex.
    std::shared_lock lk(shared_->mutex);
    if (!shared_->value.clipboard) return;
    std::lock_guard clk(shared_->value.clipboard->mutex);
    previous = std::exchange(shared_->value.clipboard->value.clipboard_changed_tx, std::move(tx));
}

}  // namespace glasshand_daemon::rdp_session
