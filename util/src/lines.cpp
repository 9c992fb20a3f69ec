#include "glasshand_util/lines.hpp"

#include "glasshand_util/text.hpp"

namespace glasshand_util {

void LineFramer::feed(std::string_view bytes) {
    if (finished_) return;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        if (!skipping_) {
            if (piece.size() > max_line_ - std::min(max_line_, partial_.size())) {
                skipping_ = true;
                partial_ = std::string();
            } else {
                partial_.append(piece);
            }
        }
        if (lf == std::string_view::npos) return;
        complete_.push_back(Line{std::move(partial_), skipping_});
        partial_ = std::string();
        skipping_ = false;
        bytes.remove_prefix(lf + 1);
    }
}

void LineFramer::finish() {
    if (finished_) return;
    finished_ = true;
    if (skipping_ || !partial_.empty()) complete_.push_back(Line{std::move(partial_), skipping_});
    partial_ = std::string();
    skipping_ = false;
}

std::optional<LineFramer::Line> LineFramer::next() {
    if (complete_.empty()) return std::nullopt;
    Line line = std::move(complete_.front());
    complete_.pop_front();
    return line;
}

std::optional<std::string_view> line_text(std::string_view line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    return trim_unicode(line);
}

}  // namespace glasshand_util
