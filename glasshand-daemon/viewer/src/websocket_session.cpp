/*
 * Runs one browser's WebSocket connection to the viewer. accept sets the time-outs and message
 * limits and completes the handshake. run registers the client with the shared state, sends the
 * hello, the status and a first frame, then runs reader and writer together until one of them
 * ends. Other threads hand frames and notices to the writer through two single-value slots guarded
 * by mutex_, with a one-slot wake queue to rouse it. The reader handles one browser message at a
 * time: input is queued on the current RDP session in bounded parts, and clipboard requests are
 * answered through the bounded replies queue that the writer drains.
 */
#include "websocket_session.hpp"

#include "glasshand_daemon/viewer/ws_input.hpp"

#include <glasshand_util/text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>

namespace glasshand_daemon::viewer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {
// The read buffer keeps up to 64 KiB between messages; anything larger is released after the
// message that needed it.
constexpr std::size_t kKeptReadRoom = 64 * 1024;
}  // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<SharedState> state, std::uint64_t id, asio::ip::tcp::socket socket,
                                   SharedState::ViewerPlace place)
    : state_(std::move(state)), ws_(std::move(socket)), id_(id), place_(std::move(place)) {
    // One slot is enough: the writer takes both the frame and the notice slots on each wake, so a
    // post that finds the slot full is already covered by the waiting notice.
    auto [wake_tx, wake_rx] = sync::make_bounded_queue<sync::Notice>(1);
    wake_tx_ = std::move(wake_tx);
    wake_rx_ = std::move(wake_rx);
    auto [replies_tx, replies_rx] =
        sync::make_bounded_queue<Message>(std::max<std::size_t>(1, state_->limits().reply_slots));
    replies_tx_ = std::move(replies_tx);
    replies_rx_ = std::move(replies_rx);
    // Rung by each WaitingInput as it is destroyed, which lets send_input wait for its earlier
    // parts to leave the session's queue.
    auto [sent_tx, sent_rx] = sync::make_bounded_queue<sync::Notice>(1);
    input_sent_tx_ = std::move(sent_tx);
    input_sent_rx_ = std::move(sent_rx);
}

// The options are set before the handshake so that they cover it: a slow handshake or an idle
// connection is cut off, and larger incoming messages are refused.
asio::awaitable<boost::system::error_code> WebSocketSession::accept(http::request<http::empty_body> request) {
    const auto& limits = state_->limits();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.handshake_timeout;
    timeouts.idle_timeout = limits.idle_timeout;
    // With keep-alive pings, Beast pings a silent peer once half the idle time has passed, and
    // closes the connection only if it stays silent after that.
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(limits.max_message);
    // Each write then goes out as a single frame, however large the message.
    ws_.auto_fragment(false);
    // as_tuple hands the error back as a value instead of throwing it, so the caller decides what
    // a failed handshake means.
    auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

void WebSocketSession::post_frame(const Message& frame) {
    std::lock_guard lk(mutex_);
    // Only the newest frame is worth sending. For example, three posts before the writer wakes
    // leave lagged_ at 2, and only the third frame is sent.
    if (frame_) ++lagged_;
    frame_ = frame;
    (void)wake_tx_.try_send({});
}

void WebSocketSession::post_notice(const Message& notice) {
    std::lock_guard lk(mutex_);
    // A newer notice overwrites one that has not been sent yet, and this is not counted as lag.
    notice_ = notice;
    (void)wake_tx_.try_send({});
}

void WebSocketSession::close() {
    std::lock_guard lk(mutex_);
    // The lock keeps the reset from racing a post_* that is using the sender. The writer's wake
    // receive then ends with an error, which it answers with a going-away close.
    wake_tx_.reset();
}

void WebSocketSession::close_socket() {
    boost::system::error_code ignored;
    // Errors are ignored because the connection is being dropped anyway.
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

asio::awaitable<boost::system::error_code> WebSocketSession::write_text(const std::string& text) {
    // The stream is switched to text mode before every write, since every message sent is JSON
    // text.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

asio::awaitable<void> WebSocketSession::run() {
    // add_client returns the number of clients after this one joined.
    const std::size_t joined = state_->add_client(id_, weak_from_this());
    if (joined == 0) co_return;  // the server has stopped meanwhile
    spdlog::info("Client {} connected (total: {})", id_, joined);
    state_->wake_tick();

    // First the proof that this is the viewer whose page the browser holds, then the status, from
    // what the session slot holds right now.
    bool alive = !co_await write_text(hello_message(state_->proof()));
    bool connected = false;
    std::uint16_t width = 0, height = 0;
    // With no session in the slot, the status reports "not connected" and a viewport of 0×0.
    if (auto session = state_->session().get()) {
        connected = true;
        width = session->width();
        height = session->height();
    }
    if (alive) alive = !co_await write_text(status_message(connected, width, height));

    // The first frame, for this client alone; neither the picture nor its encoding is kept.
    if (alive) {
        std::optional<Message> first;
        {
            std::optional<rdp_session::DesktopImage> image;
            // The image is encoded at the current quality only for this client. If there is no
            // image or the encoding fails, no first frame is sent and the client waits for the
            // next posted one.
            if (auto session = state_->session().get()) image = session->get_image_data();
            if (image) {
                auto jpeg = encode_frame_jpeg(image->width, image->height, image->data, state_->quality());
                if (jpeg) first = make_message(frame_message(jpeg.value(), image->width, image->height));
            }
        }
        // The first frame's write error is not checked here.
        if (first) (void)co_await write_text(**first);
    }

    // The || operator finishes as soon as either coroutine finishes and cancels the other. A
    // closed browser ends the reader, and close() or a failed write ends the writer.
    co_await (reader() || writer());

    // remove_client returns the number of clients still connected.
    const std::size_t left = state_->remove_client(id_);
    // Its place is free once it has left, not only when the last handler lets go of the session:
    // a viewer that comes right after may take it.
    place_.reset();
    spdlog::info("Client {} disconnected (total: {})", id_, left);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

// Reads one message at a time and handles it fully before reading the next. A browser that sends
// faster than its input is taken is therefore held back by TCP, not by a growing queue.
asio::awaitable<void> WebSocketSession::reader() {
    beast::flat_buffer buffer;
    while (true) {
        buffer.clear();
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        // A normal close or end of stream ends the reader without a log line. Any other error is
        // logged at debug level.
        if (ec == websocket::error::closed || ec == asio::error::eof) co_return;
        if (ec) {
            spdlog::debug("WebSocket error for client {}: {}", id_, ec.message());
            co_return;
        }
        if (!ws_.got_text()) continue;  // binary messages mean nothing here
        co_await handle_client_message(beast::buffers_to_string(buffer.data()));
        // A large message's room is given back: quiet clients hold little.
        if (buffer.capacity() > kKeptReadRoom) {
            buffer.clear();
            buffer.shrink_to_fit();
        }
    }
}

asio::awaitable<void> WebSocketSession::writer() {
    while (true) {
        // Index 1 of the result is a reply from the client's own answers queue. Index 0 is the
        // wake receive, as an error code inside a tuple.
        auto next = co_await (wake_rx_.async_receive(asio::as_tuple(asio::use_awaitable)) || replies_rx_.receive());
        if (next.index() == 1) {
            auto& reply = std::get<1>(next);
            // An empty reply means the replies channel has closed.
            if (!reply) co_return;
            if (auto ec = co_await write_text(**reply)) {
                spdlog::debug("Failed to send frame to client {}: {}", id_, ec.message());
                co_return;
            }
            continue;
        }
        // A wake receive that fails means close() has reset the sender.
        if (std::get<0>(std::get<0>(next))) {
            // The server has stopped: say goodbye properly, bounded by the handshake time-out.
            auto [close_ec] =
                co_await ws_.async_close(websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
            (void)close_ec;
            co_return;
        }
        Message frame, notice;
        std::uint64_t lagged = 0;
        {
            std::lock_guard lk(mutex_);
            // Each slot is emptied under the lock, and the writes happen outside it. That way
            // post_frame and post_notice never wait on the network, and a wake that finds both
            // slots already taken sends nothing.
            frame = std::exchange(frame_, nullptr);
            notice = std::exchange(notice_, nullptr);
            lagged = std::exchange(lagged_, 0);
        }
        if (lagged > 0) spdlog::debug("Client {} lagged {} frames", id_, lagged);
        // The frame goes out before the notice. A null slot is skipped.
        for (const Message& message : {frame, notice}) {
            if (!message) continue;
            if (auto ec = co_await write_text(*message)) {
                spdlog::debug("Failed to send frame to client {}: {}", id_, ec.message());
                co_return;
            }
        }
    }
}

// Handles one parsed browser message. The input makers run only once a session turn is held, so a
// keyboard message is translated for the session it will actually reach. Parse failures are logged
// with the message's size but not its text.
asio::awaitable<void> WebSocketSession::handle_client_message(const std::string& text) {
    auto parsed = ws_input::parse_input_message(text);
    if (!parsed) {
        spdlog::debug("Failed to parse WebSocket message: {} ({} bytes)", parsed.error(), text.size());
        co_return;
    }
    auto& message = parsed.value();
    if (auto* mouse = std::get_if<ws_input::MouseInputPayload>(&message)) {
        co_await send_input([&](const rdp_session::RdpSession&) { return ws_input::mouse_to_fastpath(*mouse); });
    } else if (auto* keyboard = std::get_if<ws_input::KeyboardInputPayload>(&message)) {
        // An over-long typed text is rejected before it asks for a turn on the session.
        if (typed_text_too_long(*keyboard)) co_return;
        // Typed text goes as Unicode where the server takes it, as key presses elsewhere.
        co_await send_input([&](const rdp_session::RdpSession& session) {
            return ws_input::keyboard_to_fastpath(*keyboard, session.unicode_input());
        });
    } else if (std::holds_alternative<ws_input::ClipboardGetPayload>(message)) {
        spdlog::debug("Received clipboard_get request from client");
        co_await clipboard_get();
    } else if (auto* set = std::get_if<ws_input::ClipboardSetPayload>(&message)) {
        spdlog::debug("Received clipboard_set from client: {} chars", set->text.size());
        co_await clipboard_set(std::move(set->text));
    }
}

bool WebSocketSession::typed_text_too_long(const ws_input::KeyboardInputPayload& keyboard) {
    // Only "char" events that carry text are limited; key presses always pass.
    if (keyboard.eventType != "char" || !keyboard.text) return false;
    // Characters are counted by the bytes that start one (the text is valid UTF-8).
    const auto& text = *keyboard.text;
    const auto characters = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    const std::size_t limit = state_->limits().max_typed_text;
    if (characters <= limit) return false;
    // The warning is logged once per client; later drops are silent.
    if (!told_long_text_)
        spdlog::warn("Client {} typed {} characters at once, more than {}: dropping such texts from it", id_,
                     characters, limit);
    told_long_text_ = true;
    return true;
}

namespace {

// Held by the session's command queue while a batch of a viewer's input waits there; counts it out
// of the viewer's waiting input, and tells the viewer, when the batch has been sent or dropped.
class WaitingInput {
public:
    // The count is added when the receipt is made and subtracted when it is destroyed, so each
    // batch is counted exactly once. Copying is deleted to keep that pairing. The counter is held
    // through a shared_ptr, so it stays valid even after the viewer has gone.
    WaitingInput(std::shared_ptr<std::atomic<std::size_t>> waiting, std::size_t events,
                 sync::BoundedSender<sync::Notice> sent)
        : waiting_(std::move(waiting)), events_(events), sent_(std::move(sent)) {
        *waiting_ += events_;
    }
    WaitingInput(const WaitingInput&) = delete;
    WaitingInput& operator=(const WaitingInput&) = delete;
    ~WaitingInput() {
        *waiting_ -= events_;
        (void)sent_.try_send({});
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> waiting_;
    std::size_t events_;
    sync::BoundedSender<sync::Notice> sent_;
};

}  // namespace

// Makes the events on the first turn and then queues them in parts of at most the limit each. For
// example, with a limit of 100, a batch of 250 goes as 100, 100 and 50. After each part, it waits
// until this client has nothing left waiting before asking for the next turn.
asio::awaitable<void> WebSocketSession::send_input(const InputMaker& make) {
    // A configured limit of 0 is treated as 1.
    const std::size_t limit = std::max<std::size_t>(1, state_->limits().max_waiting_input);
    std::shared_ptr<const rdp_session::RdpSession> session;
    std::vector<rdp_session::InputEvent> events;
    // A batch longer than the limit goes in parts, each in a turn of its own once the one before it
    // has been sent: other input (the command line's, other viewers') waits for one part at most.
    for (std::size_t from = 0;;) {
        {
            // The turn lasts until the end of this block, so it is released before the wait for
            // sent notices below.
            auto turn = co_await state_->session().input();
            // If the session is gone, or was replaced between parts, the rest of the batch is
            // dropped.
            if (!turn.session || (session && turn.session != session)) co_return;  // gone or replaced
            if (!session) {
                session = turn.session;
                events = make(*session);
                if (events.empty()) co_return;
                const std::size_t waiting = *waiting_input_;
                // Only the first part is checked, and input is always admitted when nothing is
                // waiting. For example, with a limit of 100 and 30 events waiting, a new batch of
                // 80 gives 30 + 80 = 110, which is over the limit, so the whole message is
                // dropped.
                if (waiting > 0 && waiting + std::min(events.size(), limit) > limit) {
                    if (!told_flood_)
                        spdlog::warn(
                            "Client {} sends input faster than the session takes it: dropping what goes "
                            "beyond {} waiting events",
                            id_, limit);
                    told_flood_ = true;
                    co_return;
                }
            }
            const std::size_t n = std::min(limit, events.size() - from);
            std::vector<rdp_session::InputEvent> part(events.begin() + static_cast<std::ptrdiff_t>(from),
                                                      events.begin() + static_cast<std::ptrdiff_t>(from + n));
            from += n;
            // The session's queue holds the receipt alongside the part, and destroying it counts
            // the part out.
            auto receipt = std::make_shared<const WaitingInput>(waiting_input_, n, input_sent_tx_);
            auto r = co_await session->send_input(std::move(part), std::move(receipt));  // queued for the task
            if (!r) {
                spdlog::error("Failed to send input to RDP session: {}", r.error().message());
                co_return;
            }
            if (from == events.size()) co_return;
        }
        // The loop checks the counter again after each notice, because several receipts can share
        // one wake. A failed receive ends the input.
        while (*waiting_input_ > 0)
            if (!co_await input_sent_rx_.receive()) co_return;
    }
}

// The session is held only while the request is queued. The answer then races a timer: index 1 of
// the outcome means the time-out fired first, and an empty reply means the session closed before
// it answered.
asio::awaitable<void> WebSocketSession::clipboard_get() {
    sync::OneShotReceiver<rdp_session::ClipboardGetReply> reply_rx;
    {
        auto session = state_->session().get();
        if (!session) co_return;
        auto queued = co_await session->queue_clipboard_get();
        if (!queued) {
            spdlog::debug("Failed to get clipboard: {}", queued.error().message());
            co_return;
        }
        reply_rx = std::move(queued).value();
    }
    // Nothing is held while the server is asked: a silent server delays only this client's answer.
    const auto limit = state_->limits().clipboard_timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (reply_rx.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        spdlog::debug("Failed to get clipboard: no answer from the remote clipboard within {}",
                      glasshand_util::seconds_text(limit));
        co_return;
    }
    auto& reply = std::get<0>(outcome);
    if (!reply) {
        spdlog::debug("Failed to get clipboard: {}", rdp_session::RdpError::session_closed().message());
        co_return;
    }
    if (reply->failure) {
        spdlog::debug("Failed to get clipboard: {}", rdp_session::RdpError::protocol_error(*reply->failure).message());
        co_return;
    }
    // Waits while the client's answer slots are taken (it is not reading): its further messages
    // then stay unread instead of piling up answers here.
    (void)co_await replies_tx_.send(make_message(clipboard_data_message(reply->text)));
}

// Runs through an input turn, so the new clipboard text is ordered with this client's key and
// mouse events. The client gets no answer; failures and time-outs are only logged.
asio::awaitable<void> WebSocketSession::clipboard_set(std::string text) {
    sync::OneShotReceiver<rdp_session::ClipboardSetReply> reply_rx;
    {
        auto turn = co_await state_->session().input();
        if (!turn.session) co_return;
        auto queued = co_await turn.session->queue_clipboard_set(std::move(text));
        if (!queued) {
            spdlog::debug("Failed to set clipboard: {}", queued.error().message());
            co_return;
        }
        reply_rx = std::move(queued).value();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, state_->limits().clipboard_timeout);
    auto outcome = co_await (reply_rx.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        spdlog::debug("Failed to set clipboard: no answer within {}",
                      glasshand_util::seconds_text(state_->limits().clipboard_timeout));
        co_return;
    }
    auto& reply = std::get<0>(outcome);
    if (!reply)
        spdlog::debug("Failed to set clipboard: {}", rdp_session::RdpError::session_closed().message());
    else if (reply->failure)
        spdlog::debug("Failed to set clipboard: {}", rdp_session::RdpError::protocol_error(*reply->failure).message());
}

}  // namespace glasshand_daemon::viewer
