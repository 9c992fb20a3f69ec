/*
 * Splits a byte stream into newline-terminated lines and wipes every buffer that held line text
 * before it is freed. feed appends bytes to a partial line and moves each completed line into a
 * queue. Once a line outgrows max_line_, feed switches to skipping, so the rest of that line is
 * dropped and it is queued empty with too_long set. finish flushes a trailing partial line and
 * makes later feeds do nothing, and next pops queued lines in arrival order. Line's move
 * operations and destructor wipe the text they give up or hold.
 */
#include "glasshand_util/lines.hpp"

#include "glasshand_util/secret.hpp"
#include "glasshand_util/text.hpp"

#include <algorithm>

namespace glasshand_util {

namespace {
// Wipes `text` and gives its buffer back.
void release(std::string& text) noexcept {
    wipe(text);
    // Swapping with an empty string frees the capacity, which clear alone would keep.
    std::string().swap(text);
}
}  // namespace

LineFramer::Line::Line(std::string&& line, bool over_limit) : text(std::move(line)), too_long(over_limit) {}

LineFramer::Line::Line(Line&& other) noexcept : text(std::move(other.text)), too_long(other.too_long) {
    // The moved-from string may still have bytes in its buffer, so it is wiped as well.
    wipe(other.text);
}

LineFramer::Line& LineFramer::Line::operator=(Line&& other) noexcept {
    if (this != &other) {
        wipe(text);
        text = std::move(other.text);
        too_long = other.too_long;
        wipe(other.text);
    }
    return *this;
}

LineFramer::Line::~Line() { wipe(text); }

LineFramer::~LineFramer() { wipe(partial_); }

void LineFramer::append(std::string_view piece) {
    const std::size_t needed = partial_.size() + piece.size();
    if (needed > partial_.capacity()) {
        // Grown by hand, so that the old buffer is wiped before it goes back.
        std::string grown;
        // Capacity doubles for amortised growth, but doubling stops at max_line_, and the
        // reservation is never smaller than what is needed.
        grown.reserve(std::max(needed, std::min(2 * partial_.capacity(), max_line_)));
        grown.append(partial_);
        release(partial_);
        partial_.swap(grown);
    }
    partial_.append(piece);
}

void LineFramer::feed(std::string_view bytes) {
    if (finished_) return;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        if (!skipping_) {
            // Compares against the room left instead of adding sizes, so a partial line already at
            // max_line_ leaves zero room rather than underflowing; e.g. with max 10, a 7-byte
            // partial and a 4-byte piece, 4 exceeds 3 and skipping starts.
            if (piece.size() > max_line_ - std::min(max_line_, partial_.size())) {
                skipping_ = true;
                release(partial_);
            } else {
                append(piece);
            }
        }
        if (lf == std::string_view::npos) return;
        // A skipped line is still queued, empty and marked too long, so callers see one entry per
        // newline.
        complete_.emplace_back(std::move(partial_), skipping_);
        release(partial_);
        skipping_ = false;
        bytes.remove_prefix(lf + 1);
    }
}

void LineFramer::finish() {
    if (finished_) return;
    finished_ = true;
    // A trailing fragment without a newline becomes a last line; an empty tail adds nothing unless
    // it was being skipped.
    if (skipping_ || !partial_.empty()) complete_.emplace_back(std::move(partial_), skipping_);
    release(partial_);
    skipping_ = false;
}

std::optional<LineFramer::Line> LineFramer::next() {
    if (complete_.empty()) return std::nullopt;
    std::optional<Line> line(std::move(complete_.front()));
    complete_.pop_front();
    return line;
}

std::optional<std::string_view> line_text(std::string_view line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    return trim_unicode(line);
}

}  // namespace glasshand_util
