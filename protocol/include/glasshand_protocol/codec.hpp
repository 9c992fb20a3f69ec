// Encode and decode of single records outside a request or response line (for example an OcrMatch
// or an AccessibilityElement on its own). Available for every record, enumeration-free kind struct
// and tagged type of request.hpp, response.hpp and automation.hpp.
#pragma once

#include <string>
#include <string_view>

#include "glasshand_protocol/automation.hpp"
#include "glasshand_protocol/request.hpp"
#include "glasshand_protocol/response.hpp"
#include "glasshand_protocol/result.hpp"

namespace glasshand_protocol {

// Compact JSON text of one record, keys in declaration order. Never fails.
template <class T>
std::string encode(const T& record);

// Reads one record from a whole JSON text (object or array form).
template <class T>
Result<T> decode(std::string_view text);

}  // namespace glasshand_protocol
