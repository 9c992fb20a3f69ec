#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "glasshand_protocol/protocol.hpp"

namespace glasshand_protocol::test {

// Decodes a request line and encodes it again; "ERR: <message>" when decoding fails.
inline std::string request_round(std::string_view text) {
    auto r = decode_request(text);
    return r ? encode_request(r.value()) : "ERR: " + r.error();
}

inline std::string response_round(std::string_view text) {
    auto r = decode_response(text);
    return r ? encode_response(r.value()) : "ERR: " + r.error();
}

// Expects `message` to contain every one of `parts`.
inline void expect_contains_all(const std::string& message, const std::vector<std::string>& parts,
                                const std::string& context) {
    for (const auto& part : parts) {
        EXPECT_NE(message.find(part), std::string::npos)
            << context << "\n  message: " << message << "\n  missing: " << part;
    }
}

inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace glasshand_protocol::test
