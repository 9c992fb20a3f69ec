// Low-level JSON tokenizer shared by the value parser and the streaming record readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "glasshand_protocol/json.hpp"

namespace glasshand_protocol::json {

// Length of the valid UTF-8 sequence at s[i], or 0; then `bad` holds the length of the maximal
// invalid subpart there (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad);

// A number literal as shown in a message (very long literals are shortened).
std::string shown_number(std::string_view literal);

// Describes a value for a message: `integer `5``, `string "x"`, `array`, ...
std::string describe(const Value& v);

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

    // Skips JSON whitespace and returns the next byte (or -1 at the end) without consuming it.
    int peek();
    void advance() { ++pos_; }

    // `message` followed by " at line L column C" for the current position (or `offset`).
    std::string error(std::string_view message) const { return error_at(pos_, message); }
    std::string error_at(std::size_t offset, std::string_view message) const;

    // Each parse function expects the cursor at the value's first byte and leaves it after the value.
    // On failure they return false and store the message in `err`.
    bool parse_string(std::string& out, std::string& err);
    bool parse_number(std::string& literal, std::string& err);
    bool parse_literal(std::string_view word, std::string& err);

    // Parses any value into a tree. `depth` is the number of arrays/objects that already enclose it.
    bool parse_value(Value& out, int depth, int max_depth, std::string& err);

    // Skips any value of any depth without building it and without a depth limit (iterative).
    bool skip_value(std::string& err);

    // After an array element or object entry: consumes "," (`more` = true) or the closing byte
    // (`more` = false). Anything else fails.
    bool next_or_close(char close, bool& more, std::string& err);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace glasshand_protocol::json
