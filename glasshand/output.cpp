/*
 * Renders protocol responses and client-side errors as lines on standard output and standard
 * error, either as JSON or as text with control characters escaped. An Output holds two sinks.
 * print_response picks the JSON encoding or, for a successful answer with data, visits the
 * ResponseData variant so each kind reaches its own print overload; every line goes through
 * write_line. A failed write to standard output is recorded in a process-wide atomic, which
 * finish_standard_output reads at the end after flushing the C stream. A compile-time check
 * requires a print overload for every variant kind.
 */
#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <variant>

#include "glasshand_util/replace_file.hpp"

namespace glasshand {

namespace gp = glasshand_protocol;
using glasshand_util::write_fd;

namespace {

// The error number of the first write to standard output that failed; 0 while none has.
std::atomic<int> stdout_error{0};

// compare_exchange_strong replaces only a 0, so the first failure's error number is kept and any
// later one, from this or another thread, is dropped.
void note_stdout_error(int error) {
    int none = 0;
    stdout_error.compare_exchange_strong(none, error);
}

}  // namespace

void write_standard_output(std::string_view text) {
    // A nonzero result from write_fd is taken as an error number; the text is lost, and the
    // failure only surfaces when finish_standard_output is called.
    if (int error = write_fd(STDOUT_FILENO, text)) note_stdout_error(error);
}

// The error sink ignores write_fd's result, so a failed write to standard error is never recorded.
Output::Output(bool json_mode)
    : json(json_mode), out_(write_standard_output), err_([](std::string_view s) { write_fd(STDERR_FILENO, s); }) {}

bool finish_standard_output() {
    // Log lines go through the C stream; the answers go straight to the descriptor.
    errno = 0;
    // errno is cleared first so that a failing fflush that leaves errno unset is reported as EIO
    // rather than a stale value.
    if (std::fflush(stdout) != 0) note_stdout_error(errno != 0 ? errno : EIO);
    // ferror also catches a failure the stream recorded on an earlier buffered write, which this
    // flush would not report again.
    if (std::ferror(stdout)) note_stdout_error(EIO);
    const int error = stdout_error.load();
    if (error == 0) return true;
    write_fd(STDERR_FILENO, std::string("Cannot write output: ") + std::strerror(error) + "\n");
    return false;
}

Output::Output(bool json_mode, Sink out, Sink err) : json(json_mode), out_(std::move(out)), err_(std::move(err)) {}

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Only a carriage return directly before a line feed is kept: "a\r\nb" passes unchanged,
        // but "a\rb" becomes "a\x0db".
        const bool line_end = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        // For example ESC (0x1B) becomes "\x1b": kHex[0x1] then kHex[0xB].
        if ((c < 0x20 && c != '\n' && c != '\t' && !line_end) || c == 0x7F) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0xF];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls (CSI among them), in their UTF-8 form.
            const auto low = static_cast<unsigned char>(text[++i]);
            shown += "\\u00";
            shown += kHex[low >> 4];
            shown += kHex[low & 0xF];
        } else {
            // Every other byte passes unchanged, including other UTF-8 sequences and stray bytes.
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void Output::write_line(const Sink& sink, std::string line) const {
    // JSON is escaped by its own rules; a text line may carry text from the remote side.
    if (!json) line = escape_controls(line);
    line += '\n';
    sink(line);
}

void Output::out_line(std::string line) const { write_line(out_, std::move(line)); }

void Output::err_line(std::string line) const { write_line(err_, std::move(line)); }

std::string error_code_words(gp::ErrorCode code) { return gp::words(code); }

void Output::print_error(std::string_view code, std::string_view message) const {
    if (json) {
        // In JSON mode the failure goes to standard output like any response; in text mode it goes
        // to standard error.
        out_line(gp::encode_response(gp::Response::failure(gp::ErrorCode::internal_error, message)));
    } else {
        err_line("Error [" + std::string(code) + "]: " + std::string(message));
    }
}

void Output::print_response(const gp::Response& response) const {
    if (json) {
        out_line(gp::encode_response(response));
        return;
    }
    // A failure that carries no error object still produces an error line rather than nothing.
    if (!response.success) {
        if (response.error)
            err_line("Error [" + error_code_words(response.error->code) + "]: " + response.error->message);
        else
            err_line("Error: Command failed (no details provided)");
        return;
    }
    // A success without data prints the same "OK" as the Ok kind.
    if (!response.data) {
        out_line("OK");
        return;
    }
    print_data(*response.data);
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before every item but the first, so an empty vector gives "" and one
        // item gives that item alone.
        if (i) s += sep;
        s += items[i];
    }
    return s;
}

bool contains(const std::vector<std::string>& items, std::string_view what) {
    return std::find(items.begin(), items.end(), what) != items.end();
}

}  // namespace

std::string match_line(const gp::OcrMatch& m) {
    return "  '" + m.text + "' at (" + std::to_string(m.x) + ", " + std::to_string(m.y) + ") size " +
           std::to_string(m.width) + "x" + std::to_string(m.height) + " - center: (" + std::to_string(m.center_x) +
           ", " + std::to_string(m.center_y) + ")";
}

namespace {

// Printable is false for a kind that only matches the deleted template, because a call to a
// deleted function is ill-formed.
template <class Kind>
concept Printable = requires(const Output& out, const Kind& kind) {
    out.print(kind);
};

template <class... Kinds>
constexpr bool every_kind_printable(const std::variant<Kinds...>*) {
    // The null pointer argument only deduces the variant's alternatives; the fold requires every
    // one of them to be Printable.
    return (Printable<Kinds> && ...);
}

static_assert(every_kind_printable(static_cast<const gp::ResponseData::Kind*>(nullptr)),
              "every kind of ResponseData needs its own Output::print overload");

}  // namespace

void Output::print_data(const gp::ResponseData& data) const {
    // The generic lambda resolves the overload at compile time for each alternative held in
    // data.kind.
    std::visit([this](const auto& kind) { print(kind); }, data.kind);
}

void Output::print(const gp::ResponseData::Ok&) const { out_line("OK"); }

void Output::print(const gp::ResponseData::Connected& d) const {
    out_line("Connected to " + d.host + " (" + std::to_string(d.width) + "x" + std::to_string(d.height) + ")");
}

void Output::print(const gp::ResponseData::Screenshot& d) const {
    out_line("Screenshot: " + std::to_string(d.width) + "x" + std::to_string(d.height) + " (" + d.format + ")");
}

void Output::print(const gp::ResponseData::Clipboard& d) const { out_line(d.text); }

void Output::print(const gp::SessionInfo& d) const {
    out_line("Session: " + d.name);
    out_line("State: " + std::string(gp::display_name(d.state)));
    if (d.host) out_line("Host: " + *d.host);
    // The resolution line appears only when both width and height are present.
    if (d.width && d.height) out_line("Resolution: " + std::to_string(*d.width) + "x" + std::to_string(*d.height));
    out_line("PID: " + std::to_string(d.pid));
    out_line("Uptime: " + std::to_string(d.uptime_secs) + "s");
}

void Output::print(const gp::ResponseData::DriveList& d) const {
    if (d.drives.empty()) out_line("No drives mapped");
    for (const auto& drive : d.drives) out_line(drive.name + ": " + drive.path);
}

void Output::print(const gp::ResponseData::SessionList& d) const {
    if (d.sessions.empty()) out_line("No active sessions");
    for (const auto& s : d.sessions)
        out_line(s.name + ": " + std::string(gp::display_name(s.state)) + " (" + s.host.value_or("-") + ")");
}

void Output::print(const gp::ResponseData::Pong&) const { out_line("Pong"); }

void Output::print(const gp::AccessibilitySnapshot& d) const {
    out_line("Snapshot ID: " + d.snapshot_id);
    out_line("Elements: " + std::to_string(d.ref_count));
    // The hint names the depth reached; the tree printed below is cut off at that depth.
    if (d.truncated)
        out_line("[Truncated at depth " + std::to_string(d.max_depth) +
                 " - use -d to increase or -s to scope to a window]");
    out_line("");
    print_element_tree(d.root, 0);
}

void Output::print(const gp::ElementValue& d) const {
    if (d.name) out_line("Name: " + *d.name);
    if (d.value) out_line("Value: " + *d.value);
    if (!d.states.empty()) out_line("States: " + join(d.states, ", "));
    if (d.bounds)
        out_line("Bounds: " + std::to_string(d.bounds->width) + "x" + std::to_string(d.bounds->height) + " at (" +
                 std::to_string(d.bounds->x) + ", " + std::to_string(d.bounds->y) + ")");
}

void Output::print(const gp::ResponseData::WindowList& d) const {
    if (d.windows.empty()) out_line("No windows found");
    for (const auto& w : d.windows) {
        // When both flags are set, minimized wins.
        const char* state = w.minimized ? "minimized" : w.maximized ? "maximized" : "normal";
        out_line(w.title + ": " + w.process_name.value_or("-") + " (" + state + ")");
    }
}

void Output::print(const gp::AutomationStatus& d) const {
    out_line(std::string("Agent running: ") + (d.agent_running ? "true" : "false"));
    if (d.agent_pid) out_line("Agent PID: " + std::to_string(*d.agent_pid));
    if (d.version) out_line("Version: " + *d.version);
    if (!d.capabilities.empty()) out_line("Capabilities: " + join(d.capabilities, ", "));
}

void Output::print(const gp::RunResult& d) const {
    if (d.exit_code) out_line("Exit code: " + std::to_string(*d.exit_code));
    if (d.stdout && !d.stdout->empty()) out_line(*d.stdout);
    // The remote program's stderr goes to the error sink, so in text mode it is escaped like any
    // other line.
    if (d.stderr && !d.stderr->empty()) err_line(*d.stderr);
    if (d.pid) out_line("Process ID: " + std::to_string(*d.pid));
}

void Output::print(const gp::ClickResult& d) const {
    const std::string verb = d.method == "double_click" ? "Double-clicked" : "Clicked";
    // A missing coordinate prints as 0. Any method other than "double_click" prints as "Clicked".
    out_line(verb + " at (" + std::to_string(d.x.value_or(0)) + ", " + std::to_string(d.y.value_or(0)) + ")");
}

void Output::print(const gp::LocateResult& d) const {
    if (d.matches.empty()) {
        // The word count lets an empty result tell "nothing matched" apart from "no text was
        // detected".
        out_line("No matches found (" + std::to_string(d.total_words) + " words detected)");
        return;
    }
    out_line("Found " + std::to_string(d.matches.size()) + " match(es):");
    for (const auto& m : d.matches) out_line(match_line(m));
}

void Output::print_element_tree(const gp::AccessibilityElement& element, std::size_t depth) const {
    static constexpr std::array<std::string_view, 7> kInteractivePatterns = {
        "value", "invoke", "toggle", "scroll", "rangevalue", "selectionitem", "expandcollapse"};
    // Two spaces per level: an element at depth 2 with role button, name OK and ref 5 prints as '
    // - button "OK" [ref=e5]'.
    std::string line(depth * 2, ' ');
    line += "- " + element.role;
    if (element.name && !element.name->empty()) line += " \"" + *element.name + "\"";
    std::vector<std::string> attrs;
    if (element.ref) attrs.push_back("ref=e" + std::to_string(*element.ref));
    if (element.automation_id && !element.automation_id->empty()) attrs.push_back("id=" + *element.automation_id);
    if (element.class_name && !element.class_name->empty()) attrs.push_back("class=" + *element.class_name);
    if (element.value && !element.value->empty()) attrs.push_back("value=\"" + *element.value + "\"");
    // An element counts as interactive when it is focusable or offers any of the listed patterns;
    // only such an element is marked disabled, and only when "enabled" is missing from its states.
    bool interactive = contains(element.states, "focusable") ||
                       std::any_of(kInteractivePatterns.begin(), kInteractivePatterns.end(),
                                   [&](std::string_view p) { return contains(element.patterns, p); });
    if (interactive && !contains(element.states, "enabled")) attrs.push_back("disabled");
    if (!attrs.empty()) line += " [" + join(attrs, ", ") + "]";
    out_line(std::move(line));
    // Children are printed depth-first after their parent, so the recursion is as deep as the
    // tree.
    for (const auto& child : element.children) print_element_tree(child, depth + 1);
}

}  // namespace glasshand
