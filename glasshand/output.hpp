// Text and JSON rendering of responses, client-side errors and element trees.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "glasshand_protocol/automation.hpp"
#include "glasshand_protocol/response.hpp"

namespace glasshand {

class Output {
public:
    using Sink = std::function<void(std::string_view)>;

    bool json = false;

    // Writes to standard output and standard error.
    explicit Output(bool json_mode);
    // Writes through the given sinks (each call carries whole lines).
    Output(bool json_mode, Sink out, Sink err);

    // A failure the client found itself; in JSON mode always "internal_error".
    void print_error(std::string_view code, std::string_view message) const;
    // Any response, failed or successful.
    void print_response(const glasshand_protocol::Response& response) const;

    // The text form of one answer kind, one overload per kind of ResponseData. `print_response`
    // visits every kind with them: a kind without its overload selects the deleted template and
    // does not compile.
    void print(const glasshand_protocol::ResponseData::Ok& data) const;
    void print(const glasshand_protocol::ResponseData::Connected& data) const;
    void print(const glasshand_protocol::ResponseData::Screenshot& data) const;
    void print(const glasshand_protocol::ResponseData::Clipboard& data) const;
    void print(const glasshand_protocol::SessionInfo& data) const;
    void print(const glasshand_protocol::ResponseData::DriveList& data) const;
    void print(const glasshand_protocol::ResponseData::SessionList& data) const;
    void print(const glasshand_protocol::ResponseData::Pong& data) const;
    void print(const glasshand_protocol::AccessibilitySnapshot& data) const;
    void print(const glasshand_protocol::ElementValue& data) const;
    void print(const glasshand_protocol::ResponseData::WindowList& data) const;
    void print(const glasshand_protocol::AutomationStatus& data) const;
    void print(const glasshand_protocol::RunResult& data) const;
    void print(const glasshand_protocol::ClickResult& data) const;
    void print(const glasshand_protocol::LocateResult& data) const;
    template <class Kind>
    void print(const Kind& data) const = delete;
    // The element and all its descendants, one line each, indented by depth.
    void print_element_tree(const glasshand_protocol::AccessibilityElement& element, std::size_t depth) const;

    // One line (a line feed is appended) on standard output / standard error. In text mode the
    // line is shown through `escape_controls`: every text printed goes this way.
    void out_line(std::string line) const;
    void err_line(std::string line) const;

private:
    void print_data(const glasshand_protocol::ResponseData& data) const;
    void write_line(const Sink& sink, std::string line) const;

    Sink out_;
    Sink err_;
};

// `text` with the C0 controls other than line feed and tab, DEL and the C1 controls written as
// escapes ("\x1b", "\x7f", "\u009b"), so that text from the remote side cannot drive the terminal.
// A carriage return right before a line feed (a Windows line end) is kept.
std::string escape_controls(std::string_view text);

// One OCR match as a text line: "  'TEXT' at (X, Y) size WxH - center: (CX, CY)".
std::string match_line(const glasshand_protocol::OcrMatch& match);

// The words of an error code for text output ("not connected", "stale reference").
std::string error_code_words(glasshand_protocol::ErrorCode code);

// Writes `text` to standard output, as an `Output` does; a write that fails is remembered.
void write_standard_output(std::string_view text);

// Flushes standard output and tells whether everything written to it arrived. When a write failed,
// says so on standard error ("Cannot write output: ...") and returns false: the answer was lost,
// so the command must not end with status 0.
bool finish_standard_output();

}  // namespace glasshand
