// Any request line that decodes must re-encode to bytes that decode to an equal request, and
// encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "glasshand_protocol/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glasshand_protocol;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = decode_request(text);
    if (!first) {
        if (first.error().empty()) std::abort();
        return 0;
    }
    const std::string encoded = encode_request(first.value());
    auto second = decode_request(encoded);
    if (!second) {
        std::fprintf(stderr, "re-encoded request does not decode: %s\n%s\n", second.error().c_str(), encoded.c_str());
        std::abort();
    }
    if (!(second.value() == first.value()) || encode_request(second.value()) != encoded) {
        std::fprintf(stderr, "request changed in a round trip:\n%s\n", encoded.c_str());
        std::abort();
    }
    return 0;
}
