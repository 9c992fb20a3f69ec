/*
 * Derives every per-session path from one base directory, which tests may override, and validates
 * session names and the directories they map to. A name must be a single non-empty path component,
 * free of control characters and short enough that the socket path fits a Unix socket address.
 * check_base_dir and check_session_dir return a message when an existing entry is a link, is not a
 * directory, belongs to another user, or is writable by group or others; a missing entry passes.
 * cleanup_session removes a session directory only when both the name and the base directory pass.
 */
#include "glasshand_util/paths.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace glasshand_util {

namespace {

constexpr std::string_view kBaseDir = "/tmp/glasshand";
constexpr std::string_view kSocketName = "socket";

std::filesystem::path& base_dir_override() {
    // Empty means no override; the function-local static is created on first use.
    static std::filesystem::path dir;
    return dir;
}

}  // namespace

std::filesystem::path get_base_dir() {
    const std::filesystem::path& dir = base_dir_override();
    return dir.empty() ? std::filesystem::path(kBaseDir) : dir;
}

void override_base_dir_for_tests(std::filesystem::path dir) { base_dir_override() = std::move(dir); }

// The name is joined as given; a name containing '/' or equal to ".." would lead outside the base
// directory, and check_session_name rules both out.
std::filesystem::path get_session_dir(std::string_view session_name) {
    return get_base_dir() / std::filesystem::path(session_name);
}

std::filesystem::path get_pid_path(std::string_view session_name) { return get_session_dir(session_name) / "pid"; }

std::filesystem::path get_socket_path(std::string_view session_name) {
    return get_session_dir(session_name) / std::string(kSocketName);
}

std::filesystem::path get_lock_path(std::string_view session_name) { return get_session_dir(session_name) / "lock"; }

std::filesystem::path get_ending_path(std::string_view session_name) {
    return get_session_dir(session_name) / "ending";
}

std::size_t max_session_name_length() {
    // "/tmp/glasshand/" + name + "/socket" plus the terminating NUL must fit sun_path.
    const std::size_t fixed = kBaseDir.size() + 1 + 1 + kSocketName.size() + 1;
    return sizeof(sockaddr_un{}.sun_path) - fixed;
}

std::optional<std::string> check_session_name(std::string_view session_name) {
    if (session_name.empty()) return std::string("Invalid session name: the name is empty");
    // The name shown in messages stops at the first NUL, so no NUL is carried into the output.
    const std::string shown(session_name.substr(0, session_name.find('\0')));
    if (session_name == "." || session_name == "..")
        return "Invalid session name '" + shown + "': \".\" and \"..\" are not allowed";
    if (session_name.find('/') != std::string_view::npos)
        return "Invalid session name '" + shown + "': it must not contain '/'";
    // NUL is rejected here, before the loop, which is why the control-character test below can
    // pass over byte 0.
    if (session_name.find('\0') != std::string_view::npos)
        return "Invalid session name '" + shown + "': it must not contain a NUL character";
    for (std::size_t i = 0; i < session_name.size(); ++i) {
        const auto c = static_cast<unsigned char>(session_name[i]);
        // C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F): a name is
        // printed as it is, so it must not be able to break lines or send terminal escapes.
        const bool c1 = c == 0xC2 && i + 1 < session_name.size() &&
                        static_cast<unsigned char>(session_name[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(session_name[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != 0) || c == 0x7F || c1)
            return std::string("Invalid session name: it must not contain control characters");
    }
    // Length is counted in bytes, so multi-byte UTF-8 characters use more of the limit.
    if (session_name.size() > max_session_name_length())
        return "Invalid session name: longer than " + std::to_string(max_session_name_length()) + " bytes";
    return std::nullopt;
}

std::optional<std::string> check_base_dir() {
    const std::string base = get_base_dir().string();
    struct stat st {};
    // lstat, not stat, so a symbolic link is inspected itself rather than its target.
    if (::lstat(base.c_str(), &st) != 0) {
        // A missing base directory is not an error, since nothing has been created yet.
        if (errno == ENOENT) return std::nullopt;
        return "Cannot inspect " + base + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return base + " is a symbolic link; refusing to use it";
    if (!S_ISDIR(st.st_mode)) return base + " is not a directory";
    if (st.st_uid != ::geteuid()) return base + " is owned by another user; refusing to use it";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base + " is writable by group or others; refusing to use it";
    return std::nullopt;
}

std::optional<std::string> check_session_dir(std::string_view session_name) {
    // An invalid name gives no message here because check_session_name reports it, and the
    // directory is not inspected.
    if (check_session_name(session_name)) return std::nullopt;
    const std::string dir = get_session_dir(session_name).string();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return "Cannot inspect the session directory " + dir + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode))
        return "The session directory " + dir + " is a symbolic link; remove it to use this session";
    if (!S_ISDIR(st.st_mode))
        return "The session directory " + dir + " is not a directory; remove it to use this session";
    if (st.st_uid != ::geteuid())
        return "The session directory " + dir + " is owned by another user (uid " + std::to_string(st.st_uid) +
               "); choose another session name or remove it";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "The session directory " + dir + " is writable by group or others; remove it to use this session";
    return std::nullopt;
}

void cleanup_session(std::string_view session_name) {
    if (check_session_name(session_name)) return;
    // An unsafe base directory stops the removal, so remove_all does not run inside a directory
    // that fails these checks.
    if (check_base_dir()) return;
    std::error_code ec;
    // Errors are collected in ec and dropped; a missing directory is no error for remove_all.
    std::filesystem::remove_all(get_session_dir(session_name), ec);
}

}  // namespace glasshand_util
