// A stand-in for a live RDP session: a frame task that consumes the session's command queue,
// records every input batch with the time it was queued (and may hold each one a while), serves a
// painted desktop image and a clipboard, and can play a server that never answers a clipboard read.
#pragma once

#include "glasshand_daemon/rdp_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace glasshand_daemon::testing {

namespace rs = glasshand_daemon::rdp_session;

struct RecordedBatch {
    std::vector<rs::InputEvent> events;
    std::chrono::steady_clock::time_point queued_at;
};

struct FakeSessionOptions {
    std::string host = "fake-host";
    std::uint16_t requested_width = 1280, requested_height = 800;  // asked for at connect
    std::uint16_t image_width = 64, image_height = 48;             // what the "server" chose
    std::vector<glasshand_protocol::DriveMapping> drives;
    std::optional<std::string> clipboard_text;     // remote clipboard content
    std::optional<std::string> clipboard_failure;  // answer every clipboard command with this failure
    bool silent_clipboard = false;                 // never answer a clipboard read
    bool unicode_input = true;                     // the "server" takes Unicode key events
    // When set, each input batch, once recorded, is held (not yet sent) until a notice comes here.
    std::shared_ptr<sync::Receiver<sync::Notice>> input_pace;
};

// State the fake frame task shares with the test.
struct FakeSessionRecord {
    std::mutex mutex;
    std::vector<RecordedBatch> batches;
    std::vector<std::string> clipboard_sets;
    int shutdowns = 0;
    int paced_sent = 0;  // input batches let go under input_pace
    bool task_ended = false;
    // One per command, taken as it is queued (before the task takes it off the queue), in queue order.
    std::vector<std::chrono::steady_clock::time_point> pushes;

    std::vector<RecordedBatch> snapshot() {
        std::lock_guard lk(mutex);
        return batches;
    }
};

// Paints a recognisable pattern: pixel (x, y) = (x * 3, y * 5, x ^ y, 255 - x) mod 256.
inline std::vector<std::uint8_t> painted_rgba(std::uint16_t w, std::uint16_t h) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint16_t y = 0; y < h; ++y)
        for (std::uint16_t x = 0; x < w; ++x) {
            auto* p = &px[(std::size_t{y} * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 3);
            p[1] = static_cast<std::uint8_t>(y * 5);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = static_cast<std::uint8_t>(255 - x);
        }
    return px;
}

// Builds a session handle whose frame task runs on `ex`; `record` sees what the task got.
inline rs::RdpSession make_fake_session(boost::asio::any_io_executor ex, const FakeSessionOptions& opt,
                                        std::shared_ptr<FakeSessionRecord> record) {
    auto shared = std::make_shared<sync::Locked<rs::SharedState, std::shared_mutex>>();
    shared->value.image =
        rs::FrameBuffer{opt.image_width, opt.image_height, painted_rgba(opt.image_width, opt.image_height)};
    shared->value.host = opt.host;
    shared->value.drives = opt.drives;
    shared->value.clipboard = std::make_shared<sync::Locked<rs::ClipboardState>>();
    shared->value.width = opt.requested_width;
    shared->value.height = opt.requested_height;
    shared->value.unicode_input = opt.unicode_input;

    auto [tx, rx] = sync::make_bounded_queue<rs::SessionCommand>(rs::kCommandQueueCapacity);
    // The hook runs in the sending coroutine right when a command is queued: it timestamps pushes.
    rx.set_notify([record] {
        std::lock_guard lk(record->mutex);
        record->pushes.push_back(std::chrono::steady_clock::now());
    });

    auto task = [](sync::Receiver<rs::SessionCommand> commands, FakeSessionOptions o,
                   std::shared_ptr<FakeSessionRecord> rec) -> boost::asio::awaitable<void> {
        std::size_t index = 0;
        std::vector<sync::OneShotSender<rs::ClipboardGetReply>> unanswered;
        while (auto cmd = co_await commands.receive()) {
            std::chrono::steady_clock::time_point queued_at;
            {
                std::lock_guard lk(rec->mutex);
                queued_at = index < rec->pushes.size() ? rec->pushes[index] : std::chrono::steady_clock::now();
                ++index;
            }
            if (auto* in = std::get_if<rs::SendInput>(&*cmd)) {
                {
                    std::lock_guard lk(rec->mutex);
                    rec->batches.push_back({std::move(in->events), queued_at});
                }
                if (o.input_pace) {
                    if (!co_await o.input_pace->receive()) break;
                    in->receipt.reset();  // sent
                    std::lock_guard lk(rec->mutex);
                    ++rec->paced_sent;
                }
            } else if (auto* set = std::get_if<rs::ClipboardSet>(&*cmd)) {
                {
                    std::lock_guard lk(rec->mutex);
                    rec->clipboard_sets.push_back(set->text);
                }
                if (o.clipboard_failure) {
                    set->reply.send({o.clipboard_failure});
                } else {
                    o.clipboard_text = set->text;
                    set->reply.send({});
                }
            } else if (auto* get = std::get_if<rs::ClipboardGet>(&*cmd)) {
                if (o.silent_clipboard)
                    unanswered.push_back(std::move(get->reply));
                else if (o.clipboard_failure)
                    get->reply.send({std::nullopt, o.clipboard_failure});
                else
                    get->reply.send({o.clipboard_text, std::nullopt});
            } else {
                std::lock_guard lk(rec->mutex);
                ++rec->shutdowns;
                break;
            }
        }
        std::lock_guard lk(rec->mutex);
        rec->task_ended = true;
    };
    boost::asio::co_spawn(ex, task(std::move(rx), opt, record), boost::asio::detached);
    return rs::RdpSession(shared, std::move(tx), nullptr);
}

}  // namespace glasshand_daemon::testing
