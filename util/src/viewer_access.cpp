#include "glasshand_util/viewer_access.hpp"

#include "glasshand_util/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace glasshand_util {

namespace {

constexpr std::size_t kMaxLine = 256;

bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string sys_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

}  // namespace

std::filesystem::path get_viewer_access_path(std::string_view session_name) {
    return get_session_dir(session_name) / kViewerAccessFileName;
}

std::string viewer_access_line(const ViewerAccess& access) {
    return std::to_string(access.port) + " " + access.token + "\n";
}

std::optional<ViewerAccess> parse_viewer_access(std::string_view line) {
    if (!line.ends_with('\n')) return std::nullopt;
    line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 5) return std::nullopt;
    const std::string_view port_text = line.substr(0, space);
    const std::string_view token = line.substr(space + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text[0] == '0' || port > 65535)
        return std::nullopt;
    if (token.empty()) return std::nullopt;
    for (char c : token)
        if (!url_safe(c)) return std::nullopt;
    return ViewerAccess{static_cast<std::uint16_t>(port), std::string(token)};
}

bool write_viewer_access(const std::filesystem::path& file, const ViewerAccess& access, std::string& error) {
    const std::string line = viewer_access_line(access);
    std::random_device rd;
    const std::filesystem::path tmp = file.parent_path() / ("." + file.filename().string() + "." +
                                                            std::to_string(::getpid()) + "." + std::to_string(rd()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = sys_error("cannot create " + tmp.string(), errno);
        return false;
    }
    std::size_t written = 0;
    int failure = 0;
    while (written < line.size() && failure == 0) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno != EINTR) failure = errno;
        if (n > 0) written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(tmp.c_str());
        error = sys_error("cannot write " + file.string(), failure);
        return false;
    }
    return true;
}

std::optional<ViewerAccess> read_viewer_access(const std::filesystem::path& file, std::string& error) {
    error.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) error = sys_error("cannot open " + file.string(), errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string line(kMaxLine + 1, '\0');
    ssize_t n = -1;
    if (::fstat(fd, &st) != 0) {
        error = sys_error("cannot inspect " + file.string(), errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        error = file.string() + " is not a private file of this user";
    } else {
        do n = ::read(fd, line.data(), line.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) error = sys_error("cannot read " + file.string(), errno);
    }
    ::close(fd);
    if (n < 0) return std::nullopt;
    line.resize(static_cast<std::size_t>(n));
    auto access = parse_viewer_access(line);
    if (!access) error = file.string() + " does not hold a viewer port and token";
    return access;
}

void remove_viewer_access(const std::filesystem::path& file, const ViewerAccess& access) {
    std::string ignored;
    if (read_viewer_access(file, ignored) == access) ::unlink(file.c_str());
}

}  // namespace glasshand_util
