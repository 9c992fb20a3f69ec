# Writes a C++ source that defines `std::string_view glasshand_daemon::viewer_page()` holding the
# bytes of INPUT. Run as: cmake -DINPUT=viewer.html -DOUTPUT=viewer_page.cpp -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the initialiser into lines of 16 bytes.
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from viewer.html at build time; do not edit.
#include <string_view>

namespace glasshand_daemon {

namespace {
constexpr char kViewerPage[${size} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view viewer_page() { return std::string_view(kViewerPage, ${size}); }

}  // namespace glasshand_daemon
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
