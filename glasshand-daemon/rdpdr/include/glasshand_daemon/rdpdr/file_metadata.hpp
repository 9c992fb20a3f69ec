// Windows file metadata from POSIX metadata: FILETIME timestamps and FileAttributes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

namespace glasshand_daemon::rdpdr {

// Whole POSIX seconds as a FILETIME (100 ns since 1601-01-01), saturating at the int64 range.
std::int64_t to_filetime(std::int64_t seconds);

// FileAttributes from metadata and the entry's name: directory or archive, hidden for dot names,
// read-only without any write bit.
std::uint32_t file_attributes(const struct stat& st, std::string_view name);

}  // namespace glasshand_daemon::rdpdr
