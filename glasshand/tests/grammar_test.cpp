/*
 * Checks glasshand's command-line grammar through parse_command_line. It returns either a parsed
 * Cli or an argparse::ParseExit carrying an exit code plus stdout and stderr text. run_parse feeds
 * it a map in place of the process environment, so each case controls every GLASSHAND_ variable
 * without touching real state. Table-driven cases cover exit statuses and which stream gets the
 * text, help text and its ordering, the values each subcommand stores, and defaults drawn from the
 * environment. The last tests call the strict integer parsers and the UTF-8 validator directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "glasshand_util/text.hpp"

namespace {

using namespace glasshand::cli;
using Env = std::map<std::string, std::string>;

// The lookup returns nullopt only for names absent from env. An empty value therefore stays
// distinct from unset, and several cases depend on that, e.g. GLASSHAND_SESSION="" gives session
// "".
std::variant<Cli, argparse::ParseExit> run_parse(const std::vector<std::string>& args, const Env& env = {}) {
    return parse_command_line(args, [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// On a ParseExit it records a non-fatal failure showing the code and both streams, then returns a
// default Cli. The caller's checks keep running instead of std::get throwing.
Cli parse_ok(const std::vector<std::string>& args, const Env& env = {}) {
    auto r = run_parse(args, env);
    if (auto* e = std::get_if<argparse::ParseExit>(&r)) {
        ADD_FAILURE() << "parse ended with " << e->code << "\n" << e->out << e->err;
        return Cli{};
    }
    return std::get<Cli>(r);
}

// Builds the SCOPED_TRACE label so a failing table row can be identified. The separator depends on
// whether s is still empty, so leading empty arguments add no space.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// ---- exit statuses -------------------------------------------------------

struct ExitCase {
    std::vector<std::string> args;
    Env env;
    // Expected exit status. A negative value means the parse must succeed instead, as for a
    // timeout of "+5".
    int code;
    bool on_stdout;  // text goes to stdout (else stderr)
};

TEST(GrammarExit, StatusesAndStreams) {
    // Rows show that a bare call or a group with no subcommand exits 2 on stderr, while help and
    // version exit 0 on stdout. Bad input also exits 2: hex, negative or space-padded numbers,
    // out-of-range ports and counts, wrong arity, unknown names, and non-UTF-8 bytes in arguments
    // or environment. --json twice at the same level is rejected, yet TopLevel accepts it once per
    // level. --help still wins over a bad GLASSHAND_STREAM_PORT, but --session after the
    // subcommand is refused.
    const std::vector<ExitCase> cases = {
        // clang-format off
        {{}, {}, 2, false},
        {{"--json"}, {}, 2, false},
        {{"--help"}, {}, 0, true},
        {{"-h"}, {}, 0, true},
        {{"help"}, {}, 0, true},
        {{"help", "automate", "wait-for"}, {}, 0, true},
        {{"mouse", "help", "click"}, {}, 0, true},
        {{"help", "nosuch"}, {}, 2, false},
        {{"--version"}, {}, 0, true},
        {{"-V"}, {}, 0, true},
        {{"screenshot", "--version"}, {}, 2, false},
        {{"--timeout", "0x10", "wait", "1"}, {}, 2, false},
        {{"--json", "--json", "wait", "1"}, {}, 2, false},
        {{"--json", "--json", "screenshot"}, {}, 2, false},
        {{"screenshot", "--session", "work"}, {}, 2, false},
        {{"--timeout", "-1", "wait", "1"}, {}, 2, false},
        {{"--timeout", "+5", "wait", "1"}, {}, -1, false},
        {{"--timeout", "18446744073709551616", "wait", "1"}, {}, 2, false},
        {{"--timeout", " 5", "wait", "1"}, {}, 2, false},
        {{"--timeout", "5 ", "wait", "1"}, {}, 2, false},
        {{"--timeout", "+", "wait", "1"}, {}, 2, false},
        {{"--timeout"}, {}, 2, false},
        {{"--stream-port", "65536", "wait", "1"}, {}, 2, false},
        {{"wait", "10"}, {{"GLASSHAND_STREAM_PORT", "abc"}}, 2, false},
        {{"wait", "10"}, {{"GLASSHAND_STREAM_PORT", "70000"}}, 2, false},
        {{"wait", "10"}, {{"GLASSHAND_STREAM_PORT", ""}}, 2, false},
        {{"--help"}, {{"GLASSHAND_STREAM_PORT", "abc"}}, 0, true},
        {{"keyboard"}, {}, 2, false},
        {{"drive"}, {}, 2, false},
        {{"automate"}, {}, 2, false},
        {{"keyboard", "type", "hello", "world"}, {}, 2, false},
        {{"locate"}, {}, 2, false},
        {{"wait"}, {}, 2, false},
        {{"view", "--port", "70000"}, {}, 2, false},
        {{"disconnect", "now"}, {}, 2, false},
        {{"mouse", "click", "1"}, {}, 2, false},
        {{"mouse", "click", "1", "2", "3"}, {}, 2, false},
        {{"mouse", "click", "70000", "1"}, {}, 2, false},
        {{"mouse", "click", "-1", "1"}, {}, 2, false},
        {{"mouse", "middle-click", "1", "1"}, {}, 2, false},
        {{"scroll", "left", "4294967296"}, {}, 2, false},
        {{"scroll", "up", "--at", "100"}, {}, 2, false},
        {{"connect"}, {}, 2, false},
        {{"connect", "--host", "h"}, {}, 2, false},
        {{"connect", "--host", "h", "-u", "u", "--port", "-5"}, {}, 2, false},
        {{"connect", "--host", "h", "-u", "u", "--port", "65536"}, {}, 2, false},
        {{"connect", "--host", "h", "-u", "u"}, {{"GLASSHAND_PORT", "x"}}, 2, false},
        {{"connect", "--host", "h", "-u", "u", "--password-stdin", "--password-stdin"}, {}, 2, false},
        {{"connect", "--host", "h", "--host", "i", "-u", "u"}, {}, 2, false},
        {{"automate", "wait_for", "x"}, {}, 2, false},
        {{"automate", "contextmenu", "x"}, {}, 2, false},
        {{"automate", "focus"}, {}, 2, false},
        {{"automate", "focus", "a", "b"}, {}, 2, false},
        {{"automate", "fill", "a"}, {}, 2, false},
        {{"automate", "window"}, {}, 2, false},
        {{"automate", "run"}, {}, 2, false},
        {{"automate", "click", "x", "--item", "y"}, {}, 2, false},
        {{"automate", "snapshot", "-d", "4294967296"}, {}, 2, false},
        {{"automate", "scroll", "x", "--amount", "-3"}, {}, 2, false},
        {{"automate", "scroll", "x", "--amount", "2147483648"}, {}, 2, false},
        {{"automate", "focus", "-x"}, {}, 2, false},
        {{"automate", "run", "-c"}, {}, 2, false},
        {{"screenshot", "--output"}, {}, 2, false},
        {{"screenshot", "--json=1"}, {}, 2, false},
        {{"screenshot", "--nosuch"}, {}, 2, false},
        {{"nosuch"}, {}, 2, false},
        {{"keyboard", "type", std::string("caf\xe9")}, {}, 2, false},
        {{"wait", "10"}, {{"GLASSHAND_SESSION", std::string("\xff")}}, 2, false},
        // clang-format on
    };
    // Each row is traced, so a failure names its arguments.
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        auto r = run_parse(c.args, c.env);
        // Success rows only require a Cli; their on_stdout field is unused.
        if (c.code < 0) {
            EXPECT_TRUE(std::holds_alternative<Cli>(r));
            continue;
        }
        // ASSERT returns from the whole test body, so a row that unexpectedly parses skips every
        // later row.
        ASSERT_TRUE(std::holds_alternative<argparse::ParseExit>(r));
        const auto& e = std::get<argparse::ParseExit>(r);
        EXPECT_EQ(e.code, c.code);
        // Exactly one of the two streams must carry text, matching the row's flag.
        if (c.on_stdout) {
            EXPECT_FALSE(e.out.empty());
            EXPECT_TRUE(e.err.empty());
        } else {
            EXPECT_TRUE(e.out.empty());
            EXPECT_FALSE(e.err.empty());
        }
    }
}

TEST(GrammarExit, VersionLine) {
    auto r = run_parse({"--version"});
    // The version line goes to stdout as the program name, one space, kVersion and a newline.
    EXPECT_EQ(std::get<argparse::ParseExit>(r).out, std::string("glasshand ") + kVersion + "\n");
}

// With no arguments, the stderr text must equal what --help prints to stdout.
TEST(GrammarExit, NoArgumentsPrintsHelpButEnvCountsAsArgument) {
    auto bare = std::get<argparse::ParseExit>(run_parse({}));
    auto help = std::get<argparse::ParseExit>(run_parse({"--help"}));
    EXPECT_EQ(bare.err, help.out);
    // A value from the environment counts as an argument: missing-subcommand error instead.
    for (const Env& env : {Env{{"GLASSHAND_SESSION", "x"}}, Env{{"GLASSHAND_STREAM_PORT", "1"}}}) {
        auto e = std::get<argparse::ParseExit>(run_parse({}, env));
        EXPECT_EQ(e.code, 2);
        EXPECT_NE(e.err, help.out);
        EXPECT_NE(e.err.find("requires a subcommand"), std::string::npos);
    }
    // The same rule holds one level down: bare keyboard prints its help on stderr unless an
    // environment value is present.
    auto kb = std::get<argparse::ParseExit>(run_parse({"keyboard"}));
    auto kb_help = std::get<argparse::ParseExit>(run_parse({"keyboard", "--help"}));
    EXPECT_EQ(kb.err, kb_help.out);
    auto kb_env = std::get<argparse::ParseExit>(run_parse({"keyboard"}, {{"GLASSHAND_STREAM_PORT", "1"}}));
    EXPECT_NE(kb_env.err, kb_help.out);
}

// help and --help print identical text, starting with the description line.
TEST(GrammarHelp, ListsCommandsInOrderAndNamesTheProgram) {
    std::string help = std::get<argparse::ParseExit>(run_parse({"help"})).out;
    EXPECT_EQ(help, std::get<argparse::ParseExit>(run_parse({"--help"})).out);
    EXPECT_EQ(help.rfind("CLI tool for AI agents to control Windows Remote Desktop sessions\n", 0), 0u);
    EXPECT_NE(help.find("Usage: glasshand [OPTIONS] <COMMAND>"), std::string::npos);
    std::size_t last = 0;
    for (const char* name : {"connect", "disconnect", "screenshot", "mouse", "keyboard", "scroll", "clipboard", "drive",
                             "automate", "locate", "session", "wait", "view", "help"}) {
        // Each name is searched as newline, two spaces, name, space, which targets an entry in the
        // command list rather than prose. Strictly increasing positions enforce the listed order.
        std::size_t at = help.find(std::string("\n  ") + name + " ");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_NE(help.find("-V, --version"), std::string::npos);
    // Subcommand help shows option defaults and global flags such as --json. It must not list
    // --session or --version, which are accepted only before the subcommand.
    std::string sub = std::get<argparse::ParseExit>(run_parse({"screenshot", "-h"})).out;
    EXPECT_NE(sub.find("Usage: glasshand screenshot [OPTIONS]"), std::string::npos);
    EXPECT_NE(sub.find("[default: ./screenshot.png]"), std::string::npos);
    EXPECT_NE(sub.find("--json"), std::string::npos);  // globals are listed at every level
    EXPECT_EQ(sub.find("--session"), std::string::npos);
    EXPECT_EQ(sub.find("--version"), std::string::npos);
    // wait-for's own --timeout description replaces the global one in its help.
    std::string wf = std::get<argparse::ParseExit>(run_parse({"automate", "wait-for", "--help"})).out;
    EXPECT_NE(wf.find("Timeout in milliseconds"), std::string::npos);
    EXPECT_EQ(wf.find("Command timeout in milliseconds"), std::string::npos);
}

// Both help routes must hide the password's value while naming its variable. A valid host value is
// shown as NAME=value, but a username holding a non-UTF-8 byte shows the name only.
TEST(GrammarHelp, OnlyThePasswordsEnvironmentValueIsHidden) {
    Env env = {{"GLASSHAND_PASSWORD", "s3cret"}, {"GLASSHAND_HOST", "hosty"}, {"GLASSHAND_USERNAME", "u\xffsr"}};
    for (auto args : {std::vector<std::string>{"connect", "--help"}, {"help", "connect"}}) {
        auto e = std::get<argparse::ParseExit>(run_parse(args, env));
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.out.find("s3cret"), std::string::npos);
        EXPECT_NE(e.out.find("[env: GLASSHAND_PASSWORD]"), std::string::npos);
        EXPECT_NE(e.out.find("[env: GLASSHAND_HOST=hosty]"), std::string::npos) << e.out;
        // A value that is not UTF-8 is not echoed.
        EXPECT_NE(e.out.find("[env: GLASSHAND_USERNAME]"), std::string::npos) << e.out;
    }
}

// A password value with a non-UTF-8 byte makes connect fail with status 2. The error names the
// variable but includes none of the value's bytes, checked by "pw" being absent.
TEST(GrammarExit, EnvironmentBytesThatAreNotUtf8AreNotEchoed) {
    auto e = std::get<argparse::ParseExit>(run_parse(
        {"connect"}, {{"GLASSHAND_HOST", "h"}, {"GLASSHAND_USERNAME", "u"}, {"GLASSHAND_PASSWORD", "pw\xff"}}));
    EXPECT_EQ(e.code, 2);
    EXPECT_NE(e.err.find("GLASSHAND_PASSWORD"), std::string::npos);
    EXPECT_EQ(e.err.find("pw"), std::string::npos);
}

TEST(GrammarHelp, ParseErrorsShowUsage) {
    // A parse error repeats the subcommand's usage line on stderr.
    auto e = std::get<argparse::ParseExit>(run_parse({"mouse", "click", "1"}));
    EXPECT_NE(e.err.find("Usage: glasshand mouse click [OPTIONS] <X> <Y>"), std::string::npos);
    // run's usage ends in a repeated trailing-argument form.
    auto r = std::get<argparse::ParseExit>(run_parse({"automate", "run", "--help"}));
    EXPECT_NE(r.out.find("<COMMAND> [ARGS]..."), std::string::npos);
}

// ---- parsed values --------------------------------------------------------

TEST(GrammarValues, TopLevel) {
    // One row per parse, giving the arguments, the environment map and the expected global values.
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string session;
        bool json;
        std::uint64_t timeout;
        std::uint16_t stream_port;
    };
    // Rows show these rules. Session defaults to "default"; the environment overrides that, and a
    // flag overrides the environment. --json works at either level. A later --timeout beats an
    // earlier one, and 30000 is the default. Leading + and zeros are accepted, up to UINT64_MAX. A
    // --stream-port flag beats the environment wherever it appears, and "-0" reads as 0 in both.
    // The automate-level and wait-for --timeout both set cli.timeout.
    const std::vector<Case> cases = {
        // clang-format off
        {{"screenshot"}, {}, "default", false, 30000, 0},
        {{"--session", "work", "screenshot"}, {}, "work", false, 30000, 0},
        {{"--session=work", "screenshot"}, {}, "work", false, 30000, 0},
        {{"screenshot"}, {{"GLASSHAND_SESSION", "work"}}, "work", false, 30000, 0},
        {{"--session", "other", "screenshot"}, {{"GLASSHAND_SESSION", "work"}}, "other", false, 30000, 0},
        {{"screenshot"}, {{"GLASSHAND_SESSION", ""}}, "", false, 30000, 0},
        {{"--json", "screenshot", "--json"}, {}, "default", true, 30000, 0},
        {{"screenshot", "--json"}, {}, "default", true, 30000, 0},
        {{"--timeout", "1000", "screenshot", "--timeout", "2000"}, {}, "default", false, 2000, 0},
        {{"--timeout", "1000", "screenshot"}, {}, "default", false, 1000, 0},
        {{"screenshot", "--timeout=0"}, {}, "default", false, 0, 0},
        {{"--timeout", "18446744073709551615", "wait", "1"}, {}, "default", false, 18446744073709551615ULL, 0},
        {{"--timeout", "+007", "wait", "1"}, {}, "default", false, 7, 0},
        {{"screenshot"}, {{"GLASSHAND_STREAM_PORT", "8080"}}, "default", false, 30000, 8080},
        {{"screenshot", "--stream-port", "9"}, {{"GLASSHAND_STREAM_PORT", "8080"}}, "default", false, 30000, 9},
        {{"--stream-port", "9", "screenshot"}, {{"GLASSHAND_STREAM_PORT", "8080"}}, "default", false, 30000, 9},
        {{"--stream-port", "65535", "wait", "1"}, {}, "default", false, 30000, 65535},
        {{"--stream-port=-0", "wait", "1"}, {}, "default", false, 30000, 0},
        {{"wait", "1"}, {{"GLASSHAND_STREAM_PORT", "-0"}}, "default", false, 30000, 0},
        {{"mouse", "click", "1", "2", "--stream-port", "5"}, {}, "default", false, 30000, 5},
        {{"automate", "status", "--json"}, {}, "default", true, 30000, 0},
        {{"automate", "wait-for", "SEL", "--timeout", "5000"}, {}, "default", false, 5000, 0},
        {{"--timeout", "9000", "automate", "wait-for", "SEL"}, {}, "default", false, 9000, 0},
        {{"--timeout", "60000", "automate", "wait-for", "SEL", "--timeout", "5000"}, {}, "default", false, 5000, 0},
        {{"automate", "--timeout", "7", "wait-for", "SEL"}, {}, "default", false, 7, 0},
        {{"automate", "wait-for", "SEL"}, {}, "default", false, 30000, 0},
        {{"--session", "work", "session", "daemon"}, {}, "work", false, 30000, 0},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        Cli cli = parse_ok(c.args, c.env);
        EXPECT_EQ(cli.session, c.session);
        EXPECT_EQ(cli.json, c.json);
        EXPECT_EQ(cli.timeout, c.timeout);
        EXPECT_EQ(cli.stream_port, c.stream_port);
        // For wait-for rows, the action's own timeout must equal cli.timeout, so both readings of
        // --timeout stay in step.
        if (auto* a = std::get_if<AutomateArgs>(&cli.command)) {
            if (auto* w = std::get_if<automate::WaitFor>(&a->action)) {
                EXPECT_EQ(w->timeout, cli.timeout);
            }
        }
    }
}

// Screenshot defaults to ./screenshot.png in png. Attached short form, -o=, and --output= all
// yield the bare file name.
TEST(GrammarValues, SimpleCommands) {
    auto s = std::get<ScreenshotArgs>(parse_ok({"screenshot"}).command);
    EXPECT_EQ(s.output, "./screenshot.png");
    EXPECT_EQ(s.format, "png");
    s = std::get<ScreenshotArgs>(
        parse_ok({"screenshot", "--json", "-o", "shot.jpg", "--format", "jpeg", "--timeout", "5000"}).command);
    EXPECT_EQ(s.output, "shot.jpg");
    EXPECT_EQ(s.format, "jpeg");
    for (auto args : {std::vector<std::string>{"screenshot", "-oshot.png"},
                      {"screenshot", "-o=shot.png"},
                      {"screenshot", "--output=shot.png"}}) {
        EXPECT_EQ(std::get<ScreenshotArgs>(parse_ok(args).command).output, "shot.png");
    }

    auto kt =
        std::get<keyboard::Type>(std::get<KeyboardArgs>(parse_ok({"keyboard", "type", "hello world"}).command).action);
    EXPECT_EQ(kt.text, "hello world");
    // "--" ends option parsing, so "-x" becomes text. A lone "-" is taken as a positional value.
    kt = std::get<keyboard::Type>(std::get<KeyboardArgs>(parse_ok({"keyboard", "type", "--", "-x"}).command).action);
    EXPECT_EQ(kt.text, "-x");
    kt = std::get<keyboard::Type>(std::get<KeyboardArgs>(parse_ok({"keyboard", "type", "-"}).command).action);
    EXPECT_EQ(kt.text, "-");
    auto kp =
        std::get<keyboard::Press>(std::get<KeyboardArgs>(parse_ok({"keyboard", "press", "ctrl+c"}).command).action);
    EXPECT_EQ(kp.keys, "ctrl+c");

    // An empty string is valid clipboard text.
    auto cs = std::get<clipboard::Set>(std::get<ClipboardArgs>(parse_ok({"clipboard", "set", ""}).command).action);
    EXPECT_EQ(cs.text, "");
    EXPECT_TRUE(
        std::holds_alternative<clipboard::Get>(std::get<ClipboardArgs>(parse_ok({"clipboard", "get"}).command).action));
    EXPECT_TRUE(std::holds_alternative<DriveArgs>(parse_ok({"drive", "list"}).command));
    EXPECT_TRUE(std::holds_alternative<Disconnect>(parse_ok({"disconnect"}).command));

    // Locate's text is optional with --all. Short flags bundle, so -pc sets both pattern and case
    // sensitivity.
    struct LocateCase {
        std::vector<std::string> args;
        std::optional<std::string> text;
        bool pattern, case_sensitive, all;
    };
    for (const auto& c : std::vector<LocateCase>{
             {{"locate", "--all"}, std::nullopt, false, false, true},
             {{"locate", "-pc", "Sa*e"}, "Sa*e", true, true, false},
             {{"locate", "OK", "--all"}, "OK", false, false, true},
             {{"locate", "-a"}, std::nullopt, false, false, true},
         }) {
        SCOPED_TRACE(join(c.args));
        auto l = std::get<LocateArgs>(parse_ok(c.args).command);
        EXPECT_EQ(l.text, c.text);
        EXPECT_EQ(l.pattern, c.pattern);
        EXPECT_EQ(l.case_sensitive, c.case_sensitive);
        EXPECT_EQ(l.all, c.all);
    }

    // wait accepts the full unsigned 64-bit range. view's port defaults to 9224 and accepts a
    // leading +.
    EXPECT_EQ(std::get<WaitArgs>(parse_ok({"wait", "1500"}).command).ms, 1500u);
    EXPECT_EQ(std::get<WaitArgs>(parse_ok({"wait", "18446744073709551615"}).command).ms, 18446744073709551615ULL);
    EXPECT_EQ(std::get<ViewArgs>(parse_ok({"view"}).command).port, 9224);
    EXPECT_EQ(std::get<ViewArgs>(parse_ok({"view", "--port", "+80"}).command).port, 80);
    EXPECT_TRUE(
        std::holds_alternative<session::Daemon>(std::get<SessionArgs>(parse_ok({"session", "daemon"}).command).action));
    EXPECT_TRUE(
        std::holds_alternative<session::List>(std::get<SessionArgs>(parse_ok({"session", "list"}).command).action));
    EXPECT_TRUE(
        std::holds_alternative<session::Info>(std::get<SessionArgs>(parse_ok({"session", "info"}).command).action));
}

TEST(GrammarValues, Connect) {
    // With host and username from the environment, connect defaults to port 3389 and 1280x800.
    // Password and domain are unset, there are no drives, and every flag is off.
    Env env = {{"GLASSHAND_HOST", "h"}, {"GLASSHAND_USERNAME", "u"}};
    auto c = std::get<ConnectArgs>(parse_ok({"connect"}, env).command);
    EXPECT_EQ(c.host, "h");
    EXPECT_EQ(c.username, "u");
    EXPECT_EQ(c.port, 3389);
    EXPECT_EQ(c.width, 1280);
    EXPECT_EQ(c.height, 800);
    EXPECT_FALSE(c.password);
    EXPECT_FALSE(c.domain);
    EXPECT_TRUE(c.drives.empty());
    EXPECT_FALSE(c.password_stdin);
    EXPECT_FALSE(c.enable_win_automation);

    // An empty GLASSHAND_HOST is accepted as host "" rather than treated as missing.
    c = std::get<ConnectArgs>(parse_ok({"connect", "-u", "x"}, {{"GLASSHAND_HOST", ""}}).command);
    EXPECT_EQ(c.host, "");

    // An unparseable GLASSHAND_PORT is ignored when --port is given; without the flag the same
    // value exits 2.
    c = std::get<ConnectArgs>(parse_ok({"connect", "--port", "3390"},
                                       {{"GLASSHAND_HOST", "h"}, {"GLASSHAND_USERNAME", "u"}, {"GLASSHAND_PORT", "zz"}})
                                  .command);
    EXPECT_EQ(c.port, 3390);
    c = std::get<ConnectArgs>(parse_ok({"connect", "--port", "+80"}, env).command);
    EXPECT_EQ(c.port, 80);
    // 0 and 65535 are accepted as bounds for port, width and height.
    c = std::get<ConnectArgs>(parse_ok({"connect", "--port", "0", "--width", "65535", "--height", "0"}, env).command);
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.width, 65535);
    EXPECT_EQ(c.height, 0);

    // --drive accumulates across repeats in order. -p and --password-stdin may be given together.
    c = std::get<ConnectArgs>(parse_ok({"connect", "--drive", "/a:A", "--drive", "/b:B", "-p", "pw", "--password-stdin",
                                        "-d", "DOM", "--enable-win-automation"},
                                       env)
                                  .command);
    EXPECT_EQ(c.drives, (std::vector<std::string>{"/a:A", "/b:B"}));
    EXPECT_EQ(c.password, "pw");
    EXPECT_TRUE(c.password_stdin);
    EXPECT_EQ(c.domain, "DOM");
    EXPECT_TRUE(c.enable_win_automation);

    // Commas are not split, so one --drive yields one entry.
    c = std::get<ConnectArgs>(parse_ok({"connect", "--drive", "/a:A,/b:B"}, env).command);
    EXPECT_EQ(c.drives, (std::vector<std::string>{"/a:A,/b:B"}));
    // An empty password from the environment gives an engaged optional holding "", not an unset
    // one.
    c = std::get<ConnectArgs>(
        parse_ok({"connect"}, {{"GLASSHAND_HOST", "h"}, {"GLASSHAND_USERNAME", "u"}, {"GLASSHAND_PASSWORD", ""}})
            .command);
    EXPECT_EQ(c.password, "");
}

TEST(GrammarValues, MouseAndScroll) {
    // Mouse coordinates run from 0 to 65535 and accept a leading +.
    auto m = std::get<MouseArgs>(parse_ok({"mouse", "move", "0", "0"}).command);
    EXPECT_EQ(std::get<mouse::Move>(m.action).x, 0);
    auto d =
        std::get<mouse::Drag>(std::get<MouseArgs>(parse_ok({"mouse", "drag", "0", "0", "100", "100"}).command).action);
    EXPECT_EQ(d.x1, 0);
    EXPECT_EQ(d.y1, 0);
    EXPECT_EQ(d.x2, 100);
    EXPECT_EQ(d.y2, 100);
    auto rc = std::get<mouse::RightClick>(
        std::get<MouseArgs>(parse_ok({"mouse", "right-click", "65535", "+2"}).command).action);
    EXPECT_EQ(rc.x, 65535);
    EXPECT_EQ(rc.y, 2);
    EXPECT_TRUE(std::holds_alternative<mouse::DoubleClick>(
        std::get<MouseArgs>(parse_ok({"mouse", "double-click", "1", "2"}).command).action));
    EXPECT_TRUE(std::holds_alternative<mouse::Click>(
        std::get<MouseArgs>(parse_ok({"mouse", "click", "1", "2"}).command).action));

    // One scroll row: the arguments, then the expected direction, amount and optional --at list.
    struct Case {
        std::vector<std::string> args;
        ScrollDirection::Kind kind;
        std::uint32_t amount;
        std::optional<std::vector<std::uint16_t>> at;
    };
    using K = ScrollDirection::Kind;
    // Amount defaults to 3 and spans 0 to UINT32_MAX. --at takes exactly two values, so in "up
    // --at 100 200 7" the 7 is the amount. Repeated --at appends, giving {1, 2, 3, 4}.
    for (const auto& c : std::vector<Case>{
             {{"scroll", "down"}, K::Down, 3, std::nullopt},
             {{"scroll", "down", "0"}, K::Down, 0, std::nullopt},
             {{"scroll", "left", "4294967295"}, K::Left, 4294967295u, std::nullopt},
             {{"scroll", "up", "--at", "100", "200", "7"}, K::Up, 7, std::vector<std::uint16_t>{100, 200}},
             {{"scroll", "right", "--at", "1", "2", "--at", "3", "4"},
              K::Right,
              3,
              std::vector<std::uint16_t>{1, 2, 3, 4}},
         }) {
        SCOPED_TRACE(join(c.args));
        auto s = std::get<ScrollArgs>(parse_ok(c.args).command).direction;
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.amount, c.amount);
        EXPECT_EQ(s.at, c.at);
    }
}

TEST(GrammarValues, Automate) {
    // Prepends "automate" so each case lists only the action's own arguments.
    auto act = [](std::vector<std::string> args) {
        args.insert(args.begin(), "automate");
        return std::get<AutomateArgs>(parse_ok(args).command).action;
    };
    // A snapshot with no flags has depth 10 and every option off or unset.
    auto snap = std::get<automate::Snapshot>(act({"snapshot"}));
    EXPECT_FALSE(snap.interactive);
    EXPECT_FALSE(snap.compact);
    EXPECT_EQ(snap.depth, 10u);
    EXPECT_FALSE(snap.selector);
    EXPECT_FALSE(snap.focused);
    snap = std::get<automate::Snapshot>(act({"snapshot", "-i", "-c", "-d", "3", "-s", "win", "-f"}));
    EXPECT_TRUE(snap.interactive);
    EXPECT_TRUE(snap.compact);
    EXPECT_EQ(snap.depth, 3u);
    EXPECT_EQ(snap.selector, "win");
    EXPECT_TRUE(snap.focused);
    // "-icd0" bundles -i, -c and -d with its value 0 attached.
    EXPECT_EQ(std::get<automate::Snapshot>(act({"snapshot", "-icd0"})).depth, 0u);

    EXPECT_TRUE(std::get<automate::Click>(act({"click", "OK", "-d"})).double_click);
    EXPECT_EQ(std::get<automate::Toggle>(act({"toggle", "#c", "--state", "maybe"})).state, "maybe");
    // The = form lets a negative amount through. The exit table shows the split form "--amount -3"
    // is refused, since "-3" there reads as an option.
    auto sc = std::get<automate::Scroll>(act({"scroll", "list", "--amount=-3", "--direction", "up"}));
    EXPECT_EQ(sc.amount, -3);
    EXPECT_EQ(sc.direction, "up");
    sc = std::get<automate::Scroll>(act({"scroll", "list"}));
    EXPECT_FALSE(sc.amount);
    EXPECT_FALSE(sc.direction);
    EXPECT_FALSE(sc.to_child);
    auto w = std::get<automate::Window>(act({"window", "list"}));
    EXPECT_EQ(w.action, "list");
    EXPECT_FALSE(w.selector);
    w = std::get<automate::Window>(act({"window", "close", "Notepad"}));
    EXPECT_EQ(w.selector, "Notepad");

    // Once the command positional is seen, all that follows becomes its arguments, including
    // --wait, -x and a trailing "--". Options for run itself must come before the command.
    auto run = std::get<automate::Run>(act({"run", "cmd.exe", "/c", "dir", "/w"}));
    EXPECT_EQ(run.command, "cmd.exe");
    EXPECT_EQ(run.args, (std::vector<std::string>{"/c", "dir", "/w"}));
    EXPECT_FALSE(run.wait);
    run = std::get<automate::Run>(act({"run", "--wait", "--hidden", "cmd.exe", "/c"}));
    EXPECT_TRUE(run.wait);
    EXPECT_TRUE(run.hidden);
    run = std::get<automate::Run>(act({"run", "cmd.exe", "/c", "dir", "--wait", "-x", "--"}));
    EXPECT_EQ(run.args, (std::vector<std::string>{"/c", "dir", "--wait", "-x", "--"}));
    EXPECT_FALSE(run.wait);
    run = std::get<automate::Run>(act({"run", "notepad.exe"}));
    EXPECT_TRUE(run.args.empty());
    EXPECT_FALSE(run.process_timeout);
    // A "--" before the command lets the command name itself start with a dash.
    run = std::get<automate::Run>(act({"run", "--process-timeout", "5", "--", "-x", "-y"}));
    EXPECT_EQ(run.command, "-x");
    EXPECT_EQ(run.args, (std::vector<std::string>{"-y"}));
    EXPECT_EQ(run.process_timeout, 5u);

    // wait-for defaults to a 30000 ms timeout and no state. An explicit 0 is kept as 0.
    auto wf = std::get<automate::WaitFor>(act({"wait-for", "SEL"}));
    EXPECT_EQ(wf.timeout, 30000u);
    EXPECT_FALSE(wf.state);
    wf = std::get<automate::WaitFor>(act({"wait-for", "SEL", "--timeout", "0", "--state", "gone"}));
    EXPECT_EQ(wf.timeout, 0u);
    EXPECT_EQ(wf.state, "gone");

    // "--" lets fill's text begin with a dash.
    EXPECT_EQ(std::get<automate::Fill>(act({"fill", "a", "--", "-text"})).text, "-text");
    EXPECT_EQ(std::get<automate::Get>(act({"get", "a", "--property", "all"})).property, "all");
    EXPECT_EQ(std::get<automate::Select>(act({"select", "a", "--item", "b"})).item, "b");
    EXPECT_EQ(std::get<automate::ContextMenu>(act({"context-menu", "a"})).selector, "a");
    EXPECT_TRUE(std::holds_alternative<automate::Status>(act({"status"})));
}

// parse_unsigned takes text, an upper bound and a flag. With the flag true, "-0" reads as 0; with
// it false, "-0" is rejected. Any other sign but one leading +, any non-digit, empty input or a
// value over the bound fails, including digit strings past 64 bits. parse_signed accepts both ends
// of the 32-bit and 64-bit ranges and rejects one past the top.
TEST(GrammarIntegers, StrictDecimal) {
    using argparse::parse_signed;
    using argparse::parse_unsigned;
    EXPECT_EQ(parse_unsigned("0", 65535, true), 0u);
    EXPECT_EQ(parse_unsigned("-0", 65535, true), 0u);
    EXPECT_FALSE(parse_unsigned("-0", 65535, false));
    EXPECT_FALSE(parse_unsigned("-1", 65535, true));
    EXPECT_FALSE(parse_unsigned("0x10", 65535, true));
    EXPECT_FALSE(parse_unsigned("1e3", 65535, true));
    EXPECT_FALSE(parse_unsigned("", 65535, true));
    EXPECT_FALSE(parse_unsigned("-", 65535, true));
    EXPECT_FALSE(parse_unsigned("++1", 65535, true));
    EXPECT_FALSE(parse_unsigned("65536", 65535, true));
    EXPECT_EQ(parse_unsigned("18446744073709551615", UINT64_MAX, false), UINT64_MAX);
    EXPECT_FALSE(parse_unsigned("18446744073709551616", UINT64_MAX, false));
    EXPECT_FALSE(parse_unsigned("99999999999999999999999", UINT64_MAX, false));
    EXPECT_EQ(parse_signed("-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
    EXPECT_FALSE(parse_signed("2147483648", INT32_MIN, INT32_MAX));
    EXPECT_EQ(parse_signed("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_FALSE(parse_signed("9223372036854775808", INT64_MIN, INT64_MAX));
}

// Rejects overlong forms, surrogates, code points above U+10FFFF and truncated sequences, and
// accepts two-byte and four-byte characters.
TEST(GrammarUtf8, Validation) {
    EXPECT_TRUE(glasshand_util::is_valid_utf8("plain"));
    EXPECT_TRUE(glasshand_util::is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(glasshand_util::is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(glasshand_util::is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(glasshand_util::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(glasshand_util::is_valid_utf8("\xe2\x82"));          // truncated
}

}  // namespace
