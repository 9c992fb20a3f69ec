// Reads another process's memory for tests that check what it keeps (root may read any process,
// including one that is not dumpable).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace process_memory {

// How often `needle` occurs in the readable memory of process `pid`; -1 when it cannot be read.
inline int occurrences(pid_t pid, std::string_view needle) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0 || !maps) {
        if (mem >= 0) ::close(mem);
        return -1;
    }
    int found = 0;
    std::vector<char> chunk;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
        chunk.resize(static_cast<std::size_t>(to - from));
        const ssize_t n = ::pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(from));
        if (n <= 0) continue;
        const std::string_view region(chunk.data(), static_cast<std::size_t>(n));
        for (std::size_t at = region.find(needle); at != std::string_view::npos; at = region.find(needle, at + 1))
            ++found;
    }
    ::close(mem);
    return found;
}

}  // namespace process_memory
