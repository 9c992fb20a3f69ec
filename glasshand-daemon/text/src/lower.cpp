/*
 * Lower-cases UTF-8 text: pure ASCII takes the shared ASCII helper, and anything else goes through
 * ICU's root-locale full lower-casing and back to UTF-8.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "glasshand_daemon/text.hpp"

namespace glasshand_daemon::text {

std::string to_lower(std::string_view s) {
    bool ascii = true;
    // Any byte of 0x80 or above marks the string as non-ASCII and sends it to ICU.
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return glasshand_util::to_lower_ascii(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace glasshand_daemon::text
