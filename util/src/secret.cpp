#include "glasshand_util/secret.hpp"

#include <string.h>

namespace glasshand_util {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

void wipe(std::string& text) noexcept {
    // Growing to the capacity never reallocates; it makes bytes left there by earlier, longer
    // contents part of what is wiped.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) assign(other.view());
    return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void Secret::assign(std::string_view text) {
    wipe();
    // Reserving first means the old buffer (already wiped) is the only one ever given back.
    text_.reserve(text.size());
    text_.assign(text);
}

}  // namespace glasshand_util
