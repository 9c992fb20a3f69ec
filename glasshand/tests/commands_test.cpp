/*
 * Checks the glasshand CLI command layer in two ways. Pure helpers are called directly from
 * table-driven loops that compare exact strings. The CommandsTest fixture starts a daemon from
 * FAKE_DAEMON_PATH under a fresh session name and runs whole commands against it through run_sync.
 * Every command writes through an Output built by Captured, so each case can check stdout text,
 * stderr text, and either the exit code or the returned error. Tests that change HOME, the working
 * directory, environment variables or the session base directory set them back at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <spdlog/spdlog.h>

#include "app.hpp"
#include "cli/commands/commands.hpp"
#include "glasshand_util/base64.hpp"
#include "glasshand_util/paths.hpp"
#include "glasshand_util/process_main.hpp"
#include "glasshand_util/unique_fd.hpp"
#include "session_manager.hpp"
#include "test_support.hpp"

namespace {

namespace gp = glasshand_protocol;
namespace commands = glasshand::cli::commands;
using namespace glasshand;
using namespace glasshand::testing;

// Collects what a command prints. output() returns an Output whose two sinks append to out and
// err, and json picks the format. The sinks capture this, so a Captured must outlive every Output
// it hands out and must not be moved while they are in use.
struct Captured {
    std::string out, err;
    Output output(bool json) {
        return Output(
            json, [this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; });
    }
};

// ---- connect: password sources ----------------------------------------------

TEST(ConnectPassword, Sources) {
    // One password source per case: from_stdin stands for --password-stdin, option for --password,
    // and input is what the pipe holds. When expected is set the call must succeed with that
    // string. Otherwise printed_missing separates a printed missing-password message (exit 1) from
    // a failed result.
    struct Case {
        const char* name;
        bool from_stdin;
        std::optional<std::string> option;
        std::string input;
        std::optional<std::string> expected;  // nullopt: an error or a printed failure
        bool printed_missing;
    };
    // Stdin keeps only the first line, drops its CR LF and trailing blanks but keeps leading ones,
    // so "  p w \t\n" gives "  p w". Stdin wins over an option ("ignored" is never used), an empty
    // option is an accepted empty password, and bytes that are not UTF-8 make the call fail.
    const std::vector<Case> cases = {
        {"crlf-trimmed", true, std::nullopt, "pw\r\nsecond line\n", "pw", false},
        {"empty-input", true, std::nullopt, "", "", false},
        {"leading-space-kept", true, "ignored", "  p w \t\n", "  p w", false},
        {"no-line-feed", true, std::nullopt, "abc", "abc", false},
        {"utf8", true, std::nullopt, "p\xc3\xa4ss\n", "p\xc3\xa4ss", false},
        {"not-utf8", true, std::nullopt, "p\xffss\n", std::nullopt, false},
        {"option", false, "opt", "", "opt", false},
        {"empty-option", false, "", "", "", false},
        {"missing", false, std::nullopt, "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The whole input goes into the pipe before get_password reads. The inputs are only a few
        // bytes, so write returns without a reader. The write end is closed next so a read past
        // the data sees end of file, which is what ends "abc" and the empty input.
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(fds[1]);
        cli::ConnectArgs args;
        args.password_stdin = c.from_stdin;
        args.password = c.option;
        Captured cap;
        Output out = cap.output(false);
        // fds[0] takes the place of standard input; the result holds either the password or an
        // exit code.
        auto r = commands::connect::get_password(args, out, fds[0]);
        ::close(fds[0]);
        if (c.expected) {
            ASSERT_TRUE(r.ok());
            // A success holds either the password or an exit code, so the string alternative is
            // checked before it is read.
            ASSERT_TRUE(std::holds_alternative<std::string>(r.value()));
            EXPECT_EQ(std::get<std::string>(r.value()), *c.expected);
        } else if (c.printed_missing) {
            // With no source at all, get_password prints the error itself and hands back exit code
            // 1 instead of failing.
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(std::get<int>(r.value()), 1);
            EXPECT_EQ(cap.err,
                      "Error [missing_password]: Password required. Use --password, GLASSHAND_PASSWORD env var, or "
                      "--password-stdin\n");
        } else {
            // Any other failure comes back as an error whose text names UTF-8.
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find("UTF-8"), std::string::npos);
        }
    }
}

// The commands a client that gave up on a connect suggests work when pasted into a shell.
TEST(ConnectGivenUp, NoteNamesTheSessionAsOneShellWord) {
    // In these cases names made of letters, digits, '-' and '.' stay bare, and anything else is
    // wrapped in single quotes. An embedded quote becomes '\'' (close, escaped quote, reopen), so
    // it's turns into 'it'\''s'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"default", "default"}, {"work-1.b", "work-1.b"}, {"two words", "'two words'"},
        {"it's", "'it'\\''s'"}, {"$(x)", "'$(x)'"},
    };
    for (const auto& [name, word] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(commands::connect::unfinished_note(name),
                  "The daemon may still complete the connection; check with: glasshand --session " + word +
                      " session info; undo with: glasshand --session " + word + " disconnect");
    }
}

// ---- connect: drive mappings ------------------------------------------------

TEST(ConnectDrives, Mappings) {
    // Builds a tree under a temporary directory: a folder whose name holds a colon, a home folder
    // for HOME, relative targets, a link into deep/inner and a plain file, so each parse outcome
    // has something real behind it.
    TempDir tmp;
    std::filesystem::create_directories(tmp.path + "/a:b");
    std::filesystem::create_directories(tmp.path + "/home/x");
    std::filesystem::create_directories(tmp.path + "/rel");
    std::filesystem::create_directories(tmp.path + "/deep/inner");
    std::filesystem::create_directory_symlink(tmp.path + "/deep/inner", tmp.path + "/link");
    std::ofstream(tmp.path + "/file") << "x";
    // HOME and the working directory are switched so '~' and relative entries resolve inside the
    // tree; both are put back at the end of the test.
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", (tmp.path + "/home").c_str(), 1);
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path);

    struct Case {
        std::string entry;
        std::string path;  // expected path, empty when an error is expected
        std::string name;
        std::string error;
    };
    const std::string t = tmp.path;
    // An entry splits at its last colon, so t/a:b:Share gives path t/a:b and name Share. '~'
    // expands from HOME, and relative paths are joined to the working directory without
    // normalising, so ./rel/ keeps its dot and slash. '~nobody' is left as written and then
    // reported as missing.
    const std::vector<Case> cases = {
        {t + "/a:b:Share", t + "/a:b", "Share", ""},
        {"~/x:X", t + "/home/x", "X", ""},
        {"~:Home", t + "/home", "Home", ""},
        {"rel:R", t + "/rel", "R", ""},
        {"./rel/:R", t + "/./rel/", "R", ""},
        // Not normalised: the daemon must resolve the same directory as the check did.
        {"link/..:L", t + "/link/..", "L", ""},
        {"/srv/a", "", "", "Invalid drive mapping '/srv/a': expected format /path:DriveName"},
        {":Share", "", "", "Invalid drive mapping ':Share': path cannot be empty"},
        {":", "", "", "Invalid drive mapping ':': path cannot be empty"},
        {"/srv/a:", "", "", "Invalid drive mapping '/srv/a:': name cannot be empty"},
        {t + "/file:F", "", "", "Drive path '" + t + "/file' is not a directory"},
        {t + "/nope:N", "", "", "Drive path '" + t + "/nope' does not exist"},
        {"~nobody/x:N", "", "", "Drive path '~nobody/x' does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        Captured cap;
        Output out = cap.output(false);
        // Called without the automation flag; an accepted entry yields the mapping vector, a
        // refused one yields the exit code.
        auto r = commands::connect::parse_drive_mappings({c.entry}, out);
        // The agent's drive name is free when automation is off.
        if (c.error.empty()) {
            Captured automation_cap;
            Output automation_out = automation_cap.output(false);
            // Each valid single entry must parse the same way with the automation flag set,
            // because none of these names is the agent's drive.
            EXPECT_TRUE(std::holds_alternative<std::vector<gp::DriveMapping>>(
                commands::connect::parse_drive_mappings({c.entry}, automation_out, true)))
                << automation_cap.err;
        }
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::vector<gp::DriveMapping>>(r)) << cap.err;
            auto& m = std::get<std::vector<gp::DriveMapping>>(r);
            ASSERT_EQ(m.size(), 1u);
            EXPECT_EQ(m[0].path, c.path);
            EXPECT_EQ(m[0].name, c.name);
        } else {
            // A refused entry is printed to stderr under the invalid_drive code in text mode.
            ASSERT_TRUE(std::holds_alternative<int>(r));
            EXPECT_EQ(cap.err, "Error [invalid_drive]: " + c.error + "\n");
        }
    }
    // The first bad entry stops; order is kept.
    Captured cap;
    // In JSON mode the failure goes to stdout as a success:false object. Its code there is
    // internal_error, not the invalid_drive used on stderr in text mode.
    Output out = cap.output(true);
    auto two = commands::connect::parse_drive_mappings({t + "/a:b:A", t + "/rel:B"}, out);
    ASSERT_TRUE(std::holds_alternative<std::vector<gp::DriveMapping>>(two));
    EXPECT_EQ(std::get<std::vector<gp::DriveMapping>>(two)[1].name, "B");
    // Only x is reported: parsing stops at the first bad entry, so y never produces a second
    // object.
    auto bad = commands::connect::parse_drive_mappings({t + "/a:b:A", "x", "y"}, out);
    EXPECT_TRUE(std::holds_alternative<int>(bad));
    EXPECT_EQ(cap.out,
              "{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"Invalid drive mapping 'x': "
              "expected format /path:DriveName\"}}\n");

    // One name, one drive: Windows compares drive names without case, and with automation the
    // agent's drive takes its name first.
    struct NameCase {
        const char* name;
        std::vector<std::string> entries;
        bool automation;
        std::string error;  // empty: accepted
    };
    // Expected message when a name clashes with an earlier entry; it quotes the refused entry and
    // the entry that took the name first.
    const auto used = [](const std::string& entry, const std::string& name, const std::string& first) {
        return "Invalid drive mapping '" + entry + "': the name '" + name + "' is already used by '" + first +
               "' (drive names ignore case)";
    };
    // Expected message when a name matches agent-automation in any letter case while automation is
    // on.
    const auto agent_taken = [](const std::string& entry, const std::string& name) {
        return "Invalid drive mapping '" + entry + "': the name '" + name +
               "' is the automation agent's drive with --enable-win-automation";
    };
    const std::string e_lower = "\xc3\xa9t\xc3\xa9", e_upper = "\xc3\x89T\xc3\x89";  // été, ÉTÉ
    // A clash is found even when both entries point at the same directory. Case is ignored for
    // non-ASCII letters as well as ASCII, and agent-automation is refused only with automation on.
    const std::vector<NameCase> names = {
        {"distinct", {t + "/a:b:A", t + "/rel:B"}, true, ""},
        {"same-name-twice",
         {t + "/a:b:Share", t + "/rel:Share"},
         false,
         used(t + "/rel:Share", "Share", t + "/a:b:Share")},
        {"same-directory-same-name", {t + "/rel:R", "rel:R"}, false, used("rel:R", "R", t + "/rel:R")},
        {"ascii-case", {t + "/a:b:share", t + "/rel:SHARE"}, false, used(t + "/rel:SHARE", "SHARE", t + "/a:b:share")},
        {"non-ascii-case",
         {t + "/a:b:" + e_lower, t + "/rel:" + e_upper},
         false,
         used(t + "/rel:" + e_upper, e_upper, t + "/a:b:" + e_lower)},
        {"agent-name",
         {t + "/rel:agent-automation"},
         true,
         agent_taken(t + "/rel:agent-automation", "agent-automation")},
        {"agent-name-other-case",
         {t + "/rel:R", t + "/a:b:Agent-AUTOMATION"},
         true,
         agent_taken(t + "/a:b:Agent-AUTOMATION", "Agent-AUTOMATION")},
        {"agent-name-without-automation", {t + "/rel:agent-automation"}, false, ""},
        // A name that collides is refused before its path is looked at.
        {"collision-before-path", {t + "/rel:N", t + "/nope:n"}, false, used(t + "/nope:n", "n", t + "/rel:N")},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        Captured name_cap;
        Output name_out = name_cap.output(false);
        auto r = commands::connect::parse_drive_mappings(c.entries, name_out, c.automation);
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::vector<gp::DriveMapping>>(r)) << name_cap.err;
            EXPECT_EQ(std::get<std::vector<gp::DriveMapping>>(r).size(), c.entries.size());
        } else {
            ASSERT_TRUE(std::holds_alternative<int>(r));
            // Every refusal in this table is exit code 1.
            EXPECT_EQ(std::get<int>(r), 1);
            EXPECT_EQ(name_cap.err, "Error [invalid_drive]: " + c.error + "\n");
        }
    }

    // A home directory that is not UTF-8 is unknown: "~" stays as written.
    ::setenv("HOME", (t + "/home\xff").c_str(), 1);
    // The directory under the non-UTF-8 home exists. So 'does not exist' below can only come from
    // '~' being left unexpanded.
    std::filesystem::create_directories(t + "/home\xff/x");
    Captured bad_home;
    Output bad_home_out = bad_home.output(false);
    EXPECT_TRUE(std::holds_alternative<int>(commands::connect::parse_drive_mappings({"~/x:X"}, bad_home_out)));
    EXPECT_EQ(bad_home.err, "Error [invalid_drive]: Drive path '~/x' does not exist\n");

    // Put back the working directory and HOME. If HOME was unset before, it is unset again rather
    // than set to an empty string.
    std::filesystem::current_path(cwd);
    if (old_home)
        ::setenv("HOME", saved_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// ---- request building -------------------------------------------------------

std::string encoded(const commands::Built& b) {
    // Built holds either a request or an exit code. Turning the code into "exit N" lets one string
    // comparison cover both outcomes.
    if (auto* r = std::get_if<gp::Request>(&b)) return gp::encode_request(*r);
    return "exit " + std::to_string(std::get<int>(b));
}

TEST(BuildRequests, Automate) {
    namespace ca = cli::automate;
    struct Case {
        cli::AutomateAction action;
        std::string expected;
    };
    // In these cases toggle state is true only for on, 1 and true (yes and True give false) and is
    // left out when not given. An unknown scroll direction falls back to down, an unknown wait_for
    // state to visible, and a missing run timeout to 10000. An unknown window action such as
    // Maximize is refused with exit 1.
    const std::vector<Case> cases = {
        {ca::Toggle{"#chk", "on"}, R"({"type":"automate","op":"toggle","selector":"#chk","state":true})"},
        {ca::Toggle{"#chk", "1"}, R"({"type":"automate","op":"toggle","selector":"#chk","state":true})"},
        {ca::Toggle{"#chk", "true"}, R"({"type":"automate","op":"toggle","selector":"#chk","state":true})"},
        {ca::Toggle{"#chk", "yes"}, R"({"type":"automate","op":"toggle","selector":"#chk","state":false})"},
        {ca::Toggle{"#chk", "True"}, R"({"type":"automate","op":"toggle","selector":"#chk","state":false})"},
        {ca::Toggle{"#chk", std::nullopt}, R"({"type":"automate","op":"toggle","selector":"#chk"})"},
        {ca::Scroll{"#list", "sideways", std::nullopt, std::nullopt},
         R"({"type":"automate","op":"scroll","selector":"#list","direction":"down"})"},
        {ca::Scroll{"#list", "left", -3, "c"},
         R"({"type":"automate","op":"scroll","selector":"#list","direction":"left","amount":-3,"to_child":"c"})"},
        {ca::Scroll{"#list", std::nullopt, std::nullopt, std::nullopt},
         R"({"type":"automate","op":"scroll","selector":"#list"})"},
        {ca::Window{"list", std::nullopt}, R"({"type":"automate","op":"window","action":"list"})"},
        {ca::Window{"close", "Notepad"}, R"({"type":"automate","op":"window","action":"close","selector":"Notepad"})"},
        {ca::Window{"Maximize", std::nullopt}, "exit 1"},
        {ca::Run{"notepad.exe", {}, false, false, std::nullopt},
         R"({"type":"automate","op":"run","command":"notepad.exe","args":[],"wait":false,"hidden":false,"timeout_ms":10000})"},
        {ca::Run{"cmd", {"/c", "dir"}, true, true, 5},
         R"({"type":"automate","op":"run","command":"cmd","args":["/c","dir"],"wait":true,"hidden":true,"timeout_ms":5})"},
        {ca::WaitFor{"SEL", 30000, std::nullopt},
         R"({"type":"automate","op":"wait_for","selector":"SEL","timeout_ms":30000,"state":"visible"})"},
        {ca::WaitFor{"SEL", 0, "gone"},
         R"({"type":"automate","op":"wait_for","selector":"SEL","timeout_ms":0,"state":"gone"})"},
        {ca::WaitFor{"SEL", 1, "Enabled"},
         R"({"type":"automate","op":"wait_for","selector":"SEL","timeout_ms":1,"state":"visible"})"},
        {ca::Snapshot{true, false, 3, "w", true},
         R"({"type":"automate","op":"snapshot","interactive_only":true,"compact":false,"max_depth":3,"selector":"w","focused":true})"},
        {ca::Click{"OK", true}, R"({"type":"automate","op":"click","selector":"OK","double_click":true})"},
        {ca::ContextMenu{"x"}, R"({"type":"automate","op":"context_menu","selector":"x"})"},
        {ca::Get{"x", "all"}, R"({"type":"automate","op":"get","selector":"x","property":"all"})"},
        {ca::Status{}, R"({"type":"automate","op":"status"})"},
    };
    for (const auto& c : cases) {
        Captured cap;
        Output out = cap.output(false);
        EXPECT_EQ(encoded(commands::automate::build(c.action, out)), c.expected);
        // Only the refused window action prints anything, and it prints to stderr.
        if (c.expected == "exit 1") {
            EXPECT_EQ(cap.err, "Error [invalid_request]: Unknown window action: Maximize\n");
        }
    }
}

TEST(BuildRequests, MouseKeyboardScrollLocate) {
    using K = cli::ScrollDirection::Kind;
    struct Case {
        gp::Request request;
        std::string expected;
    };
    // Two scroll coordinates become x and y; with none, or with four, both are sent as null. A
    // locate without text sends an empty string.
    const std::vector<Case> cases = {
        {commands::mouse::build(cli::mouse::Click{1, 2}), R"({"type":"mouse","action":"click","x":1,"y":2})"},
        {commands::mouse::build(cli::mouse::RightClick{1, 2}),
         R"({"type":"mouse","action":"right_click","x":1,"y":2})"},
        {commands::mouse::build(cli::mouse::DoubleClick{1, 2}),
         R"({"type":"mouse","action":"double_click","x":1,"y":2})"},
        {commands::mouse::build(cli::mouse::Move{0, 0}), R"({"type":"mouse","action":"move","x":0,"y":0})"},
        {commands::mouse::build(cli::mouse::Drag{1, 2, 3, 4}),
         R"({"type":"mouse","action":"drag","from_x":1,"from_y":2,"to_x":3,"to_y":4})"},
        {commands::keyboard::build(cli::keyboard::Type{"hi"}), R"({"type":"keyboard","action":"type","text":"hi"})"},
        {commands::keyboard::build(cli::keyboard::Press{"ctrl+c"}),
         R"({"type":"keyboard","action":"press","keys":"ctrl+c"})"},
        {commands::scroll::build({K::Down, 5, std::vector<std::uint16_t>{10, 20}}),
         R"({"type":"scroll","direction":"down","amount":5,"x":10,"y":20})"},
        {commands::scroll::build({K::Down, 5, std::nullopt}),
         R"({"type":"scroll","direction":"down","amount":5,"x":null,"y":null})"},
        {commands::scroll::build({K::Left, 3, std::vector<std::uint16_t>{1, 2, 3, 4}}),
         R"({"type":"scroll","direction":"left","amount":3,"x":null,"y":null})"},
        {commands::locate::build({std::nullopt, false, false, true}),
         R"({"type":"locate","text":"","pattern":false,"ignore_case":true,"all":true})"},
        {commands::locate::build({"Sa*e", true, true, false}),
         R"({"type":"locate","text":"Sa*e","pattern":true,"ignore_case":false,"all":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(gp::encode_request(c.request), c.expected);
}

// ---- locate output ----------------------------------------------------------

cli::LocateArgs locate_args(const char* text, bool all) {
    // A null text leaves LocateArgs::text unset, as for a locate --all with no search text.
    cli::LocateArgs a;
    if (text) a.text = std::string(text);
    a.all = all;
    return a;
}

TEST(LocateOutput, TextAndJson) {
    // Each match lists text, x, y, width, height, center x and center y, the order the text form
    // prints them in. The trailing number is total_lines, shown as "9 lines detected".
    gp::LocateResult two{{{"Save", 20, 20, 40, 12, 40, 26}, {"Save as", 1, 2, 3, 4, 2, 4}}, 9};
    gp::LocateResult none{{}, 5};
    struct Case {
        const char* name;
        cli::LocateArgs args;
        gp::LocateResult result;
        bool json;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"json", locate_args("Save", false), two, true,
         R"({"data":{"matches":[{"center_x":40,"center_y":26,"height":12,"text":"Save","width":40,"x":20,"y":20},)"
         R"({"center_x":2,"center_y":4,"height":4,"text":"Save as","width":3,"x":1,"y":2}],"total_lines":9},"success":true})"
         "\n"},
        {"json-empty", locate_args("x", false), none, true,
         "{\"data\":{\"matches\":[],\"total_lines\":5},\"success\":true}\n"},
        {"all", locate_args(nullptr, true), two, false,
         "Found 2 text lines on screen:\n  'Save' at (20, 20) size 40x12 - center: (40, 26)\n"
         "  'Save as' at (1, 2) size 3x4 - center: (2, 4)\n"},
        {"found", locate_args("Save", false), two, false,
         "Found 2 line(s) containing 'Save' (9 lines detected):\n  'Save' at (20, 20) size 40x12 - center: (40, 26)\n"
         "  'Save as' at (1, 2) size 3x4 - center: (2, 4)\n\nTo click the first match: glasshand mouse click 40 26\n"},
        {"none", locate_args("OK", false), none, false, "No lines containing 'OK' found (5 lines detected)\n"},
        {"remote-controls", locate_args(nullptr, true), gp::LocateResult{{{"a\x1b[2Jb\xc2\x9b", 1, 2, 3, 4, 2, 4}}, 1},
         false, "Found 1 text lines on screen:\n  'a\\x1b[2Jb\\u009b' at (1, 2) size 3x4 - center: (2, 4)\n"},
        {"remote-controls-json", locate_args(nullptr, true),
         gp::LocateResult{{{"a\x1b\x7f\xc2\x9b\xc2\xa0", 1, 2, 3, 4, 2, 4}}, 1}, true,
         R"({"data":{"matches":[{"center_x":2,"center_y":4,"height":4,"text":"a\u001b\u007f\u009b)"
         "\xc2\xa0"
         R"(","width":3,"x":1,"y":2}],"total_lines":1},"success":true})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Captured cap;
        Output out = cap.output(c.json);
        commands::locate::print_result(c.args, c.result, out);
        EXPECT_EQ(cap.out, c.expected);
        // Printing a result never writes to stderr, whether or not anything matched.
        EXPECT_EQ(cap.err, "");
    }
}

TEST(Base64, Decode) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Decoding is strict. The length must be a multiple of four, '=' may only pad the end, and
    // whitespace and the - and _ alphabet are refused. aGl= fails where aGk= passes because l
    // leaves non-zero bits beyond the two decoded bytes. An empty input decodes to an empty
    // string.
    const std::vector<Case> cases = {
        {"", ""},
        {"aGVsbG8=", "hello"},
        {"aGk=", "hi"},
        {"aGVs", "hel"},
        {"+/+/", "\xfb\xff\xbf"},
        {"aGVsbG8", std::nullopt},
        {"aGk", std::nullopt},
        {"a===", std::nullopt},
        {"aG=k", std::nullopt},
        {"aGVs\n", std::nullopt},
        {"aGl=", std::nullopt},
        {"aG-_", std::nullopt},
        {"aGk=aGk=", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string error;
        auto r = glasshand_util::base64_decode(c.in, &error);
        EXPECT_EQ(r.has_value(), c.out.has_value());
        // The error text is filled exactly when decoding fails.
        EXPECT_EQ(error.empty(), c.out.has_value());
        if (r && c.out) {
            EXPECT_EQ(*r, *c.out);
        }
    }
}

TEST(Logging, FilterFromEnvironment) {
    struct Case {
        const char* value;
        std::optional<int> level;
    };
    // A bare level word sets the level, matched without regard to case (DEBUG). Entries of the
    // form name=level and unknown words are skipped, so x=trace,error gives error and trace,bogus
    // gives trace. With no usable entry the result is empty.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"nonsense", std::nullopt},
        {"mylogger=debug", std::nullopt},
        {"info", SPDLOG_LEVEL_INFO},
        {"DEBUG", SPDLOG_LEVEL_DEBUG},
        {"warn", SPDLOG_LEVEL_WARN},
        {"off", SPDLOG_LEVEL_OFF},
        {"x=trace,error", SPDLOG_LEVEL_ERROR},
        {"trace,bogus", SPDLOG_LEVEL_TRACE},
    };
    // Each value is passed as raw environment text, and the failure message shows which one broke.
    for (const auto& c : cases) EXPECT_EQ(glasshand_util::log_level_from_env(c.value), c.level) << c.value;
}

TEST(View, Url) {
    // The key becomes a subdomain of localhost, the first field is the port, and the token goes
    // into the query string unchanged.
    EXPECT_EQ(glasshand_util::viewer_url({9224, "k3x9", "Tok-_9"}), "http://k3x9.localhost:9224/?token=Tok-_9");
}

// Only a glasshand viewer's own replies count as a viewer; a closed port or another server does not.
TEST(View, ViewerAnswersOnlyForTheViewersReplies) {
    // The two replies a viewer gives, both of which count as a viewer: its page, whose title names
    // the viewer, and a 404 saying the viewer is not enabled. A 200 with another title, an empty
    // reply and a closed port do not count.
    const std::string page_reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n<html><title>glasshand Viewer</title></html>";
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
        "Viewer is not enabled.\r\n";
    struct Case {
        std::optional<std::string> reply;  // none: nothing listens
        bool viewer;
    } cases[] = {{page_reply, true},
                 {not_found, true},
                 {"HTTP/1.1 200 OK\r\n\r\n<title>Other</title>", false},
                 {"", false},
                 {std::nullopt, false}};
    for (const auto& c : cases) {
        std::string request_text;
        boost::asio::io_context io;
        // Port 0 lets the system pick a free local port, which is read back next and handed to the
        // probe.
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acceptor.local_endpoint().port();
        std::thread server;
        if (c.reply) {
            // The server thread takes one connection, reads one chunk of the request into
            // request_text and sends the scripted reply. The socket closes when s goes out of
            // scope. Errors land in ec, so a client that hangs up early does not throw inside the
            // thread.
            server = std::thread([&] {
                auto s = acceptor.accept();
                std::array<char, 1024> request;
                boost::system::error_code ec;
                request_text.assign(request.data(), s.read_some(boost::asio::buffer(request), ec));
                boost::asio::write(s, boost::asio::buffer(*c.reply), ec);
            });
        } else {
            // Closing the acceptor before the probe leaves nothing listening on the port: the
            // refused-connection case.
            acceptor.close();
        }
        EXPECT_EQ(run_sync(commands::view::viewer_answers({port, "k3x9", "Tok-_9"})), c.viewer)
            << c.reply.value_or("<closed>");
        // request_text is read only after the join, once the server thread has finished writing
        // it.
        if (server.joinable()) server.join();
        // The page is asked for as the viewer wants it: its token, its own host name and port.
        if (c.reply) {
            // rfind at position 0 checks that the request starts with this exact line.
            EXPECT_EQ(request_text.rfind("GET /?token=Tok-_9 HTTP/1.1\r\n", 0), 0u) << request_text;
            EXPECT_NE(request_text.find("\r\nHost: k3x9.localhost:" + std::to_string(port) + "\r\n"),
                      std::string::npos);
        }
    }
}

// ---- commands against the stand-in daemon ------------------------------------

class CommandsTest : public ::testing::Test {
protected:
    // Each test gets its own session name and a daemon started by ensure_daemon from
    // FAKE_DAEMON_PATH. A failed start stops the test before its body runs.
    void SetUp() override {
        session_ = unique_session("cmd");
        SessionManager m(session_);
        m.executable_override = FAKE_DAEMON_PATH;
        auto c = run_sync(m.ensure_daemon());
        ASSERT_TRUE(c.ok()) << c.error();
    }
    // Removing the session keeps session directories from outliving the test.
    void TearDown() override { remove_session(session_); }
    std::string session_;
};

TEST_F(CommandsTest, ScreenshotWritesFileAndEscapesPathInJson) {
    TempDir tmp;
    // The file name holds a space, double quotes and a backslash, to check how the path is escaped
    // in JSON.
    const std::string path = tmp.path + "/shot \"q\\x\".png";
    Captured json_cap;
    Output json_out = json_cap.output(true);
    // The daemon's screenshot answer is the five bytes hello with size 2x3, which the file and
    // both outputs are checked against.
    auto r = run_sync(cli::ScreenshotArgs::run({path, "PNG"}, {session_, json_out, 10000}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), 0);
    EXPECT_EQ(read_file(path), "hello");
    std::string escaped = tmp.path + "/shot \\\"q\\\\x\\\".png";
    EXPECT_EQ(json_cap.out, "{\"success\":true,\"data\":{\"type\":\"screenshot\",\"path\":\"" + escaped +
                                "\",\"width\":2,\"height\":3}}\n");

    Captured text_cap;
    Output text_out = text_cap.output(false);
    // PNG and jpeg are both accepted, so the format name ignores case, while jpg is refused below
    // with exit 1.
    r = run_sync(cli::ScreenshotArgs::run({path, "jpeg"}, {session_, text_out, 10000}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(text_cap.out, "Screenshot saved to " + path + " (2x3)\n");

    Captured bad_cap;
    Output bad_out = bad_cap.output(false);
    r = run_sync(cli::ScreenshotArgs::run({path, "jpg"}, {session_, bad_out, 10000}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 1);
    EXPECT_EQ(bad_cap.err, "Error [invalid_format]: Format must be 'png' or 'jpeg'\n");

    Captured dir_cap;
    Output dir_out = dir_cap.output(false);
    // A missing parent directory is not a printed refusal but a failed result.
    r = run_sync(cli::ScreenshotArgs::run({tmp.path + "/missing/x.png", "png"}, {session_, dir_out, 10000}));
    EXPECT_FALSE(r.ok());
}

// The output is written beside the target and renamed over it: a named pipe or a directory is
// refused (never opened), and a write that fails leaves the old file as it was.
TEST_F(CommandsTest, ScreenshotOutputIsReplacedWholeOrNotAtAll) {
    TempDir tmp;
    const std::string fifo = tmp.path + "/pipe.png";
    // Opening a named pipe for writing blocks until a reader appears. A run that tried to open it
    // would hang instead of failing, so refusing it unopened matters.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = tmp.path + "/adir.png";
    std::filesystem::create_directory(dir);
    for (const auto& [target, kind] :
         std::vector<std::pair<std::string, std::string>>{{fifo, "a named pipe"}, {dir, "a directory"}}) {
        Captured cap;
        Output out = cap.output(false);
        auto r = run_sync(cli::ScreenshotArgs::run({target, "png"}, {session_, out, 10000}));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), 1);
        EXPECT_EQ(cap.err,
                  "Error [invalid_output]: Cannot use " + target + " as the output file: it is " + kind + "\n");
    }

    // A write that fails half way (a file-size limit stands in for a full disk), to the file or
    // through a link to it: the old file stays whole and no partial file is left.
    const std::string old_file = tmp.path + "/locked";
    // The old file and a link to it are each used as the target; the link must still be a link
    // afterwards.
    write_file(old_file, "old picture");
    const std::string link = tmp.path + "/link.png";
    std::filesystem::create_symlink(old_file, link);
    for (const auto& target : {old_file, link}) {
        SCOPED_TRACE(target);
        Captured cap;
        Output out = cap.output(false);
        auto r = [&] {
            // The limit is scoped to this lambda so it covers only the screenshot run. Three bytes
            // is less than the five the image needs, so the write fails part way.
            FileSizeLimit limit(3);
            return run_sync(cli::ScreenshotArgs::run({target, "png"}, {session_, out, 10000}));
        }();
        ASSERT_FALSE(r.ok());
        // The error starts with "Cannot write" and the path as given, which is the link's own path
        // when the link was the target.
        EXPECT_EQ(r.error().rfind("Cannot write " + target + ": ", 0), 0u) << r.error();
        EXPECT_EQ(read_file(old_file), "old picture");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path)) ++entries;
    EXPECT_EQ(entries, 4u);  // pipe, adir, the old file and its link: no temporary file left over
}

// Where `-o` leads: links are followed to their final target, which is replaced whole (the links
// stay); a target that is not a regular file is refused before the screenshot is taken; every
// error names the path. Everything lives in the test's own temporary folder.
TEST_F(CommandsTest, ScreenshotOutputFollowsLinksToItsTarget) {
    TempDir tmp;
    const std::string t = tmp.path;
    std::filesystem::create_directory(t + "/sub");
    // Existing targets get distinct modes, 0640 and 0604, to show that replacing a file keeps its
    // permissions.
    write_file(t + "/plain.png", "old");
    ::chmod((t + "/plain.png").c_str(), 0640);
    write_file(t + "/file.png", "old");
    ::chmod((t + "/file.png").c_str(), 0604);
    std::filesystem::create_symlink(t + "/file.png", t + "/to-file.png");
    std::filesystem::create_symlink(t + "/sub/new.png", t + "/to-missing.png");
    std::filesystem::create_symlink(t + "/nodir/new.png", t + "/to-nodir.png");
    write_file(t + "/end.png", "old");
    // chain1.png leads to chain2.png, which leads to end.png: two links ending at a regular file.
    std::filesystem::create_symlink(t + "/end.png", t + "/chain2.png");
    std::filesystem::create_symlink("chain2.png", t + "/chain1.png");  // relative to the link's folder
    // /dev/null is a character device and must be refused as "a device".
    std::filesystem::create_symlink("/dev/null", t + "/to-null.png");
    // Open files reached through /proc, as /dev/stdout leads to /proc/self/fd/1: a pipe or a socket
    // there reads as "pipe:[N]" or "socket:[N]", no path to write beside; a regular file reads as
    // its path.
    int pipe_ends[2], socket_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const glasshand_util::UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
    const glasshand_util::UniqueFd socket_one(socket_ends[0]), socket_other(socket_ends[1]);
    write_file(t + "/open.png", "old");
    ::chmod((t + "/open.png").c_str(), 0640);
    const glasshand_util::UniqueFd open_file(::open((t + "/open.png").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(open_file.valid());
    const std::string to_pipe = "/proc/self/fd/" + std::to_string(pipe_write.get());
    const std::string to_socket = "/dev/fd/" + std::to_string(socket_one.get());
    const std::string to_open_file = "/proc/self/fd/" + std::to_string(open_file.get());
    // umask can only be read by setting it, so it is set to 0 and the old value put straight back.
    // New files are expected to get 0666 with the mask's bits cleared, for example 0644 under a
    // mask of 022.
    const mode_t mask = ::umask(0);
    ::umask(mask);

    struct Case {
        std::string output;
        std::string written;  // the file that receives the image, empty when none does
        mode_t mode;          // its permissions afterwards
        std::string error;    // the failure, printed ("Error [...]") or returned
    };
    // Failures come in two forms. A target that exists but is not a regular file (device, named
    // pipe, socket) is printed with exit 1. An empty path, or a path whose folder is missing,
    // comes back as a failed result carrying the system's "No such file or directory".
    const std::vector<Case> cases = {
        {t + "/plain.png", t + "/plain.png", 0640, ""},
        {t + "/to-file.png", t + "/file.png", 0604, ""},
        {t + "/to-missing.png", t + "/sub/new.png", 0666 & ~mask, ""},
        {t + "/chain1.png", t + "/end.png", 0666 & ~mask, ""},
        {t + "/new.png", t + "/new.png", 0666 & ~mask, ""},
        {t + "/to-null.png", "", 0,
         "Error [invalid_output]: Cannot use " + t + "/to-null.png as the output file: it is a device\n"},
        {t + "/nodir/x.png", "", 0, "Cannot use " + t + "/nodir/x.png as the output file: No such file or directory"},
        {t + "/to-nodir.png", "", 0, "Cannot use " + t + "/to-nodir.png as the output file: No such file or directory"},
        {"", "", 0, "Cannot use an empty path as the output file"},
        {to_pipe, "", 0, "Error [invalid_output]: Cannot use " + to_pipe + " as the output file: it is a named pipe\n"},
        {to_socket, "", 0, "Error [invalid_output]: Cannot use " + to_socket + " as the output file: it is a socket\n"},
        {to_open_file, t + "/open.png", 0640, ""},
    };
    // The links are recorded before any run so that afterwards none can have been replaced or
    // pointed elsewhere.
    std::map<std::string, std::string> links;  // every link and where it points, before
    for (const auto& e : std::filesystem::directory_iterator(t))
        if (e.is_symlink()) links[e.path().string()] = std::filesystem::read_symlink(e.path()).string();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        Captured cap;
        Output out = cap.output(false);
        auto r = run_sync(cli::ScreenshotArgs::run({c.output, "png"}, {session_, out, 10000}));
        if (c.written.empty()) {
            // An expected error starting with "Error [" is a printed refusal; any other is the
            // text of a failed result.
            if (c.error.rfind("Error [", 0) == 0) {
                ASSERT_TRUE(r.ok()) << r.error();
                EXPECT_EQ(r.value(), 1);
                EXPECT_EQ(cap.err, c.error);
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error(), c.error);
            }
            // On every failure nothing reaches stdout.
            EXPECT_EQ(cap.out, "");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), 0);
        EXPECT_EQ(cap.out, "Screenshot saved to " + c.output + " (2x3)\n");
        EXPECT_EQ(read_file(c.written), "hello");
        struct stat st {};
        // lstat, not stat: the written path must itself be a regular file, so no link can have
        // been put in its place.
        ASSERT_EQ(::lstat(c.written.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
    // The links are all still there, unchanged; nothing else was made, no temporary file is left.
    for (const auto& [link, target] : links) {
        SCOPED_TRACE(link);
        ASSERT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), target);
    }
    std::vector<std::string> names;
    // The recursive listing may hold only the names made above plus new.png and sub/new.png from
    // the runs, so a leftover temporary file would show up here.
    for (const auto& e : std::filesystem::recursive_directory_iterator(t))
        names.push_back(e.path().lexically_relative(t).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"chain1.png", "chain2.png", "end.png", "file.png", "new.png", "open.png",
                                               "plain.png", "sub", "sub/new.png", "to-file.png", "to-missing.png",
                                               "to-nodir.png", "to-null.png"}));
}

TEST(Keyboard, TypeWaitsForThePacingOnTopOfTheTimeout) {
    struct Case {
        cli::KeyboardAction action;
        std::uint64_t timeout, expected;
    };
    // Typing adds 100 per character, counted in UTF-8 characters rather than bytes. 300 characters
    // raise 30000 to 60000, and the 3-character, 7-byte text raises 1000 to 1300. The sum stops at
    // UINT64_MAX instead of wrapping, and empty text or a key press leaves the timeout as it is.
    const Case cases[] = {
        {cli::keyboard::Type{""}, 30000, 30000},
        {cli::keyboard::Type{std::string(300, 'a')}, 30000, 60000},
        {cli::keyboard::Type{"h\xc3\xa9\xf0\x9f\x98\x80"}, 1000, 1300},  // 3 characters, 7 bytes
        {cli::keyboard::Type{"x"}, UINT64_MAX, UINT64_MAX},
        {cli::keyboard::Press{"ctrl+c"}, 30000, 30000},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::keyboard::answer_timeout(c.action, c.timeout), c.expected);
}

TEST_F(CommandsTest, ConnectSendsFixedViewerSettingsAndAbsoluteDrives) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path + "/share");
    // Relative drive paths resolve against the working directory, so it is set to the tree for the
    // run. It is restored before any ASSERT, which would otherwise return with the directory still
    // changed.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path);
    cli::ConnectArgs args;
    args.host = "h";
    args.username = "u";
    args.password = "pw";
    args.drives = {"share:S"};
    Captured cap;
    Output out = cap.output(false);
    // The fourth context value, 9000, becomes stream_port. Fields not given are sent as fixed
    // values: port 3389, 1280x800, stream_fps 10, stream_quality 80 and serve_viewer true. The
    // relative drive share is sent as an absolute path.
    auto r = run_sync(cli::ConnectArgs::run(args, {session_, out, 10000, 9000}));
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), 0);
    // The stand-in answers with the request line it received.
    EXPECT_EQ(cap.out,
              R"({"type":"connect","host":"h","port":3389,"username":"u","password":"pw","domain":null,"width":1280,)"
              R"("height":800,"drives":[{"path":")" +
                  tmp.path +
                  R"(/share","name":"S"}],"enable_win_automation":false,"stream_port":9000,)"
                  R"("stream_fps":10,"stream_quality":80,"serve_viewer":true})"
                  "\n");
}

TEST_F(CommandsTest, FailedResponseExitsOneAndLocateIsRendered) {
    Captured cap;
    Output out = cap.output(false);
    // The daemon refuses the drive request because the session is not connected. The command
    // prints that and exits 1 rather than returning an error.
    auto r = run_sync(cli::DriveArgs::run({}, {session_, out, 10000}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 1);
    EXPECT_EQ(cap.err, "Error [not connected]: Not connected\n");

    Captured loc;
    Output lout = loc.output(false);
    // The daemon's locate answer holds one Save match among 5 lines, printed the same way
    // print_result does in LocateOutput.
    r = run_sync(cli::LocateArgs::run({"Save", false, false, false}, {session_, lout, 10000}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 0);
    EXPECT_EQ(
        loc.out,
        "Found 1 line(s) containing 'Save' (5 lines detected):\n  'Save' at (20, 20) size 40x12 - center: (40, 26)\n\n"
        "To click the first match: glasshand mouse click 40 26\n");
}

TEST_F(CommandsTest, SessionListAndInfo) {
    // A second session directory whose pid file holds no number stands for a dead session.
    std::string dead = unique_session("cmd-dead");
    std::filesystem::create_directories(session_dir(dead));
    std::ofstream(session_dir(dead) + "/pid") << "abc\n";
    Captured cap;
    Output out = cap.output(false);
    auto r = run_sync(commands::session::list_sessions(out));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 0);
    EXPECT_NE(cap.out.find(session_ + ": Connected (fake-host)\n"), std::string::npos) << cap.out;
    EXPECT_NE(cap.out.find(dead + ": Disconnected (-)\n"), std::string::npos) << cap.out;
    // Listing reports the dead session as Disconnected with no host ("-") and removes its
    // directory.
    EXPECT_FALSE(std::filesystem::exists(session_dir(dead)));

    Captured info;
    Output iout = info.output(true);
    r = run_sync(cli::SessionArgs::run({cli::session::Info{}}, {session_, iout, 10000}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 0);
    // Only the start of the JSON info answer is compared: a success object naming this session.
    EXPECT_EQ(info.out.rfind("{\"success\":true,\"data\":{\"type\":\"session_info\",\"name\":\"" + session_, 0), 0u);
}

// A base directory this user may not use is refused by `session list` (exit 1), not shown as an
// empty list. The listing looks at a base directory of the test's own (never /tmp/glasshand).
TEST(SessionListCommand, UnusableBaseDirectoryIsAnError) {
    TempDir tmp;
    const std::string base = tmp.path + "/base";
    // make lays out base before the listing. needs_root marks a case only root can build, and that
    // case is skipped for other users.
    struct Case {
        const char* name;
        std::function<void()> make;  // lays out `base`
        bool needs_root;
        std::string error;  // empty: listed
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, false, ""},
        {"private", [&] { ::mkdir(base.c_str(), 0700); }, false, ""},
        {"writable-by-others",
         [&] {
             ::mkdir(base.c_str(), 0700);
             ::chmod(base.c_str(), 0777);
         },
         false, base + " is writable by group or others; refusing to use it"},
        {"writable-by-group",
         [&] {
             ::mkdir(base.c_str(), 0700);
             ::chmod(base.c_str(), 0770);
         },
         false, base + " is writable by group or others; refusing to use it"},
        {"another-user",
         [&] {
             ::mkdir(base.c_str(), 0700);
             // Changing the owner to another id needs root, which is why this case sets
             // needs_root.
             ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
         },
         true, base + " is owned by another user; refusing to use it"},
        {"symbolic-link",
         [&] {
             ::mkdir((tmp.path + "/real").c_str(), 0700);
             std::filesystem::create_directory_symlink(tmp.path + "/real", base);
         },
         false, base + " is a symbolic link; refusing to use it"},
        {"file", [&] { std::ofstream(base) << "x"; }, false, base + " is not a directory"},
    };
    // Every listing below uses base as the session base directory; an empty value resets it at the
    // end.
    glasshand_util::override_base_dir_for_tests(base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        std::error_code ec;
        // Clear whatever the previous case left, including real from the link case, so each case
        // starts with no base.
        std::filesystem::remove_all(tmp.path + "/real", ec);
        std::filesystem::remove_all(base, ec);  // a link is removed, not followed
        c.make();
        for (bool json : {false, true}) {
            // A session in the directory, which only a usable directory lists.
            const bool listed = c.error.empty() && std::filesystem::is_directory(base);
            if (std::filesystem::is_directory(base)) {
                std::filesystem::create_directories(base + "/theirs");
                std::ofstream(base + "/theirs/pid") << "not a pid\n";
            }
            Captured cap;
            Output out = cap.output(json);
            auto r = run_sync(commands::session::list_sessions(out));
            ASSERT_TRUE(r.ok()) << r.error();
            if (c.error.empty()) {
                EXPECT_EQ(r.value(), 0);
                EXPECT_EQ(cap.err, "");
                if (!json) {
                    EXPECT_EQ(cap.out, listed ? "theirs: Disconnected (-)\n" : "No active sessions\n");
                }
                continue;
            }
            EXPECT_EQ(r.value(), 1);
            // In JSON mode the error goes to stdout as a failure object with code internal_error;
            // in text mode it goes to stderr under unsafe_base_dir.
            if (json) {
                EXPECT_EQ(cap.out, "{\"success\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"" +
                                       c.error + "\"}}\n");
                EXPECT_EQ(cap.err, "");
            } else {
                EXPECT_EQ(cap.out, "");
                EXPECT_EQ(cap.err, "Error [unsafe_base_dir]: " + c.error + "\n");
            }
        }
        std::filesystem::permissions(base, std::filesystem::perms::owner_all, ec);
    }
    glasshand_util::override_base_dir_for_tests({});
}

TEST(SessionInfoCommand, FailedResponseStillExitsZero) {
    // FAKE_DAEMON_FAIL_INFO is set only while ensure_daemon starts the daemon, so the daemon
    // started here sees it and later ones do not.
    std::string s = unique_session("cmd-info");
    ::setenv("FAKE_DAEMON_FAIL_INFO", "1", 1);
    SessionManager m(s);
    m.executable_override = FAKE_DAEMON_PATH;
    auto c = run_sync(m.ensure_daemon());
    ::unsetenv("FAKE_DAEMON_FAIL_INFO");
    ASSERT_TRUE(c.ok());
    Captured cap;
    Output out = cap.output(false);
    auto r = run_sync(cli::SessionArgs::run({cli::session::Info{}}, {s, out, 10000}));
    ASSERT_TRUE(r.ok());
    // A failed info answer is printed to stderr, yet the command still exits 0.
    EXPECT_EQ(r.value(), 0);
    EXPECT_EQ(cap.err, "Error [stale reference]: no info\n");
    remove_session(s);
}

TEST_F(CommandsTest, DisconnectSendsShutdown) {
    Captured cap;
    Output out = cap.output(false);
    // Disconnect answers OK, but the session directory disappears only afterwards, so wait_until
    // polls for it.
    auto r = run_sync(cli::Disconnect::run({}, {session_, out, 10000}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 0);
    EXPECT_EQ(cap.out, "OK\n");
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(session_dir(session_)); }));
    Captured again;
    Output aout = again.output(false);
    // With no daemon left, a second disconnect prints daemon_not_running and exits 1.
    r = run_sync(cli::Disconnect::run({}, {session_, aout, 10000}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 1);
    EXPECT_EQ(again.err, "Error [daemon_not_running]: No daemon running for this session\n");
}

}  // namespace
