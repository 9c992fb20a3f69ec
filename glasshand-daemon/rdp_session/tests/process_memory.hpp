// Reads another process's memory for tests that check what it keeps (root may read any process,
// including one that is not dumpable).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace process_memory {

// The UTF-16LE form of ASCII text, as Windows-facing code holds it.
inline std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char ch : ascii) out += {ch, '\0'};
    return out;
}

// How often `needle` occurs in the readable memory of process `pid`; -1 when it cannot be read.
inline int occurrences(pid_t pid, std::string_view needle) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0 || !maps) {
        if (mem >= 0) ::close(mem);
        return -1;
    }
    // Regions are read a window at a time. Windows overlap by the needle's length less one: no
    // occurrence is cut, and none fits wholly in the overlap to be counted twice. Regions beyond
    // 4 GiB are the reserved shadow of a sanitizer, never data.
    constexpr unsigned long long kWindow = 16ull << 20, kLargestRegion = 4ull << 30;
    const std::size_t overlap = needle.empty() ? 0 : needle.size() - 1;
    int found = 0;
    std::vector<char> chunk;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
        if (to - from > kLargestRegion) continue;
        for (unsigned long long at = from; at < to;) {
            const std::size_t want = static_cast<std::size_t>(std::min(kWindow, to - at));
            chunk.resize(want);
            const ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (n <= 0) break;
            const std::string_view window(chunk.data(), static_cast<std::size_t>(n));
            for (std::size_t hit = window.find(needle); hit != std::string_view::npos;
                 hit = window.find(needle, hit + 1))
                ++found;
            if (static_cast<std::size_t>(n) < want || at + n >= to) break;
            at += static_cast<unsigned long long>(n) - overlap;
        }
    }
    ::close(mem);
    return found;
}

// Whether the environment process `pid` started with holds `entry` ("NAME=value").
inline bool environment_holds(pid_t pid, std::string_view entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string item; std::getline(in, item, '\0');)
        if (item == entry) return true;
    return false;
}

}  // namespace process_memory
