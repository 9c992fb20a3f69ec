/*
 * Turns keyboard requests into RDP keyboard and Unicode events. Key names are resolved
 * case-insensitively through a map built once from kKeys, and a combination is split by a shared
 * utility, failing on its first unknown name. Typing sends the text in Unicode batches, a press
 * sends each key down in order and then each key up in reverse, and a key-down or key-up sends a
 * single event. Typing and pressing go through send_batch, which takes the input turn for each
 * batch, so other input can run in the pauses; a single key takes the turn itself.
 */
#include "common.hpp"

#include "glasshand_daemon/sync/sync.hpp"
#include "glasshand_daemon/text.hpp"

#include <glasshand_util/text.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <string>
#include <unordered_map>

namespace glasshand_daemon::handlers::keyboard {

using namespace rdp_session;
using glasshand_protocol::KeyboardRequest;
using std::chrono::milliseconds;

namespace {

// One name for a key: its scancode and whether it needs the extended flag; several names may share
// both.
struct Entry {
    const char* name;
    std::uint8_t scancode;
    bool extended;
};

// Lookups lower the request's text first, so an entry is found only if its name is lower case; the
// left and right forms of a key differ in scancode or in the extended flag.
constexpr Entry kKeys[] = {
    // clang-format off
    {"ctrl", 0x1D, false}, {"control", 0x1D, false}, {"lctrl", 0x1D, false}, {"rctrl", 0x1D, true},
    {"alt", 0x38, false}, {"lalt", 0x38, false}, {"ralt", 0x38, true},
    {"shift", 0x2A, false}, {"lshift", 0x2A, false}, {"rshift", 0x36, false},
    {"win", 0x5B, true}, {"windows", 0x5B, true}, {"lwin", 0x5B, true}, {"super", 0x5B, true}, {"meta", 0x5B, true},
    {"rwin", 0x5C, true},
    {"esc", 0x01, false}, {"escape", 0x01, false},
    {"f1", 0x3B, false}, {"f2", 0x3C, false}, {"f3", 0x3D, false}, {"f4", 0x3E, false}, {"f5", 0x3F, false},
    {"f6", 0x40, false}, {"f7", 0x41, false}, {"f8", 0x42, false}, {"f9", 0x43, false}, {"f10", 0x44, false},
    {"f11", 0x57, false}, {"f12", 0x58, false},
    {"tab", 0x0F, false}, {"enter", 0x1C, false}, {"return", 0x1C, false}, {"backspace", 0x0E, false},
    {"space", 0x39, false}, {"capslock", 0x3A, false}, {"caps", 0x3A, false},
    {"up", 0x48, true}, {"down", 0x50, true}, {"left", 0x4B, true}, {"right", 0x4D, true},
    {"insert", 0x52, true}, {"delete", 0x53, true}, {"home", 0x47, true}, {"end", 0x4F, true},
    {"pageup", 0x49, true}, {"pgup", 0x49, true}, {"pagedown", 0x51, true}, {"pgdn", 0x51, true},
    {"printscreen", 0x37, true}, {"prtsc", 0x37, true}, {"scrolllock", 0x46, false},
    {"pause", 0x45, false}, {"break", 0x45, false},
    {"1", 0x02, false}, {"2", 0x03, false}, {"3", 0x04, false}, {"4", 0x05, false}, {"5", 0x06, false},
    {"6", 0x07, false}, {"7", 0x08, false}, {"8", 0x09, false}, {"9", 0x0A, false}, {"0", 0x0B, false},
    {"a", 0x1E, false}, {"b", 0x30, false}, {"c", 0x2E, false}, {"d", 0x20, false}, {"e", 0x12, false},
    {"f", 0x21, false}, {"g", 0x22, false}, {"h", 0x23, false}, {"i", 0x17, false}, {"j", 0x24, false},
    {"k", 0x25, false}, {"l", 0x26, false}, {"m", 0x32, false}, {"n", 0x31, false}, {"o", 0x18, false},
    {"p", 0x19, false}, {"q", 0x10, false}, {"r", 0x13, false}, {"s", 0x1F, false}, {"t", 0x14, false},
    {"u", 0x16, false}, {"v", 0x2F, false}, {"w", 0x11, false}, {"x", 0x2D, false}, {"y", 0x15, false},
    {"z", 0x2C, false},
    {"minus", 0x0C, false}, {"-", 0x0C, false}, {"equals", 0x0D, false}, {"=", 0x0D, false},
    {"leftbracket", 0x1A, false}, {"[", 0x1A, false}, {"rightbracket", 0x1B, false}, {"]", 0x1B, false},
    {"backslash", 0x2B, false}, {"\\", 0x2B, false}, {"semicolon", 0x27, false}, {";", 0x27, false},
    {"quote", 0x28, false}, {"'", 0x28, false}, {"grave", 0x29, false}, {"`", 0x29, false},
    {"comma", 0x33, false}, {",", 0x33, false}, {"period", 0x34, false}, {".", 0x34, false},
    {"slash", 0x35, false}, {"/", 0x35, false},
    // clang-format on
};

// The map is built on the first call and kept for the process; C++ runs this initialisation once,
// even when threads call at the same time. If a name appeared twice, emplace would keep its first
// entry.
const std::unordered_map<std::string, Key>& table() {
    static const auto map = [] {
        std::unordered_map<std::string, Key> m;
        for (const auto& e : kKeys) m.emplace(e.name, Key{e.scancode, e.extended});
        return m;
    }();
    return map;
}

// A batch of the single key event.
std::vector<InputEvent> key_event(const Key& k, bool release) {
    // Example: an extended key being released carries KBDFLAGS_EXTENDED | KBDFLAGS_RELEASE, while
    // a plain key being pressed carries 0.
    std::uint8_t flags = k.extended ? KBDFLAGS_EXTENDED : 0;
    if (release) flags |= KBDFLAGS_RELEASE;
    std::vector<InputEvent> batch;
    batch.push_back(KeyboardEvent{flags, k.scancode});
    return batch;
}

boost::asio::awaitable<Response> type_text(const std::string& text, SessionSlot& slot) {
    // The text itself may be a secret: only its length is logged.
    spdlog::debug("Typing {} characters", text.size());
    for (auto& batch : unicode_batches(text)) {
        // The first failed batch ends typing and is the answer; batches already sent stay typed on
        // the remote side. The pace is waited after every batch, including the last.
        if (auto failed = co_await detail::send_batch(slot, std::move(batch))) co_return std::move(*failed);
        co_await sync::sleep_for(glasshand_protocol::kTypingPace);
    }
    co_return detail::ok();
}

boost::asio::awaitable<Response> press(const std::string& keys, SessionSlot& slot) {
    spdlog::debug("Pressing key combination: {}", keys);
    auto parsed = parse_key_combination(keys);
    if (!parsed) co_return Response::failure(glasshand_protocol::ErrorCode::invalid_request, parsed.error());
    // Example for parsed [ctrl, c]: ctrl down, 10 ms, c down, 10 ms, a 50 ms hold, c up, 10 ms,
    // ctrl up, 10 ms. Each event is its own batch and its own turn. If the split yields no names,
    // nothing is sent, but the 50 ms hold still runs and the answer is OK.
    for (const Key& k : parsed.value()) {
        spdlog::debug("Key down: scancode=0x{:02X}, extended={}", k.scancode, k.extended);
        if (auto failed = co_await detail::send_batch(slot, key_event(k, false))) co_return std::move(*failed);
        co_await sync::sleep_for(milliseconds(10));
    }
    co_await sync::sleep_for(milliseconds(50));
    // Releases run in reverse order so modifiers stay held until the last key is up. A failure
    // here returns at once, leaving the keys not yet released still down.
    for (auto it = parsed.value().rbegin(); it != parsed.value().rend(); ++it) {
        spdlog::debug("Key up: scancode=0x{:02X}, extended={}", it->scancode, it->extended);
        if (auto failed = co_await detail::send_batch(slot, key_event(*it, true))) co_return std::move(*failed);
        co_await sync::sleep_for(milliseconds(10));
    }
    co_return detail::ok();
}

// The turn is taken before the name is checked, so not connected is answered ahead of an unknown
// key, and an unknown key is answered only once the turn is free.
boost::asio::awaitable<Response> single_key(const std::string& key, bool release, SessionSlot& slot) {
    auto turn = co_await slot.input();
    if (!turn.session) co_return not_connected();
    auto k = key_to_scancode(key);
    if (!k) co_return Response::failure(glasshand_protocol::ErrorCode::invalid_request, "Unknown key: " + key);
    // This sends directly rather than through send_batch, since a key event carries no Unicode and
    // needs no check of the server's Unicode support.
    auto r = co_await turn.session->send_input(key_event(*k, release));
    if (!r) co_return detail::internal_error(r.error());
    co_return detail::ok();
}

}  // namespace

// Counts distinct names, so it is smaller than kKeys' length only if a name repeats.
std::size_t key_table_size() { return table().size(); }

std::optional<Key> key_to_scancode(std::string_view name) {
    const auto& t = table();
    // The name is lowered before the lookup, so "Ctrl" and "CTRL" both find the "ctrl" entry.
    auto it = t.find(text::to_lower(name));
    if (it == t.end()) return std::nullopt;
    return it->second;
}

glasshand_protocol::Result<std::vector<Key>> parse_key_combination(std::string_view keys) {
    std::vector<Key> out;
    // Keys are returned in the order given; the first unknown name stops parsing, and its error
    // names the key in lower case.
    for (std::string_view name : glasshand_util::split_key_combination(keys)) {
        auto k = key_to_scancode(name);
        if (!k) return glasshand_protocol::err("Unknown key: " + text::to_lower(name));
        out.push_back(*k);
    }
    return out;
}

}  // namespace glasshand_daemon::handlers::keyboard

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::KeyboardRequest request, DaemonContext ctx) {
    using namespace keyboard;
    if (auto* t = std::get_if<KeyboardRequest::Type>(&request.kind))
        co_return co_await type_text(t->text, *ctx.session);
    if (auto* p = std::get_if<KeyboardRequest::Press>(&request.kind)) co_return co_await press(p->keys, *ctx.session);
    if (auto* d = std::get_if<KeyboardRequest::KeyDown>(&request.kind))
        co_return co_await single_key(d->key, false, *ctx.session);
    // Any kind not matched above is taken as KeyUp.
    co_return co_await single_key(std::get<KeyboardRequest::KeyUp>(request.kind).key, true, *ctx.session);
}

}  // namespace glasshand_daemon::handlers
