#include "glasshand_util/secret.hpp"

#include "glasshand_util/executable.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

std::optional<std::string> restart_with_immediate_binding(char** argv) {
    const char* set = std::getenv("LD_BIND_NOW");
    if (set != nullptr && *set != '\0') return std::nullopt;
    // Started by the loader itself (or static), the process's file is the loader, which would take
    // the program's arguments for its own.
    if (started_without_interpreter())
        return std::string("the program was started by the dynamic loader itself (or is static); set LD_BIND_NOW=1");
    if (::setenv("LD_BIND_NOW", "1", 1) != 0) return std::string(::strerror(errno));
    ::execv("/proc/self/exe", argv);
    const int error = errno;
    ::unsetenv("LD_BIND_NOW");
    return "cannot start /proc/self/exe again: " + std::string(::strerror(error));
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
