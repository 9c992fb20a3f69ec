// Files the client writes for the user (screenshots).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "glasshand_util/result.hpp"

namespace glasshand {

// Why `path` can never take a written file: through its links it names a directory, a device, a
// named pipe or a socket ("Cannot use PATH as the output file: it is a device"), or it leads through
// a link that another user planted in a shared sticky folder. Nothing when it names a regular file
// or nothing yet; other problems are left to `write_output_file`, which reports them.
std::optional<std::string> check_output_target(const std::string& path);

// Writes `bytes` as the file at `path`, as `cp` would, but whole or not at all: links are followed
// to their final target (not a link of another user in a shared sticky folder), the bytes go to a
// new file beside that target and are renamed over it. A link at `path` stays a link; an old file
// stays whole until the new one is complete, and its mode is kept; a new file gets read and write
// for everyone, less the file-creation mask. Every error names `path`.
glasshand_util::Result<void> write_output_file(const std::string& path, std::string_view bytes);

}  // namespace glasshand
