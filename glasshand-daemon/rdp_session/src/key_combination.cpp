/*
 * Turns text such as "ctrl + shift + esc" into a list of (extended, scancode) keys.
 * split_key_names splits the text with glasshand_util::split_key_combination and lower-cases each
 * part. parse_key_combination then looks each lowered name up in the fixed table from
 * combination_key_names. Matching is exact after lower-casing, so "CTRL" and "Ctrl" both find
 * "ctrl", and the order and any repeats in the input are kept as given.
 */
#include "key_combination.hpp"

#include <glasshand_util/text.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace glasshand_daemon::rdp_session {
namespace {

// Full Unicode lower-casing (ICU, root locale); invalid UTF-8 becomes U+FFFD.
std::string lower(std::string_view name) {
    // A name that had invalid UTF-8 carries U+FFFD after this step, so it matches no table entry
    // and is reported as unknown.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
    // The root locale keeps the result independent of the process locale, so no language-specific
    // mapping applies (for example, no Turkish dotless-i for "I").
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::vector<std::string> split_key_names(std::string_view text) {
    std::vector<std::string> names;
    for (std::string_view name : glasshand_util::split_key_combination(text)) names.push_back(lower(name));
    return names;
}

// Built once on first call by thread-safe static initialisation and returned by reference. Several
// names share one key, so a key does not map back to a single name.
const std::vector<NamedKey>& combination_key_names() {
    static const std::vector<NamedKey> table = {
        // clang-format off
        {"ctrl", {false, 0x1D}},   {"control", {false, 0x1D}}, {"alt", {false, 0x38}},
        {"shift", {false, 0x2A}},  {"win", {true, 0x5B}},      {"windows", {true, 0x5B}},
        {"super", {true, 0x5B}},   {"esc", {false, 0x01}},     {"escape", {false, 0x01}},
        {"tab", {false, 0x0F}},    {"enter", {false, 0x1C}},   {"return", {false, 0x1C}},
        {"backspace", {false, 0x0E}}, {"space", {false, 0x39}}, {"up", {true, 0x48}},
        {"down", {true, 0x50}},    {"left", {true, 0x4B}},     {"right", {true, 0x4D}},
        {"a", {false, 0x1E}},      {"b", {false, 0x30}},       {"c", {false, 0x2E}},
        {"d", {false, 0x20}},      {"e", {false, 0x12}},       {"f", {false, 0x21}},
        {"g", {false, 0x22}},      {"h", {false, 0x23}},       {"i", {false, 0x17}},
        {"j", {false, 0x24}},      {"k", {false, 0x25}},       {"l", {false, 0x26}},
        {"m", {false, 0x32}},      {"n", {false, 0x31}},       {"o", {false, 0x18}},
        {"p", {false, 0x19}},      {"q", {false, 0x10}},       {"r", {false, 0x13}},
        {"s", {false, 0x1F}},      {"t", {false, 0x14}},       {"u", {false, 0x16}},
        {"v", {false, 0x2F}},      {"w", {false, 0x11}},       {"x", {false, 0x2D}},
        {"y", {false, 0x15}},      {"z", {false, 0x2C}},
        // clang-format on
    };
    return table;
}

std::variant<std::vector<ComboKey>, std::string> parse_key_combination(std::string_view text) {
    std::vector<ComboKey> keys;
    for (const std::string& name : split_key_names(text)) {
        const NamedKey* found = nullptr;
        for (const NamedKey& entry : combination_key_names()) {
            // Linear search; the first entry with an equal name wins.
            if (entry.name == name) {
                found = &entry;
                break;
            }
        }
        // Stops at the first unknown name, reported lower-cased: "Ctrl+FOO+x" yields "Unknown key:
        // foo" and "x" is never looked up.
        if (found == nullptr) return std::string("Unknown key: ") + name;
        keys.push_back(found->key);
    }
    return keys;
}

}  // namespace glasshand_daemon::rdp_session
