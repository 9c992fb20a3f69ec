// A stand-in for the remote agent on the automation channel, without any RDP connection: it opens
// a channel on a DvcSharedState, records every message the daemon writes, and answers each request
// through a script (asynchronously, as a real channel would).
#pragma once

#include "glasshand_daemon/automation/dvc_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace glasshand_daemon::automation::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct FakeAgent {
    // What to do with one request: the reply's JSON text (nothing: stay silent), and how long to
    // wait before sending it.
    struct Answer {
        std::optional<std::string> reply;
        std::chrono::milliseconds delay{0};
    };
    using Script = std::function<Answer(const nlohmann::json& request)>;

    std::shared_ptr<DvcSharedState> state;
    boost::asio::any_io_executor ex;
    Script script = [](const nlohmann::json&) { return Answer{}; };
    std::uint32_t write_result = 0;  // what the channel's Write returns

    std::mutex mutex;
    std::vector<nlohmann::json> received;  // every message written on the channel, in order
    std::uint64_t link = 0;

    FakeAgent(std::shared_ptr<DvcSharedState> s, boost::asio::any_io_executor e)
        : state(std::move(s)), ex(std::move(e)) {
        // The session's loop: here a wake drains at once, on the waking thread.
        state->set_wake([weak = std::weak_ptr<DvcSharedState>(state)] {
            if (auto st = weak.lock()) st->drain_outgoing();
        });
    }

    // Opens a channel and returns its link; later messages are answered on it.
    std::uint64_t open(std::uint32_t channel_id) {
        std::uint64_t l = state->start(channel_id, [this](std::span<const std::uint8_t> bytes) -> std::uint32_t {
            if (write_result != 0) return write_result;
            std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            auto message = nlohmann::json::parse(text);
            std::uint64_t on;
            {
                std::lock_guard lk(mutex);
                received.push_back(message);
                on = link;
            }
            // Answer later, outside the writer (which runs under the state's lock).
            Answer answer = script(message);
            if (answer.reply) reply_later(on, *answer.reply, answer.delay);
            return 0;
        });
        std::lock_guard lk(mutex);
        link = l;
        return l;
    }

    void reply_later(std::uint64_t on, std::string text, std::chrono::milliseconds delay) {
        auto timer = std::make_shared<boost::asio::steady_timer>(ex, delay);
        timer->async_wait([timer, st = state, on, text = std::move(text)](const boost::system::error_code&) {
            st->process(on, bytes_of(text));
        });
    }

    void send(std::string_view text) { state->process(current_link(), bytes_of(text)); }

    void handshake(std::uint32_t pid = 4242, std::string version = "1.1.0") {
        send(R"({"type":"handshake","version":")" + version + R"(","agent_pid":)" + std::to_string(pid) +
             R"(,"capabilities":["snapshot","click","status"]})");
    }

    std::uint64_t current_link() {
        std::lock_guard lk(mutex);
        return link;
    }

    std::vector<nlohmann::json> requests() {
        std::lock_guard lk(mutex);
        return received;
    }
};

// A response message for `request` with the given success and extra members (JSON text of an
// object's members without braces, may be empty).
inline std::string response_for(const nlohmann::json& request, bool success, const std::string& members = "") {
    std::string out =
        R"({"type":"response","id":)" + request.at("id").dump() + R"(,"success":)" + (success ? "true" : "false");
    if (!members.empty()) out += "," + members;
    return out + "}";
}

// Captures the default logger's lines (pattern "%l %v") while alive.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
        : previous_(spdlog::default_logger()), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(level);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto line : sink_->last_formatted()) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            out.push_back(line);
        }
        return out;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    bool mentions(const std::string& text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace glasshand_daemon::automation::testing
