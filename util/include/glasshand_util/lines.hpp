// Line framing of the session socket: one JSON message per line, each ending in a line feed.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace glasshand_util {

// Splits received bytes into lines. A line longer than `max_line` bytes is not kept: its bytes are
// dropped as they arrive and, once its line feed (or the end of the stream) comes, it is handed out
// as an empty line marked `too_long`. Bytes are scanned once, so a long line costs linear time.
//
// A line may carry a password: every buffer that held line bytes is wiped before it is given back
// (when a line grows, when it is skipped, when a line or the framer is destroyed or moved from).
class LineFramer {
public:
    struct Line {
        std::string text;  // without its line feed
        bool too_long = false;

        Line(std::string&& line, bool over_limit);
        Line(Line&& other) noexcept;
        Line& operator=(Line&& other) noexcept;
        Line(const Line&) = delete;
        Line& operator=(const Line&) = delete;
        ~Line();
    };

    explicit LineFramer(std::size_t max_line = std::numeric_limits<std::size_t>::max()) : max_line_(max_line) {}
    LineFramer(const LineFramer&) = delete;
    LineFramer& operator=(const LineFramer&) = delete;
    ~LineFramer();

    // Adds received bytes.
    void feed(std::string_view bytes);
    // Marks the end of the stream: a last line without a line feed is complete now.
    void finish();
    // The next complete line, or nullopt when more bytes are needed (or the stream has ended).
    std::optional<Line> next();
    bool has_line() const { return !complete_.empty(); }
    bool finished() const { return finished_; }

private:
    void append(std::string_view piece);

    std::size_t max_line_;
    std::string partial_;    // the line being received
    bool skipping_ = false;  // the line being received is too long and is being dropped
    bool finished_ = false;
    std::deque<Line> complete_;
};

// The text of one received line for the JSON reader: nullopt when it is not valid UTF-8, otherwise
// the line without Unicode white space at either end.
std::optional<std::string_view> line_text(std::string_view line);

}  // namespace glasshand_util
