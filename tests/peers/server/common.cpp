/*
 * Provides the server's shared output and byte helpers. Every JSON line goes through emit, which
 * serializes it compactly with invalid UTF-8 replaced and writes it under one mutex, so lines from
 * different threads never interleave. emit_event and emit_reply build on emit, stamping each line
 * with now_ms, which counts from a steady-clock time taken at static initialization. The remaining
 * functions convert between bytes and hex text, and between UTF-8 and UTF-16LE, for channel
 * payloads.
 */
#include "common.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace peer {

namespace {
// Captured at static initialization, so all time stamps count from program start and are
// unaffected by wall-clock changes.
const auto g_start = std::chrono::steady_clock::now();
std::mutex g_out_mutex;
}  // namespace

double now_ms() {
    auto d = std::chrono::steady_clock::now() - g_start;
    return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

void emit(const json& line) {
    // Replace invalid UTF-8 rather than throwing: logged data comes from the client.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void emit_event(const std::string& name, json fields) {
    json line = json::object();
    line["event"] = name;
    line["t"] = now_ms();
    // Fields are merged after "event" and "t", so a field with either name overrides them.
    for (auto& [k, v] : fields.items()) line[k] = v;
    emit(line);
}

void emit_reply(const json& cmd, bool ok, json fields) {
    json line = json::object();
    // The reply names the command, or is null when the command has no "cmd"; an id is echoed only
    // if present.
    line["reply"] = cmd.is_object() && cmd.contains("cmd") ? cmd["cmd"] : json();
    if (cmd.is_object() && cmd.contains("id")) line["id"] = cmd["id"];
    line["ok"] = ok;
    line["t"] = now_ms();
    for (auto& [k, v] : fields.items()) line[k] = v;
    emit(line);
}

void emit_error(const json& cmd, const std::string& error) { emit_reply(cmd, false, {{"error", error}}); }

std::string to_hex(const uint8_t* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: 0xA5 gives "a5".
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

bool from_hex(std::string_view hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2) return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Cleared only after the length check; a bad digit found later leaves the bytes decoded so far
    // in `out`.
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // e.g. "0aFF" gives 0x0a, 0xff.
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::vector<uint8_t> utf8_to_utf16le(std::string_view s, bool terminate) {
    std::vector<uint8_t> out;
    auto put = [&](uint32_t u) {
        out.push_back(uint8_t(u));
        out.push_back(uint8_t(u >> 8));
    };
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        // The lead byte alone sets the sequence length and continuation bytes are only masked; a
        // bad lead or truncated sequence yields U+FFFD and consumes one byte.
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((uint8_t(s[i + 1]) & 0x3F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((uint8_t(s[i + 1]) & 0x3F) << 12) | ((uint8_t(s[i + 2]) & 0x3F) << 6) |
                 (uint8_t(s[i + 3]) & 0x3F);
            len = 4;
        }
        i += len;
        // Code points above U+FFFF become a surrogate pair; e.g. U+1F600 → 0xF600 → D83D, DE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else if (cp > 0x10FFFF) {
            put(0xFFFD);
        } else {
            put(cp);
        }
    }
    // The terminator adds two zero bytes.
    if (terminate) put(0);
    return out;
}

std::string utf16le_to_utf8(const uint8_t* data, size_t size) {
    std::string out;
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    };
    // An odd trailing byte is ignored.
    size_t units = size / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = data[2 * i] | (uint32_t(data[2 * i + 1]) << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t v = data[2 * i + 2] | (uint32_t(data[2 * i + 3]) << 8);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate that is not part of a valid high-low pair becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        put(u);
    }
    return out;
}

}  // namespace peer
