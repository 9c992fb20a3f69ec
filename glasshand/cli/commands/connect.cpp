/*
 * Prepares and sends the connect request. The password comes from stdin or the parsed option. Each
 * --drive entry is split, checked against the other entries and the file system, and made
 * absolute. request_road then sends one ConnectRequest with the liveness check off, so a missing
 * daemon does not stop it, and with unfinished_note attached, so an interrupted or timed-out wait
 * tells the user how to check or undo the connection. After a successful connect with a stream
 * port, the session's viewer is looked up and probed, because the daemon reports a viewer failure
 * only in its own log.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"
#include "glasshand_util/text.hpp"

namespace glasshand::cli::commands::connect {

namespace gp = glasshand_protocol;

// --password-stdin takes precedence over --password. A read failure or invalid UTF-8 becomes an
// error result, while a missing password prints missing_password and returns status 1 in the int
// alternative.
gp::Result<std::variant<std::string, int>> get_password(const ConnectArgs& args, const Output& out, int stdin_fd) {
    if (args.password_stdin) {
        // One line: up to and including the first line feed, or to the end of input.
        std::string line;
        char c;
        // Reading one byte per call consumes nothing from the descriptor past the first line feed;
        // EINTR simply retries the read.
        while (true) {
            ssize_t n = ::read(stdin_fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return gp::err(std::string("Failed to read password from stdin: ") + std::strerror(errno));
            if (n == 0) break;
            line += c;
            if (c == '\n') break;
        }
        if (!glasshand_util::is_valid_utf8(line))
            return gp::err(std::string("Failed to read password from stdin: stream did not contain valid UTF-8"));
        return std::variant<std::string, int>(std::string(glasshand_util::trim_unicode_end(line)));
    }
    if (args.password) return std::variant<std::string, int>(*args.password);
    out.print_error("missing_password",
                    "Password required. Use --password, GLASSHAND_PASSWORD env var, or --password-stdin");
    return std::variant<std::string, int>(1);
}

namespace {

// `word` as one shell word: as it is when it holds nothing the shell treats specially, otherwise
// in single quotes.
std::string shell_word(const std::string& word) {
    // A word counts as plain only when it is non-empty and uses nothing but the listed characters;
    // an empty word falls to quoting and becomes ''.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789._-+=:,@%/") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // Inside single quotes only the quote itself is special, so each ' closes the quoting, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string unfinished_note(const std::string& session) {
    // The session is shell-quoted so the printed commands can be pasted as they are; for example,
    // session my box gives glasshand --session 'my box' session info.
    const std::string command = "glasshand --session " + shell_word(session);
    return "The daemon may still complete the connection; check with: " + command +
           " session info; undo with: " + command + " disconnect";
}

namespace {

std::optional<std::string> home_directory() {
    // A home directory that is not UTF-8 cannot be sent to the daemon: it counts as unknown.
    if (const char* home = std::getenv("HOME"); home && *home) {
        if (!glasshand_util::is_valid_utf8(home)) return std::nullopt;
        return std::string(home);
    }
    // sysconf may return -1 when there is no fixed limit, and then 16384 bytes is used as the
    // buffer size.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // A failed lookup, no entry, or no home field leaves the home unknown, and the caller then
    // keeps the ~ path as written.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir)
        return std::nullopt;
    std::string dir = result->pw_dir;
    if (!glasshand_util::is_valid_utf8(dir)) return std::nullopt;
    return dir;
}

}  // namespace

std::variant<std::vector<gp::DriveMapping>, int> parse_drive_mappings(const std::vector<std::string>& drives,
                                                                      const Output& out, bool agent_drive) {
    std::vector<gp::DriveMapping> mappings;
    // Windows knows a drive by its name, without regard to case: one name, one drive.
    std::map<std::string, std::string> taken;  // folded name -> the entry that took it
    // With automation on, the agent's drive name is reserved in advance with an empty entry. Real
    // entries always contain a colon by the time they reach emplace, so an empty value later can
    // only mean this reservation.
    if (agent_drive) taken.emplace(glasshand_util::fold_case(gp::kAgentDriveName), std::string());
    for (const std::string& entry : drives) {
        auto fail = [&](const std::string& message) {
            out.print_error("invalid_drive", message);
            return 1;
        };
        // The last colon separates the path from the name, so a path may itself contain colons:
        // /a:b:Docs gives the path /a:b and the name Docs.
        std::size_t colon = entry.rfind(':');
        if (colon == std::string::npos)
            return fail("Invalid drive mapping '" + entry + "': expected format /path:DriveName");
        std::string path = entry.substr(0, colon);
        std::string name = entry.substr(colon + 1);
        if (path.empty()) return fail("Invalid drive mapping '" + entry + "': path cannot be empty");
        if (name.empty()) return fail("Invalid drive mapping '" + entry + "': name cannot be empty");
        // Names are compared after case folding, so Docs and DOCS clash; the map keeps the first
        // entry so the message can name it. The first bad entry ends parsing with status 1 and
        // returns no mappings.
        if (auto [it, fresh] = taken.emplace(glasshand_util::fold_case(name), entry); !fresh) {
            if (it->second.empty())
                return fail("Invalid drive mapping '" + entry + "': the name '" + name +
                            "' is the automation agent's drive with --enable-win-automation");
            return fail("Invalid drive mapping '" + entry + "': the name '" + name + "' is already used by '" +
                        it->second + "' (drive names ignore case)");
        }
        // Only ~ and ~/... are expanded; ~user is left as written. With no usable home, the
        // literal path goes on to stat.
        if (path == "~" || path.rfind("~/", 0) == 0) {
            if (auto home = home_directory()) path = *home + path.substr(1);
        }
        struct stat st {};
        // stat follows links, so a link that points to a directory passes this check as a
        // directory.
        if (::stat(path.c_str(), &st) != 0) return fail("Drive path '" + path + "' does not exist");
        if (!S_ISDIR(st.st_mode)) return fail("Drive path '" + path + "' is not a directory");
        // The daemon may run in another working directory: send an absolute path.
        // It is not normalised: "link/.." must keep naming the directory checked above.
        if (path.front() != '/') {
            // If absolute reports an error, the relative path is sent unchanged.
            std::error_code ec;
            auto absolute = std::filesystem::absolute(path, ec);
            if (!ec) path = absolute.string();
        }
        mappings.push_back(gp::DriveMapping{path, name});
    }
    return mappings;
}

}  // namespace glasshand::cli::commands::connect

namespace glasshand::cli {

using namespace syntax;

argparse::Command ConnectArgs::grammar() {
    Arg drive = option("drives", "PATH:NAME", ValueType::Text,
                       "Map local directories as drives (format: /path:DriveName, can be specified multiple times)");
    drive.long_name = "drive";
    drive.repeatable = true;
    return cmd(
        "connect", "Connect to an RDP server",
        {
            required(with_env(option("host", "HOST", ValueType::Text, "Server hostname or IP (or set GLASSHAND_HOST)"),
                              "GLASSHAND_HOST")),
            with_env(
                with_default(option("port", "PORT", ValueType::U16, "Server port (or set GLASSHAND_PORT)"), "3389"),
                "GLASSHAND_PORT"),
            required(with_short(
                with_env(option("username", "USERNAME", ValueType::Text, "Username (or set GLASSHAND_USERNAME)"),
                         "GLASSHAND_USERNAME"),
                'u')),
            secret(with_short(with_env(option("password", "PASSWORD", ValueType::Text,
                                              "Password (or set GLASSHAND_PASSWORD, or use --password-stdin)"),
                                       "GLASSHAND_PASSWORD"),
                              'p')),
            flag("password_stdin", 0, "Read password from stdin (more secure than command line)"),
            with_short(option("domain", "DOMAIN", ValueType::Text, "Domain"), 'd'),
            with_default(option("width", "WIDTH", ValueType::U16, "Desktop width"), "1280"),
            with_default(option("height", "HEIGHT", ValueType::U16, "Desktop height"), "800"),
            drive,
            flag("enable_win_automation", 0, "Enable Windows UI Automation (requires automation agent on remote host)"),
        });
}

// Options the grammar marks as required or defaulted are read with need_*; password and domain
// stay empty optionals when they are absent.
ConnectArgs ConnectArgs::parse(const argparse::Matches& sub) {
    ConnectArgs c;
    c.host = need_text(sub, "host");
    c.port = need_uint<std::uint16_t>(sub, "port");
    c.username = need_text(sub, "username");
    c.password = sub.text("password");
    c.password_stdin = sub.flag("password_stdin");
    c.domain = sub.text("domain");
    c.width = need_uint<std::uint16_t>(sub, "width");
    c.height = need_uint<std::uint16_t>(sub, "height");
    c.drives = sub.texts("drives");
    c.enable_win_automation = sub.flag("enable_win_automation");
    return c;
}

asio::awaitable<CommandResult> ConnectArgs::run(ConnectArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::connect;
    const Output& out = inv.out;
    const std::uint16_t stream_port = inv.stream_port;
    auto password = get_password(args, out);
    if (!password.ok()) co_return gp::err(password.error());
    if (auto* status = std::get_if<int>(&password.value())) co_return *status;
    // Drives are parsed before any daemon is reached, so a bad entry fails without a connection
    // attempt.
    auto drives = parse_drive_mappings(args.drives, out, args.enable_win_automation);
    if (auto* status = std::get_if<int>(&drives)) co_return *status;

    gp::ConnectRequest req;
    req.host = args.host;
    req.port = args.port;
    req.username = args.username;
    req.password = std::get<std::string>(password.value());
    req.domain = args.domain;
    req.width = args.width;
    req.height = args.height;
    req.drives = std::get<std::vector<gp::DriveMapping>>(std::move(drives));
    req.enable_win_automation = args.enable_win_automation;
    req.stream_port = stream_port;
    // The stream rate and quality are fixed here; a viewer is requested only when a non-zero
    // stream port was given.
    req.stream_fps = 10;
    req.stream_quality = 80;
    req.serve_viewer = stream_port != 0;
    gp::Request request(std::move(req));
    // live_check is false, so connect goes ahead when no daemon is alive yet; passing
    // unfinished_note turns on the SIGINT watch and the check-or-undo hint.
    const RoadOptions options{false, false, unfinished_note};
    auto status = co_await request_road(
        inv, [&]() -> Built { return request; }, options);
    // The daemon reports a viewer that could not start only in its own log: tell the user here.
    if (status.ok() && status.value() == 0 && stream_port != 0) {
        std::string problem;
        auto viewer = view::running_viewer(inv.session, problem);
        // The warning is printed when no viewer is found, when the viewer found uses another port,
        // or when nothing answers on that port; the text in problem is not shown.
        if (!viewer || viewer->port != stream_port || !co_await view::viewer_answers(*viewer))
            out.err_line(view::no_viewer_warning(stream_port));
    }
    // The viewer warning never changes the exit status of the connect.
    co_return status;
}

}  // namespace glasshand::cli
