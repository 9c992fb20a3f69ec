// Writing a file whole or not at all: the bytes go to a new file beside it, which is renamed over
// it once complete.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "glasshand_util/result.hpp"

namespace glasshand_util {

// Writes all of `data` to the descriptor `fd`, however many writes that takes. Returns 0, or the
// error number of the write that failed (a closed pipe, a full disk).
int write_fd(int fd, std::string_view data);

// Whether the bytes of a file reach the disk before the file takes its name: for the user's own
// files, not for the program's files of the moment in /tmp.
enum class Sync { none, to_disk };

// Writes `bytes` as the file `name` of the folder `dir` (a descriptor; O_PATH will do). A new file
// is made beside it (".NAME.XXXXXX", never through a link, readable and writable by its owner only
// while it is written), written whole (and flushed to the disk with Sync::to_disk), given the
// permissions `mode` and renamed over `name`: a reader never sees half a file, and a link at `name`
// is replaced, not followed. On failure the new file is removed and whatever is at `name` stays as
// it was; the error is the system's message.
Result<void> replace_file(int dir, const std::string& name, std::string_view bytes, mode_t mode, Sync sync);

// For tests: called with each new file of `replace_file` right after it is made, before a byte is
// written to it. Null calls nothing.
using NewFileProbe = void (*)(int fd);
void set_new_file_probe(NewFileProbe probe);

// For tests: gives the characters that end the name of each new file of `replace_file` (".NAME."
// and these), one call for each name tried, in place of six random letters. Null picks at random.
using NewFileSuffix = std::string (*)();
void set_new_file_suffix(NewFileSuffix suffix);

}  // namespace glasshand_util
