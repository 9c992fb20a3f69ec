// A byte buffer for keys and secrets: its bytes are wiped before its memory is
// given back, and it never reallocates (so no unwiped copy is left behind).
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vaultknot {

class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : data_(new std::uint8_t[size + 1]()), size_(size), capacity_(size + 1) {}
    SecureBytes(const void* bytes, std::size_t size) : SecureBytes(size) {
        if (size != 0) std::memcpy(data_, bytes, size);
    }
    SecureBytes(const SecureBytes& other) : SecureBytes(other.data_, other.size_) {}
    SecureBytes(SecureBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SecureBytes& operator=(const SecureBytes& other) {
        if (this != &other) *this = SecureBytes(other);
        return *this;
    }
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~SecureBytes() { release(); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // Room for size() bytes plus a terminating zero byte.
    std::size_t capacity() const noexcept { return capacity_; }

    // Shortens the contents to `size` bytes (never longer) and wipes the rest.
    void truncate(std::size_t size) noexcept {
        if (size >= size_) return;
        explicit_bzero(data_ + size, capacity_ - size);
        size_ = size;
    }

    bool operator==(const SecureBytes& other) const noexcept {
        return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
    }

private:
    void release() noexcept {
        if (data_ != nullptr) {
            explicit_bzero(data_, capacity_);
            delete[] data_;
        }
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vaultknot
