/*
 * Reads and writes the per-session viewer access record, a single line holding port, host label
 * and token, and an HTML page that redirects to the viewer URL built from them. Writes go through
 * replace_file in the file's own directory with mode 0600. Reads do not follow links and accept
 * only a regular file of this user with no group or other permission bits, up to a size limit.
 * parse_viewer_access enforces the exact line format, so a read yields either a complete record or
 * an error. The remove functions unlink a file only while it still holds what the given access
 * would produce.
 */
#include "glasshand_util/viewer_access.hpp"

#include "glasshand_util/paths.hpp"
#include "glasshand_util/replace_file.hpp"
#include "glasshand_util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace glasshand_util {

namespace {

// Reads take at most kMaxLine + 1 bytes, so a record line with its newline may be up to 257 bytes;
// a longer one is cut before its newline and fails to parse.
constexpr std::size_t kMaxLine = 256;
// The page is read up to this size, so a page longer than this never compares equal and is left in
// place.
constexpr std::size_t kMaxPage = 4096;

// Host labels may hold only lower-case ASCII letters and digits.
bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string sys_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// Writes `content` through a fresh temporary file renamed over `file` (never through a planted
// link), readable and writable by the user only.
bool write_private_file(const std::filesystem::path& file, const std::string& content, std::string& error) {
    // A bare file name resolves against the working directory.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    // The directory descriptor anchors both the create and the rename, so both act in the same
    // directory.
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        error = sys_error("cannot write " + file.string(), errno);
        return false;
    }
    auto written = replace_file(dir.get(), file.filename().string(), content, 0600, Sync::none);
    if (!written.ok()) error = "cannot write " + file.string() + ": " + written.error();
    return written.ok();
}

// Reads at most `limit` bytes of `file` without following a link; nullopt when it is missing (error
// empty), or not a regular file of this user that only the user can read (error says which).
std::optional<std::string> read_private_file(const std::filesystem::path& file, std::size_t limit, std::string& error) {
    error.clear();
    // O_NONBLOCK keeps open from waiting if the path names a FIFO; the type check below then
    // rejects it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) error = sys_error("cannot open " + file.string(), errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string content(limit, '\0');
    ssize_t n = -1;
    if (::fstat(fd, &st) != 0) {
        error = sys_error("cannot inspect " + file.string(), errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        error = file.string() + " is not a private file of this user";
    } else {
        // A single read: content beyond limit is ignored, and a short read ends the content.
        do n = ::read(fd, content.data(), content.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) error = sys_error("cannot read " + file.string(), errno);
    }
    ::close(fd);
    // n stays -1 when fstat or the checks fail, so every error path returns nullopt with error
    // set.
    if (n < 0) return std::nullopt;
    content.resize(static_cast<std::size_t>(n));
    return content;
}

}  // namespace

std::filesystem::path get_viewer_access_path(std::string_view session_name) {
    return get_session_dir(session_name) / kViewerAccessFileName;
}

std::filesystem::path get_viewer_page_path(std::string_view session_name) {
    return get_session_dir(session_name) / kViewerPageFileName;
}

std::string viewer_host(std::string_view label, std::uint16_t port) {
    return std::string(label) + ".localhost:" + std::to_string(port);
}

std::string viewer_host(const ViewerAccess& access) { return viewer_host(access.label, access.port); }

// The URL carries the token as a query parameter on a label.localhost host.
std::string viewer_url(const ViewerAccess& access) {
    return "http://" + viewer_host(access) + "/?token=" + access.token;
}

std::string viewer_redirect_page(const ViewerAccess& access) {
    // The label and the token are URL-safe, so the URL needs no escaping inside the attribute or the
    // script.
    const std::string url = viewer_url(access);
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           url +
           "\">\n"
           "<title>Opening the glasshand viewer</title>\n"
           "<script>location.replace(\"" +
           url +
           "\");</script>\n"
           "</head><body><a href=\"" +
           url + "\">Open the glasshand viewer</a></body></html>\n";
}

std::string viewer_access_line(const ViewerAccess& access) {
    return std::to_string(access.port) + " " + access.label + " " + access.token + "\n";
}

// Expects exactly "<port> <label> <token>\n", e.g. "8080 ab12 Xy-_9\n".
std::optional<ViewerAccess> parse_viewer_access(std::string_view line) {
    if (!line.ends_with('\n')) return std::nullopt;
    line.remove_suffix(1);
    const auto space = line.find(' ');
    // The port field has 1 to 5 characters and the label 1 to 63; a space at position 0 means an
    // empty field.
    if (space == std::string_view::npos || space == 0 || space > 5) return std::nullopt;
    const std::string_view port_text = line.substr(0, space);
    const std::string_view rest = line.substr(space + 1);
    const auto second = rest.find(' ');
    if (second == std::string_view::npos || second == 0 || second > 63) return std::nullopt;
    const std::string_view label = rest.substr(0, second);
    const std::string_view token = rest.substr(second + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Leading zeros are rejected, so "0" and "08080" fail and each port has the single spelling
    // that viewer_access_line writes.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text[0] == '0' || port > 65535)
        return std::nullopt;
    for (char c : label)
        if (!label_char(c)) return std::nullopt;
    // Since the token may not contain a space, any further space fails the URL-safe check.
    if (token.empty()) return std::nullopt;
    for (char c : token)
        if (!url_safe(c)) return std::nullopt;
    // The range check above makes the narrowing cast lossless.
    return ViewerAccess{static_cast<std::uint16_t>(port), std::string(label), std::string(token)};
}

bool write_viewer_access(const std::filesystem::path& file, const ViewerAccess& access, std::string& error) {
    return write_private_file(file, viewer_access_line(access), error);
}

std::optional<ViewerAccess> read_viewer_access(const std::filesystem::path& file, std::string& error) {
    auto line = read_private_file(file, kMaxLine + 1, error);
    if (!line) return std::nullopt;
    auto access = parse_viewer_access(*line);
    if (!access) error = file.string() + " does not hold a viewer port, host label and token";
    return access;
}

void remove_viewer_access(const std::filesystem::path& file, const ViewerAccess& access) {
    std::string ignored;
    // Only a file still holding this same record is unlinked, so a different record is left alone;
    // a read or parse failure gives nullopt and removes nothing.
    if (read_viewer_access(file, ignored) == access) ::unlink(file.c_str());
}

bool write_viewer_page(const std::filesystem::path& file, const ViewerAccess& access, std::string& error) {
    return write_private_file(file, viewer_redirect_page(access), error);
}

void remove_viewer_page(const std::filesystem::path& file, const ViewerAccess& access) {
    std::string ignored;
    // The page is compared byte for byte with the one this access would produce.
    if (read_private_file(file, kMaxPage, ignored) == viewer_redirect_page(access)) ::unlink(file.c_str());
}

}  // namespace glasshand_util
