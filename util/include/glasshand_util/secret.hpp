// Text that must not stay in memory after its use, such as a password.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace glasshand_util {

// Overwrites every byte a string holds (its whole capacity, not only its size) with zeros in a way
// the compiler may not drop, and leaves it empty. Its buffer stays allocated.
void wipe(std::string& text) noexcept;
// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;

// Starts this program again in place (the same process, arguments and descriptors) with LD_BIND_NOW
// set, unless it is set already. With lazy binding the dynamic linker resolves a function at its
// first call and saves the vector registers on that thread's stack while it does, so that bytes of
// a secret just copied through them stay there. Returns only when binding is already immediate
// (nothing), when the program cannot start itself again because the dynamic loader itself started
// it (or it is static), or when the new start failed (why).
std::optional<std::string> restart_with_immediate_binding(char** argv);

// A string whose bytes are overwritten with zeros when it is destroyed, assigned over, moved from or
// wiped, so that no copy of it is left behind in memory that is freed or reused. Copies are secrets
// too; `view()` and `c_str()` hand out the text without copying it.
class Secret {
public:
    Secret() = default;
    // Implicit, so that records holding a secret are filled from plain text.
    Secret(std::string_view text) : text_(text) {}    // NOLINT
    Secret(const std::string& text) : text_(text) {}  // NOLINT
    Secret(const char* text) : text_(text) {}         // NOLINT
    Secret(const Secret& other) : text_(other.text_) {}
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { wipe(); }

    // Replaces the text (the old bytes are wiped first).
    void assign(std::string_view text);
    // Overwrites the text with zeros and leaves the secret empty.
    void wipe() noexcept { glasshand_util::wipe(text_); }

    std::string_view view() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_.c_str(); }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }

    bool operator==(const Secret& other) const noexcept { return text_ == other.text_; }

private:
    std::string text_;
};

}  // namespace glasshand_util
