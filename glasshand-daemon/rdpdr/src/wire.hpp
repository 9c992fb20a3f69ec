// Little-endian reading of request bytes (bounds-checked: a short read sets `ok` false and yields
// zeros) and writing of reply bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace glasshand_daemon::rdpdr {

// Walks a borrowed span with a cursor. After any short read, fail() moves the cursor to the end,
// so every later read also fails and yields zeros or an empty span. A caller can therefore read a
// whole structure and check ok() once at the end.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    // pos_ only advances after a bounds check, and fail() sets it to exactly data_.size(), so this
    // subtraction never underflows.
    std::size_t remaining() const { return data_.size() - pos_; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }
    void skip(std::size_t n) {
        if (n > remaining()) {
            fail();
            return;
        }
        pos_ += n;
    }
    // `n` bytes, or an empty span (and !ok) when fewer remain.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (n > remaining()) {
            fail();
            return {};
        }
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

private:
    std::uint64_t take(std::size_t n) {
        if (n > remaining()) {
            fail();
            return 0;
        }
        std::uint64_t v = 0;
        // Byte i goes into bits 8*i, which makes the value little-endian: the bytes 01 02 00 00
        // give 0x0201.
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(data_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }
    void fail() {
        ok_ = false;
        pos_ = data_.size();
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class WireWriter {
public:
    // Holds a reference to the caller's vector and only appends to it, so the vector must outlive
    // the writer.
    explicit WireWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    // The cast keeps the two's-complement bits, so -1 is written as eight 0xFF bytes.
    void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v), 8); }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

private:
    void put(std::uint64_t v, std::size_t n) {
        // Lowest byte first: u32(0x0201) appends 01 02 00 00.
        for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t>& out_;
};

}  // namespace glasshand_daemon::rdpdr
