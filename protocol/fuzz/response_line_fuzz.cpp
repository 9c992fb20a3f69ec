// Any response line that decodes must re-encode to bytes that decode to an equal response, and
// encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "glasshand_protocol/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glasshand_protocol;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = decode_response(text);
    if (!first) {
        if (first.error().empty()) std::abort();
        return 0;
    }
    const std::string encoded = encode_response(first.value());
    auto second = decode_response(encoded);
    if (!second) {
        std::fprintf(stderr, "re-encoded response does not decode: %s\n%s\n", second.error().c_str(), encoded.c_str());
        std::abort();
    }
    if (!(second.value() == first.value()) || encode_response(second.value()) != encoded) {
        std::fprintf(stderr, "response changed in a round trip:\n%s\n", encoded.c_str());
        std::abort();
    }
    return 0;
}
