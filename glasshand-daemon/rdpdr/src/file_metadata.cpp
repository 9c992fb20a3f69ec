/*
 * Converts Unix stat data into the values rdpdr replies carry. Seconds since 1970 become FILETIME
 * ticks, saturating instead of wrapping, and a mode plus a name become attribute bits.
 */
#include "glasshand_daemon/rdpdr/file_metadata.hpp"

#include "glasshand_daemon/rdpdr/constants.hpp"

#include <limits>

#include <glasshand_util/text.hpp>

namespace glasshand_daemon::rdpdr {

std::int64_t to_filetime(std::int64_t seconds) {
    constexpr std::int64_t kEpochOffset = 116444736000000000;  // 1601-01-01 to 1970-01-01 in 100 ns
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t ticks;
    // For example 1 second becomes 10,000,000 ticks plus the epoch offset. Overflowing products
    // clamp to the int64 limit that matches the sign.
    if (__builtin_mul_overflow(seconds, std::int64_t{10000000}, &ticks)) return seconds > 0 ? kMax : kMin;
    std::int64_t out;
    if (__builtin_add_overflow(ticks, kEpochOffset, &out)) return kMax;
    return out;
}

std::uint32_t file_attributes(const struct stat& st, std::string_view name) {
    std::uint32_t attrs = S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeArchive;
    // A name like ".x" is marked hidden. "." and ".." are not, nor is any name starting "..". The
    // name must also be valid UTF-8.
    if (glasshand_util::is_valid_utf8(name) && name.size() >= 2 && name[0] == '.' && name.substr(0, 2) != "..")
        attrs |= kAttributeHidden;
    // A file counts as read-only only when it has no write bit for owner, group or others.
    if ((st.st_mode & 0222) == 0) attrs |= kAttributeReadonly;
    return attrs;
}

}  // namespace glasshand_daemon::rdpdr
