// Shared helpers of the test RDP server: JSON line output, time stamps, byte helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer {

using json = nlohmann::json;

// Milliseconds since the server started (monotonic), with microsecond resolution.
double now_ms();

// Writes one JSON object as one line on stdout (thread-safe, flushed at once).
void emit(const json& line);

// Emits {"event": name, "t": now_ms(), ...fields}.
void emit_event(const std::string& name, json fields = json::object());

// Emits the answer to one control command.
void emit_reply(const json& cmd, bool ok, json fields = json::object());
void emit_error(const json& cmd, const std::string& error);

std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }
// Returns false on odd length or a non-hex digit.
bool from_hex(std::string_view hex, std::vector<uint8_t>& out);

// UTF-8 <-> UTF-16LE bytes. Invalid input is replaced by U+FFFD, never refused.
std::vector<uint8_t> utf8_to_utf16le(std::string_view text, bool terminate);
std::string utf16le_to_utf8(const uint8_t* data, size_t size);

std::string hex32(uint32_t v);

// Little-endian byte writer/reader for channel PDUs.
struct Writer {
    std::vector<uint8_t> buf;
    void u8(uint8_t v) { buf.push_back(v); }
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void zero(size_t n) { buf.insert(buf.end(), n, 0); }
    void bytes(const std::vector<uint8_t>& v) { buf.insert(buf.end(), v.begin(), v.end()); }
    void bytes(const uint8_t* p, size_t n) { buf.insert(buf.end(), p, p + n); }
};

struct Reader {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
    bool ok = true;
    Reader(const uint8_t* data, size_t size) : p(data), n(size) {}
    size_t left() const { return pos <= n ? n - pos : 0; }
    bool need(size_t k) {
        if (left() < k) ok = false;
        return ok;
    }
    uint8_t u8() { return need(1) ? p[pos++] : 0; }
    uint16_t u16() {
        uint16_t lo = u8();
        return uint16_t(lo | (uint16_t(u8()) << 8));
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | (uint32_t(u16()) << 16);
    }
    uint64_t u64() {
        uint64_t lo = u32();
        return lo | (uint64_t(u32()) << 32);
    }
    void skip(size_t k) {
        if (need(k)) pos += k;
    }
    std::vector<uint8_t> bytes(size_t k) {
        if (!need(k)) return {};
        std::vector<uint8_t> v(p + pos, p + pos + k);
        pos += k;
        return v;
    }
};

}  // namespace peer
