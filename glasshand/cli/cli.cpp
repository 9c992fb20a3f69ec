/*
 * Builds the full command-line grammar from the `Commands` variant and turns parsed matches into a
 * `Cli` record. `grammar()` places each alternative's own `grammar()` row among the root's
 * subcommands in variant order, so a subcommand's position in `root.subcommands` equals its
 * variant index. `parse_command_line` relies on that to reach the alternative's `parse` through
 * `command_of`. `Cli::parse` wraps this core with the process arguments and environment, and ends
 * the process itself whenever the parser produced a `ParseExit`.
 */
#include "cli/cli.hpp"

#include <cstdio>
#include <utility>

#include "cli/grammar_helpers.hpp"
#include "glasshand_util/replace_file.hpp"
#include "output.hpp"
#include <cstdlib>
#include <unistd.h>

namespace glasshand::cli {

using argparse::Command;
using argparse::Matches;
using namespace syntax;

namespace {

template <std::size_t... I>
std::vector<Command> command_rows(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, Commands>::grammar()...};
}

// The parsed record of the command at `index` of the table.
template <std::size_t... I>
Commands command_of(std::size_t index, const Matches& matches, std::index_sequence<I...>) {
    using Parse = Commands (*)(const Matches&);
    // One function pointer per alternative, built once; each lambda captures nothing, so it
    // converts to `Parse`. `index` must be below the number of alternatives, which the name search
    // in `parse_command_line` guarantees before calling.
    static constexpr Parse parsers[] = {
        [](const Matches& m) -> Commands { return std::variant_alternative_t<I, Commands>::parse(m); }...};
    return parsers[index](matches);
}

constexpr auto kCommandIndices = std::make_index_sequence<std::variant_size_v<Commands>>{};

}  // namespace

argparse::Command grammar() {
    // `session` is the one root option not wrapped in `global`, so only the root level declares
    // it; the other three are copied into every level. `session` and `stream_port` can also come
    // from their environment variables.
    Command root = cmd(
        "glasshand", "CLI tool for AI agents to control Windows Remote Desktop sessions",
        {
            with_env(with_default(option("session", "SESSION", ValueType::Text, "Session name"), "default"),
                     "GLASSHAND_SESSION"),
            global(flag("json", 0, "Output in JSON format for AI consumption")),
            global(
                with_default(option("timeout", "TIMEOUT", ValueType::U64, "Command timeout in milliseconds"), "30000")),
            global(with_env(
                with_default(option("stream_port", "STREAM_PORT", ValueType::U16,
                                    "WebSocket streaming port (0 = disabled, enables browser viewer for debugging)"),
                             "0"),
                "GLASSHAND_STREAM_PORT")),
        },
        command_rows(kCommandIndices));
    // Only the root gets a version, so `-V`/`--version` is offered at the top level alone.
    root.version = kVersion;
    return root;
}

Invocation Cli::invocation() const { return Invocation{session, Output(json), timeout, stream_port}; }

std::variant<Cli, argparse::ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                          const argparse::EnvLookup& env) {
    // The grammar is kept here because the subcommand index is looked up in `root.subcommands`
    // below.
    const Command root = grammar();
    auto parsed = argparse::parse(root, args, env);
    // Help, version and usage errors come back unchanged for the caller to print.
    if (auto* exit = std::get_if<argparse::ParseExit>(&parsed)) return *exit;
    const Matches& top = std::get<Matches>(parsed);
    // The `need_*` helpers throw `MissingValue`; the catch below turns that into a usage error
    // with status 2.
    try {
        Cli cli;
        cli.session = need_text(top, "session");
        cli.json = top.flag("json");
        cli.timeout = need_uint<std::uint64_t>(top, "timeout");
        cli.stream_port = need_uint<std::uint16_t>(top, "stream_port");
        const Matches& sub = need_sub(top);
        // This is a linear search by name. For example, `clipboard` is row 6 (connect 0,
        // disconnect 1, screenshot 2, mouse 3, keyboard 4, scroll 5), so `command_of` calls
        // `ClipboardArgs::parse`.
        std::size_t index = 0;
        while (index < root.subcommands.size() && root.subcommands[index].name != sub.name) ++index;
        if (index == root.subcommands.size()) throw MissingValue{"subcommand"};
        cli.command = command_of(index, sub, kCommandIndices);
        return cli;
    } catch (const MissingValue& m) {
        return argparse::ParseExit{2, "", "error: missing value for '" + m.id + "'\n"};
    }
}

Cli Cli::parse(int argc, char** argv) {
    std::vector<std::string> args;
    // Index 0 is the program name, which `argparse::parse` expects to be left out.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // An unset variable gives nullopt, so the parser falls back to the default; a variable that is
    // set but empty still counts as a value.
    auto env = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    auto result = parse_command_line(args, env);
    if (auto* exit = std::get_if<argparse::ParseExit>(&result)) {
        write_standard_output(exit->out);
        // Both streams are written before exiting. `_Exit` skips destructors and atexit handlers,
        // so any buffered output must be finished by `finish_standard_output` first.
        glasshand_util::write_fd(STDERR_FILENO, exit->err);
        // Help that could not be shown is no success either.
        std::_Exit(finish_standard_output() ? exit->code : 1);
    }
    return std::get<Cli>(std::move(result));
}

}  // namespace glasshand::cli
