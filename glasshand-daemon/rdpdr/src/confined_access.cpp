#include "glasshand_daemon/rdpdr/confined_access.hpp"

#include "glasshand_daemon/rdpdr/constants.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <glasshand_util/text.hpp>

namespace glasshand_daemon::rdpdr {

DirStream& DirStream::operator=(DirStream&& o) noexcept {
    if (this != &o) {
        if (dir_ != nullptr) ::closedir(dir_);
        dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
}

DirStream::~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
}

// ---- Confined access ------------------------------------------------------------------------

namespace {

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Splits a relative path into its components (empty ones dropped).
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

int open_drive_root(const std::string& root) {
    if (root.empty() || holds_nul(root)) return -EINVAL;
    int fd;
    do {
        fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

int open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode) {
    if (holds_nul(relative)) return -EINVAL;
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return fd >= 0 ? static_cast<int>(fd) : -errno;
}

glasshand_protocol::Result<ParentAndName, int> open_parent_beneath(int root_fd, std::string_view relative) {
    std::string_view path = relative;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return glasshand_protocol::err(-EINVAL);
    const int fd = open_beneath(root_fd, parent, O_PATH | O_DIRECTORY);
    if (fd < 0) return glasshand_protocol::err(fd);
    return ParentAndName{UniqueFd(fd), std::string(name)};
}

int make_directories_beneath(int root_fd, std::string_view relative) {
    std::string prefix;
    for (std::string_view part : components(relative)) {
        if (part == ".") continue;
        const std::string parent = prefix;
        if (!prefix.empty()) prefix += '/';
        prefix += part;
        const int probe = open_beneath(root_fd, prefix, O_PATH | O_DIRECTORY);
        if (probe >= 0) {
            ::close(probe);
            continue;
        }
        if (probe != -ENOENT || part == "..") return probe;
        const int parent_fd = open_beneath(root_fd, parent, O_PATH | O_DIRECTORY);
        if (parent_fd < 0) return parent_fd;
        const std::string name(part);
        const int rc = ::mkdirat(parent_fd, name.c_str(), 0777);
        const int saved = errno;
        ::close(parent_fd);
        if (rc != 0 && saved != EEXIST) return -saved;
        // A name that appeared meanwhile is checked by the next level's confined open.
        const int check = open_beneath(root_fd, prefix, O_PATH | O_DIRECTORY);
        if (check < 0) return check;
        ::close(check);
    }
    return 0;
}

// ---- Path mapping ---------------------------------------------------------------------------

MappedPath map_drive_path(std::string_view root, std::string_view server_path) {
    std::string rest(server_path);
    for (char& c : rest)
        if (c == '\\') c = '/';
    const std::size_t first = rest.find_first_not_of('/');
    rest.erase(0, first == std::string::npos ? rest.size() : first);
    MappedPath out;
    if (rest.empty()) {
        out.local = std::string(root);
    } else {
        out.local = std::string(root);
        if (out.local.empty() || out.local.back() != '/') out.local += '/';
        out.local += rest;
    }
    out.relative = std::move(rest);
    return out;
}

std::string final_component(std::string_view path) {
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return std::string(name);
}

bool names_drive_root(std::string_view relative) {
    for (std::string_view part : components(relative))
        if (part != ".") return false;
    return true;
}

// ---- Wildcards ------------------------------------------------------------------------------

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;  // stands for a byte that is not valid UTF-8

// Lossy UTF-8 decoding: each invalid byte becomes kInvalid.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok) {
            // Overlong forms, surrogates and values past U+10FFFF are invalid.
            static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
        }
        if (!ok) {
            out.push_back(kInvalid);
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

char32_t fold(char32_t c) {
    if (c == kInvalid) return c;
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool has_wildcards(std::string_view pattern) { return pattern.find_first_of("*?<>\"") != std::string_view::npos; }

bool wildcard_match(std::string_view pattern_text, std::string_view name_text) {
    const std::vector<char32_t> p = code_points(pattern_text);
    const std::vector<char32_t> n = code_points(name_text);
    const std::size_t m = p.size();
    const std::size_t k = n.size();
    // dot_from[i]: whether a '.' occurs in n[i..k).
    std::vector<char> dot_from(k + 1, 0);
    for (std::size_t i = k; i-- > 0;) dot_from[i] = n[i] == U'.' || dot_from[i + 1];

    std::vector<char> cur(m + 1, 0), next(m + 1, 0);
    cur[0] = 1;
    auto close = [&](std::vector<char>& set, std::size_t i) {
        for (std::size_t j = 0; j < m; ++j) {
            if (!set[j]) continue;
            const char32_t c = p[j];
            const bool zero = c == U'*' || c == U'<' || (c == U'>' && (i == k || n[i] == U'.')) ||
                              (c == U'"' && i == k);
            if (zero) set[j + 1] = 1;
        }
    };
    for (std::size_t i = 0; i < k; ++i) {
        close(cur, i);
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        const char32_t c = n[i];
        for (std::size_t j = 0; j < m; ++j) {
            if (!cur[j]) continue;
            const char32_t pc = p[j];
            switch (pc) {
                case U'*': next[j] = 1; break;
                case U'<':
                    if (c != U'.' || dot_from[i + 1]) next[j] = 1;
                    break;
                case U'?': next[j + 1] = 1; break;
                case U'>':
                    if (c != U'.') next[j + 1] = 1;
                    break;
                case U'"':
                    if (c == U'.') next[j + 1] = 1;
                    break;
                default:
                    if (c != kInvalid && pc != kInvalid && fold(c) == fold(pc)) next[j + 1] = 1;
            }
        }
        for (char v : next) any = any || v;
        if (!any) return false;
        cur.swap(next);
    }
    close(cur, k);
    return cur[m] != 0;
}

// ---- Conversions ----------------------------------------------------------------------------

std::int64_t to_filetime(std::int64_t seconds) {
    constexpr std::int64_t kEpochOffset = 116444736000000000;  // 1601-01-01 to 1970-01-01 in 100 ns
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t ticks;
    if (__builtin_mul_overflow(seconds, std::int64_t{10000000}, &ticks)) return seconds > 0 ? kMax : kMin;
    std::int64_t out;
    if (__builtin_add_overflow(ticks, kEpochOffset, &out)) return kMax;
    return out;
}

std::uint32_t file_attributes(const struct stat& st, std::string_view name) {
    std::uint32_t attrs = S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeArchive;
    if (glasshand_util::is_valid_utf8(name) && name.size() >= 2 && name[0] == '.' && name.substr(0, 2) != "..") attrs |= kAttributeHidden;
    if ((st.st_mode & 0222) == 0) attrs |= kAttributeReadonly;
    return attrs;
}

std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    while (units > 0 && unit(units - 1) == 0) --units;
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        char32_t cp = unit(i);
        if (cp == 0) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            const char16_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    auto put = [&](char16_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (char32_t cp : code_points(text)) {
        if (cp == kInvalid) cp = 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// ---- Disk figures ---------------------------------------------------------------------------

glasshand_protocol::Result<DiskSpace, std::string> get_disk_space(std::string_view path) {
    if (holds_nul(path)) return glasshand_protocol::err(std::string("Invalid path"));
    const std::string c_path(path);
    struct statvfs vfs {};
    int rc;
    do {
        rc = ::statvfs(c_path.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return glasshand_protocol::err(std::string(std::strerror(errno)));
    DiskSpace out;
    out.total_bytes = static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_blocks);
    out.available_bytes = static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_bavail);
    return out;
}

}  // namespace glasshand_daemon::rdpdr
