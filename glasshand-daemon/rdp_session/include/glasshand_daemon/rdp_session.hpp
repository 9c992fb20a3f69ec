// The daemon's handle on one live RDP connection, and the types that the handlers, the frame task
// and the viewer share: input events, the desktop image, the commands queued to the frame task,
// the shared session state and the session error.
//
// The handle never touches the network. It reads the shared state (under its reader-writer lock)
// and queues SessionCommand values on a bounded queue of 32 for the frame-processing task, which
// alone talks to the server.
#pragma once

#include "glasshand_daemon/sync/sync.hpp"

#include <glasshand_protocol/request.hpp>
#include <glasshand_protocol/result.hpp>
#include <glasshand_util/secret.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace glasshand_daemon::rdp_session {
class DriveDevices;
class DynamicChannel;
}  // namespace glasshand_daemon::rdp_session

namespace glasshand_daemon::rdp_session {

using glasshand_protocol::DriveMapping;

// ---- input events (one fast-path input event each) ----------------------------------------------

inline constexpr std::uint8_t KBDFLAGS_RELEASE = 0x01;
inline constexpr std::uint8_t KBDFLAGS_EXTENDED = 0x02;

inline constexpr std::uint16_t PTRFLAGS_WHEEL_NEGATIVE = 0x0100;
inline constexpr std::uint16_t PTRFLAGS_WHEEL = 0x0200;
inline constexpr std::uint16_t PTRFLAGS_HWHEEL = 0x0400;
inline constexpr std::uint16_t PTRFLAGS_MOVE = 0x0800;
inline constexpr std::uint16_t PTRFLAGS_BUTTON1 = 0x1000;  // left
inline constexpr std::uint16_t PTRFLAGS_BUTTON2 = 0x2000;  // right
inline constexpr std::uint16_t PTRFLAGS_BUTTON3 = 0x4000;  // middle
inline constexpr std::uint16_t PTRFLAGS_DOWN = 0x8000;

// Scancode key event (TS_FP_KEYBOARD_EVENT).
struct KeyboardEvent {
    std::uint8_t flags = 0;
    std::uint8_t scancode = 0;
    bool operator==(const KeyboardEvent&) const = default;
};

// Unicode key event of one UTF-16 code unit (TS_FP_UNICODE_KEYBOARD_EVENT).
struct UnicodeEvent {
    std::uint8_t flags = 0;
    std::uint16_t code = 0;
    bool operator==(const UnicodeEvent&) const = default;
};

// Pointer event (TS_FP_POINTER_EVENT). On the wire the pointer flags are `flags` OR the low 8 bits of
// `wheel` OR 0x0100 when `wheel` is negative.
struct MouseEvent {
    std::uint16_t flags = 0;
    std::int16_t wheel = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const MouseEvent&) const = default;
};

using InputEvent = std::variant<KeyboardEvent, UnicodeEvent, MouseEvent>;

// The wire pointer flags of a mouse event (wheel rotation folded in as a 9-bit two's complement).
inline std::uint16_t wire_pointer_flags(const MouseEvent& e) {
    std::uint16_t f = e.flags | static_cast<std::uint16_t>(static_cast<std::uint16_t>(e.wheel) & 0x00FF);
    if (e.wheel < 0) f |= PTRFLAGS_WHEEL_NEGATIVE;
    return f;
}

// For each UTF-16 code unit of each character of `text` (UTF-8; invalid bytes count as U+FFFD):
// press and release. Returns one batch per character.
std::vector<std::vector<InputEvent>> unicode_batches(std::string_view text);

// ---- desktop image ----------------------------------------------------------------------------

// The frame buffer: R, G, B, A bytes, rows top to bottom, each row exactly width * 4 bytes.
struct FrameBuffer {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> bytes;

    // An all-zero buffer of the given size.
    static FrameBuffer zeroed(std::uint16_t w, std::uint16_t h) {
        return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
    }
};

// A copy of the frame buffer, as returned by RdpSession::get_image_data.
struct DesktopImage {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> data;
};

// ---- clipboard state (shared by the clipboard channel backend and the frame task) ----------------

struct ClipboardFormat {
    std::uint32_t id = 0;
    std::optional<std::string> name;
    bool operator==(const ClipboardFormat&) const = default;
};

// Reply of a ClipboardGet: `failure` set → the failure text; otherwise `text` (absent when the
// remote clipboard holds no text).
struct ClipboardGetReply {
    std::optional<std::string> text;
    std::optional<std::string> failure;
};

// Reply of a ClipboardSet: `failure` set → the failure text; otherwise success.
struct ClipboardSetReply {
    std::optional<std::string> failure;
};

struct ClipboardState {
    std::optional<std::string> local_text;               // last text placed by clipboard_set
    std::optional<std::string> remote_text;              // remote text as last received
    std::vector<ClipboardFormat> remote_formats;         // format list of the last remote copy
    sync::OneShotSender<ClipboardGetReply> pending_get;  // the one get waiting for the server (empty: none)
    std::optional<sync::UnboundedSender<sync::Notice>> clipboard_changed_tx;  // remote-copy notices
};

// Shared handle of the clipboard state behind its short-held plain mutex.
using SharedClipboard = std::shared_ptr<sync::Locked<ClipboardState>>;

// ---- shared session state -----------------------------------------------------------------------

struct SharedState {
    FrameBuffer image;                 // current desktop, in the size the server accepted
    std::string host;                  // as given to connect
    std::vector<DriveMapping> drives;  // as given to connect, in order
    SharedClipboard clipboard;         // shared with the clipboard backend
    std::uint16_t width = 0;           // requested at connect
    std::uint16_t height = 0;          // requested at connect
    bool unicode_input = true;         // the server takes Unicode key events (learnt at connect)
};

// Shared handle of the state behind its plain reader-writer lock (the frame task writes).
using SharedStateHandle = std::shared_ptr<sync::Locked<SharedState, std::shared_mutex>>;

// ---- commands to the frame-processing task ------------------------------------------------------

struct SendInput {
    std::vector<InputEvent> events;
    // Let go of once the batch has been sent or dropped: a sender that keeps the other end can tell
    // how much of its input still waits.
    std::shared_ptr<const void> receipt;
};
struct ClipboardSet {
    std::string text;
    sync::OneShotSender<ClipboardSetReply> reply;
};
struct ClipboardGet {
    sync::OneShotSender<ClipboardGetReply> reply;
};
struct Shutdown {};

using SessionCommand = std::variant<SendInput, ClipboardSet, ClipboardGet, Shutdown>;

inline constexpr std::size_t kCommandQueueCapacity = 32;

// The pause after each character that send_text types.
inline constexpr std::chrono::milliseconds kTypingPause{10};

// Why no text can be typed on a server that does not announce Unicode keyboard input (it drops
// every Unicode key event).
inline constexpr std::string_view kNoUnicodeInput =
    "The server does not accept Unicode keyboard input; press keys by name with `keyboard press`";

// ---- errors -------------------------------------------------------------------------------------

class RdpError {
public:
    enum class Kind {
        ConnectionFailed,
        AuthenticationFailed,
        TlsError,
        ProtocolError,
        NotConnected,
        SessionClosed,
        Io,
        InvalidInput,
    };

    RdpError() = default;

    static RdpError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
    static RdpError authentication_failed() { return {Kind::AuthenticationFailed, {}}; }
    static RdpError tls_error(std::string text) { return {Kind::TlsError, std::move(text)}; }
    static RdpError protocol_error(std::string text) { return {Kind::ProtocolError, std::move(text)}; }
    static RdpError not_connected() { return {Kind::NotConnected, {}}; }
    static RdpError session_closed() { return {Kind::SessionClosed, {}}; }
    static RdpError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static RdpError io(const std::error_code& ec) {
        RdpError e{Kind::Io, ec.message()};
        e.source_ = ec;
        return e;
    }
    static RdpError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
    // Text for a server that drops Unicode key events.
    static RdpError no_unicode_input() { return invalid_input(std::string(kNoUnicodeInput)); }

    Kind kind() const { return kind_; }
    // The payload text (empty for kinds without one).
    const std::string& detail() const { return detail_; }
    // For Io built from a system error: that error.
    const std::optional<std::error_code>& source() const { return source_; }

    // Display form, e.g. "Connection failed: refused", "Session closed".
    std::string message() const;
    // Debug form: the kind's name, with the payload quoted in parentheses, e.g. Io("broken pipe").
    std::string debug() const;

    bool operator==(const RdpError& o) const { return kind_ == o.kind_ && detail_ == o.detail_; }

private:
    RdpError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}

    Kind kind_ = Kind::NotConnected;
    std::string detail_;
    std::optional<std::error_code> source_;
};

template <class T>
using RdpResult = glasshand_protocol::Result<T, RdpError>;

// ---- what a connection is made with -------------------------------------------------------------

// Everything a connection is opened with: from the connect request down to the session's thread.
struct ConnectConfig {
    std::string host;
    std::uint16_t port = 3389;
    std::string username;
    glasshand_util::Secret password;  // wiped once the connect attempt has ended
    std::optional<std::string> domain;
    std::uint16_t width = 1024;  // requested desktop size
    std::uint16_t height = 768;
    std::vector<DriveMapping> drives;                 // redirected drives, in order
    std::shared_ptr<DriveDevices> drive_devices;      // serves `drives` (none: drives are not redirected)
    std::shared_ptr<DynamicChannel> dynamic_channel;  // the automation channel (none: no dynamic channels)
    std::optional<sync::BoundedSender<sync::Notice>> drop_notifier;  // told once when the connection drops
};

// ---- the session handle -------------------------------------------------------------------------

class RdpSession {
public:
    // Builds a handle on a running frame task. `task` only keeps whatever owns the task alive (it is
    // never awaited or aborted); it may be empty.
    RdpSession(SharedStateHandle shared, sync::BoundedSender<SessionCommand> command_tx,
               std::shared_ptr<void> task = nullptr);
    RdpSession(RdpSession&&) noexcept = default;
    RdpSession& operator=(RdpSession&&) noexcept = default;
    RdpSession(const RdpSession&) = delete;
    RdpSession& operator=(const RdpSession&) = delete;
    ~RdpSession() = default;

    // Opens a connection and spawns its frame task (defined by the RDP session implementation).
    static boost::asio::awaitable<RdpResult<RdpSession>> connect(ConnectConfig config);

    // Queues Shutdown (waiting for room; a closed queue is ignored). Always succeeds; does not wait
    // for the task. Safe while other holders of a shared handle use it: what they queue after the
    // Shutdown is not carried out (and fails with SessionClosed once the task has ended).
    boost::asio::awaitable<RdpResult<void>> disconnect();

    // Queues one SendInput batch (waiting for room), carrying `receipt`. SessionClosed when the task
    // has ended.
    boost::asio::awaitable<RdpResult<void>> send_input(std::vector<InputEvent> events,
                                                       std::shared_ptr<const void> receipt = nullptr) const;

    // One batch per character (press and release of each UTF-16 unit), each followed by
    // kTypingPause. A server without Unicode input gets nothing: no_unicode_input() (an empty text
    // succeeds all the same).
    boost::asio::awaitable<RdpResult<void>> send_text(std::string text) const;

    // Presses and releases a key combination such as "super+r" (defined by the RDP session
    // implementation).
    boost::asio::awaitable<RdpResult<void>> send_key_press(std::string keys) const;

    // Places text on the remote clipboard; a failure text of the task becomes ProtocolError.
    boost::asio::awaitable<RdpResult<void>> clipboard_set(std::string text) const;

    // The remote clipboard's text (absent when it holds none). No time limit of its own.
    boost::asio::awaitable<RdpResult<std::optional<std::string>>> clipboard_get() const;
    // The two steps of clipboard_set / clipboard_get apart: queue the command (waiting only for room
    // in the queue) and hand back the receiver of its reply, so that a caller holding the session
    // lock can release it before waiting for the answer. SessionClosed when the task has ended.
    boost::asio::awaitable<RdpResult<sync::OneShotReceiver<ClipboardSetReply>>> queue_clipboard_set(
        std::string text) const;
    boost::asio::awaitable<RdpResult<sync::OneShotReceiver<ClipboardGetReply>>> queue_clipboard_get() const;

    // Copy of the frame buffer (the size the server accepted), taken under the read lock.
    DesktopImage get_image_data() const;
    // The same copy into `image`, reusing its storage: a caller that copies every frame keeps its
    // buffers instead of allocating (and faulting in) a new one each time.
    void copy_image_data(DesktopImage& image) const;
    std::vector<DriveMapping> get_drives() const;
    std::string host() const;
    std::uint16_t width() const;   // requested at connect
    std::uint16_t height() const;  // requested at connect
    // Whether the server takes Unicode key events; one that does not drops them (text then has to
    // travel as key presses).
    bool unicode_input() const;

    // Installs the sender that the clipboard backend notifies on every remote copy.
    void set_clipboard_changed_notify(sync::UnboundedSender<sync::Notice> tx) const;

    const SharedStateHandle& shared() const { return shared_; }

private:
    SharedStateHandle shared_;
    sync::BoundedSender<SessionCommand> command_tx_;
    std::shared_ptr<void> task_;
};

// Makes every connect still in progress fail at once (the daemon is ending).
void abort_pending_connects();

// Waits until every session's own thread has ended, at most `limit`; true when
// none is left. Those threads may log until they end.
bool wait_for_session_threads(std::chrono::milliseconds limit);

}  // namespace glasshand_daemon::rdp_session
