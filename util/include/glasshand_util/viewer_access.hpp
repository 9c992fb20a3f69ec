// The live viewer's access file: the daemon writes it into the session directory when its viewer
// starts and removes it when the viewer stops; `glasshand view` reads it to build the viewer's URL.
// The browser is not handed that URL (a process's arguments are readable by every local user) but
// a redirect page beside it, written by `glasshand view` and removed by the daemon with the viewer.
//
//   /tmp/glasshand/NAME/viewer-token    "PORT LABEL TOKEN\n", mode 0600, owned by the user
//   /tmp/glasshand/NAME/viewer.html     a page that sends the browser on to the URL, mode 0600
//
// The token is the viewer's only credential: whoever holds it can watch and drive the desktop.
// It is never logged and never in any process's arguments. The label names the viewer's own host,
// LABEL.localhost, new at every start: in the browser the viewer is an origin of its own, which
// nothing that was served earlier on localhost:PORT (a service worker, cookies) can reach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glasshand_util {

struct ViewerAccess {
    std::uint16_t port = 0;
    std::string label;  // a DNS label: 1 to 63 lowercase letters and digits
    std::string token;  // URL-safe: letters, digits, '-' and '_'
    bool operator==(const ViewerAccess&) const = default;
};

inline constexpr std::string_view kViewerAccessFileName = "viewer-token";
inline constexpr std::string_view kViewerPageFileName = "viewer.html";

// The session directory joined with kViewerAccessFileName, or with kViewerPageFileName. Touch no file.
std::filesystem::path get_viewer_access_path(std::string_view session_name);
std::filesystem::path get_viewer_page_path(std::string_view session_name);

// The viewer's host name and port, "LABEL.localhost:PORT", as a browser sends it in Host.
std::string viewer_host(std::string_view label, std::uint16_t port);
std::string viewer_host(const ViewerAccess& access);
// The viewer page's URL with the token: "http://LABEL.localhost:PORT/?token=TOKEN".
std::string viewer_url(const ViewerAccess& access);
// The redirect page: sends the browser on to viewer_url(access) at once.
std::string viewer_redirect_page(const ViewerAccess& access);

// The file's one line, and its reading: a decimal port from 1 to 65535, one space, the label, one
// space, a non-empty URL-safe token, a line feed; anything else is nullopt.
std::string viewer_access_line(const ViewerAccess& access);
std::optional<ViewerAccess> parse_viewer_access(std::string_view line);

// Writes the file through a fresh temporary file renamed over `file` (never through a planted link),
// readable and writable by the user only. False with the reason in `error` on failure.
bool write_viewer_access(const std::filesystem::path& file, const ViewerAccess& access, std::string& error);

// Reads the file without following a link; nullopt when it is missing, not a regular file owned by
// this user, readable by others, or not one valid line (`error` then tells which, empty when missing).
std::optional<ViewerAccess> read_viewer_access(const std::filesystem::path& file, std::string& error);

// Removes the file when it still holds `access` (a later viewer's file is left alone).
void remove_viewer_access(const std::filesystem::path& file, const ViewerAccess& access);

// The redirect page, written like the access file; removed only while it still leads to `access`.
bool write_viewer_page(const std::filesystem::path& file, const ViewerAccess& access, std::string& error);
void remove_viewer_page(const std::filesystem::path& file, const ViewerAccess& access);

}  // namespace glasshand_util
