#pragma once
// Key combinations by name ("super+r", "ctrl + shift + esc") for the session's
// own key presses.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace glasshand_daemon::rdp_session {

struct ComboKey {
    bool extended = false;
    std::uint8_t scancode = 0;
    friend bool operator==(const ComboKey&, const ComboKey&) = default;
};

// The names of glasshand_util::split_key_combination, each lower-cased (full
// Unicode lower-casing).
std::vector<std::string> split_key_names(std::string_view text);

// Looks every split name up in the 44-name table. Failure: "Unknown key: {}"
// with the first name that is not in it.
std::variant<std::vector<ComboKey>, std::string> parse_key_combination(std::string_view text);

// The 44 names of the table with their keys (for tests and documentation).
struct NamedKey {
    std::string_view name;
    ComboKey key;
};
const std::vector<NamedKey>& combination_key_names();

}  // namespace glasshand_daemon::rdp_session
