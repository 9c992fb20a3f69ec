// The daemon's text helpers: the shared UTF-8 helpers under their daemon names, and full Unicode
// lower-casing, which needs ICU and so lives here only.
#pragma once

#include <string>
#include <string_view>

#include <glasshand_util/text.hpp>

namespace glasshand_daemon::text {

using glasshand_util::append_utf8;
using glasshand_util::decode_utf8;
using glasshand_util::is_unicode_white_space;
using glasshand_util::is_valid_utf8;
using glasshand_util::trim_unicode;
using glasshand_util::utf16_units;

// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);

}  // namespace glasshand_daemon::text
