// A small table-driven command-line parser: nested subcommands, global
// options copied into every level, environment fallbacks, defaults, strict
// decimal integers, required(-unless) rules, repeatable options with a fixed
// number of values, trailing positionals and generated usage/help/version.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glasshand::cli::argparse {

enum class ValueType {
    Text,
    U16,  // sign allowed ("-0" reads as 0)
    U32,  // sign allowed
    U64,  // plus sign only
    I32,
};

struct Arg {
    std::string id;                        // field that receives the value
    std::string long_name;                 // without "--"; empty for positionals
    char short_name = 0;                   // 0 when none
    std::vector<std::string> value_names;  // empty: flag (options) ; one per value
    ValueType type = ValueType::Text;
    std::optional<std::string> default_value;
    std::string env;      // environment fallback, empty when none
    bool secret = false;  // help never shows the environment variable's value
    bool required = false;
    std::string required_unless;  // id of a flag that lifts `required`
    bool global = false;
    bool repeatable = false;
    bool trailing = false;  // positional that swallows the rest
    std::string help;

    bool is_positional() const { return long_name.empty() && short_name == 0; }
    bool is_flag() const { return !is_positional() && value_names.empty(); }
};

struct Command {
    std::string name;
    std::string about;
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    bool subcommand_required = false;
    std::string version;  // non-empty only where -V/--version is offered
};

enum class Source { None = 0, Default = 1, Env = 2, CommandLine = 3 };

struct Value {
    Source source = Source::None;
    std::vector<std::string> raw;  // every value, in command-line order
    unsigned occurrences = 0;
};

struct Matches {
    std::string name;  // name of this level's command
    std::map<std::string, Value> values;
    std::unique_ptr<Matches> sub;

    bool has(const std::string& id) const;
    bool flag(const std::string& id) const;
    std::optional<std::string> text(const std::string& id) const;
    std::vector<std::string> texts(const std::string& id) const;
    std::optional<std::uint64_t> u64(const std::string& id) const;
    std::optional<std::int64_t> i64(const std::string& id) const;
    std::vector<std::uint64_t> u64s(const std::string& id) const;
    Source source(const std::string& id) const;
};

// How the parse ended when it did not produce matches.
struct ParseExit {
    int code = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// `argv` holds the arguments after the program name.
std::variant<Matches, ParseExit> parse(const Command& root, const std::vector<std::string>& argv, const EnvLookup& env);

// Strict decimal conversion of one value; nullopt when it is no integer of
// the type or out of its range.
std::optional<std::int64_t> parse_signed(const std::string& text, std::int64_t min, std::int64_t max);
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max, bool allow_minus);

// Help of the level reached by following `path` (names below the root).
std::string render_help(const Command& root, const std::vector<std::string>& path);

}  // namespace glasshand::cli::argparse
