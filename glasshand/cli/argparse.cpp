/*
 * Parses a command line against a tree of Command descriptions and yields either the matched
 * values (Matches, one node per subcommand entered) or a ParseExit carrying a status and the help,
 * version or error text. Both parse and render_help first spread global arguments down the tree
 * with with_globals. parse then walks the tokens with one Level per command entered, fills unset
 * arguments from the environment or defaults, checks required subcommands and arguments top-down,
 * and finally gives each global one shared value across all levels. The Matches accessors and the
 * decimal parsers read those recorded values back.
 */
#include "cli/argparse.hpp"

#include "glasshand_util/text.hpp"

#include <algorithm>
#include <limits>

namespace glasshand::cli::argparse {

namespace {

// Prefix of every usage line, command path and version line.
constexpr const char* kProgram = "glasshand";

// Copies the global arguments of every level into its subcommands, unless a
// subcommand defines an argument with the same identifier itself.
Command with_globals(const Command& cmd, const std::vector<Arg>& inherited) {
    // An argument the subcommand defines itself wins; an inherited one is appended only when no
    // argument shares its id.
    Command out = cmd;
    for (const Arg& g : inherited) {
        bool own = std::any_of(out.args.begin(), out.args.end(), [&](const Arg& a) { return a.id == g.id; });
        if (!own) out.args.push_back(g);
    }
    // Collected after merging, so an inherited global keeps flowing to grandchildren, while a
    // subcommand's own global of the same id replaces it for its descendants.
    std::vector<Arg> globals;
    for (const Arg& a : out.args)
        if (a.global) globals.push_back(a);
    for (Command& sub : out.subcommands) sub = with_globals(sub, globals);
    return out;
}

// Exact name match only, no prefixes; the first subcommand with that name wins, nullptr when none
// does.
const Command* find_sub(const Command& cmd, const std::string& name) {
    for (const Command& s : cmd.subcommands)
        if (s.name == name) return &s;
    return nullptr;
}

std::vector<const Arg*> positionals(const Command& cmd) {
    std::vector<const Arg*> out;
    for (const Arg& a : cmd.args)
        if (a.is_positional()) out.push_back(&a);
    return out;
}

// Each value name becomes " <NAME>"; an argument without value names gives an empty string.
std::string value_part(const Arg& a) {
    std::string s;
    for (const std::string& v : a.value_names) s += " <" + v + ">";
    return s;
}

// How an argument is named in messages and usage lines.
std::string display(const Arg& a) {
    if (a.is_positional()) {
        std::string name = a.value_names.empty() ? a.id : a.value_names.front();
        std::string s = (a.required ? "<" : "[") + name + (a.required ? ">" : "]");
        if (a.trailing) s += "...";
        return s;
    }
    // Options are always named by their long form in messages, even when a short form exists.
    return "--" + a.long_name + value_part(a);
}

// An empty digit run is rejected, so "" and a lone "+" or "-" never parse as numbers.
bool all_ascii_digits(const std::string& s, std::size_t from) {
    if (from >= s.size()) return false;
    for (std::size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

std::string range_text(ValueType t) {
    switch (t) {
        case ValueType::U16: return "0 to 65535";
        case ValueType::U32: return "0 to 4294967295";
        case ValueType::U64: return "0 to 18446744073709551615";
        case ValueType::I32: return "-2147483648 to 2147483647";
        case ValueType::Text: break;
    }
    return "";
}

// nullopt when valid, otherwise the reason.
std::optional<std::string> check_value(ValueType t, const std::string& v) {
    if (!glasshand_util::is_valid_utf8(v)) return std::string("invalid UTF-8");
    bool ok = true;
    switch (t) {
        case ValueType::Text: return std::nullopt;
        // U16 and U32 pass allow_minus, so "-0" is accepted as 0; U64 rejects any leading minus.
        case ValueType::U16: ok = parse_unsigned(v, 65535, true).has_value(); break;
        case ValueType::U32: ok = parse_unsigned(v, 4294967295ULL, true).has_value(); break;
        case ValueType::U64:
            ok = parse_unsigned(v, std::numeric_limits<std::uint64_t>::max(), false).has_value();
            break;
        case ValueType::I32:
            ok = parse_signed(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())
                     .has_value();
            break;
    }
    if (ok) return std::nullopt;
    // For example "70000" given to a U16 argument yields "expected a decimal integer from 0 to
    // 65535".
    return "expected a decimal integer from " + range_text(t);
}

// For the path {"db", "dump"} this gives "glasshand db dump".
std::string command_path(const std::vector<std::string>& path) {
    std::string s = kProgram;
    for (const std::string& p : path) s += " " + p;
    return s;
}

// Lists required options after [OPTIONS], then positionals; a positional with required_unless is
// shown as optional because a flag can waive it.
std::string usage_line(const Command& cmd, const std::vector<std::string>& path) {
    std::string s = command_path(path);
    bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) { return !a.is_positional(); });
    if (has_options) s += " [OPTIONS]";
    for (const Arg& a : cmd.args)
        if (!a.is_positional() && a.required) s += " " + display(a);
    for (const Arg* a : positionals(cmd)) {
        Arg shown = *a;
        if (!a->required_unless.empty()) shown.required = false;
        s += " " + display(shown);
    }
    if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return s;
}

// An empty path returns root itself; any unknown element yields nullptr.
const Command* walk(const Command& root, const std::vector<std::string>& path) {
    const Command* c = &root;
    for (const std::string& p : path) {
        c = find_sub(*c, p);
        if (!c) return nullptr;
    }
    return c;
}

// Pads the left column to the widest entry plus two spaces: with entries "a" and "abc", "a" gets 3
// - 1 + 2 = 4 spaces before its text. Rows with no right text get no padding.
std::string pad_table(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    std::string out;
    for (const auto& r : rows) {
        std::string line = "  " + r.first;
        if (!r.second.empty()) line += std::string(width - r.first.size() + 2, ' ') + r.second;
        out += line + "\n";
    }
    return out;
}

// The value is looked up only when env is non-null and callable; render_help passes nullptr, so
// its output names the variable without a value.
std::string arg_extras(const Arg& a, const EnvLookup* env) {
    std::string s;
    // An environment variable is named with the value it has now, except a
    // secret's (the password), whose value is never shown.
    if (!a.env.empty()) {
        std::optional<std::string> value;
        if (env != nullptr && *env && !a.secret) value = (*env)(a.env);
        if (value && !glasshand_util::is_valid_utf8(*value)) value.reset();
        s += " [env: " + a.env + (value ? "=" + *value : std::string()) + "]";
    }
    if (a.default_value) s += " [default: " + *a.default_value + "]";
    return s;
}

// Sections come in a fixed order: about, usage, commands (with a built-in help row), positional
// arguments, then options, where -h and -V are appended after the declared ones.
std::string help_of(const Command& cmd, const std::vector<std::string>& path, const EnvLookup* env) {
    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += "Usage: " + usage_line(cmd, path) + "\n";
    if (!cmd.subcommands.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const Command& s : cmd.subcommands) rows.emplace_back(s.name, s.about);
        rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
        out += "\nCommands:\n" + pad_table(rows);
    }
    std::vector<std::pair<std::string, std::string>> pos_rows;
    for (const Arg* a : positionals(cmd)) {
        Arg shown = *a;
        if (!a->required_unless.empty()) shown.required = false;
        pos_rows.emplace_back(display(shown), a->help + arg_extras(*a, env));
    }
    if (!pos_rows.empty()) out += "\nArguments:\n" + pad_table(pos_rows);
    std::vector<std::pair<std::string, std::string>> opt_rows;
    for (const Arg& a : cmd.args) {
        if (a.is_positional()) continue;
        // Four spaces match the width of "-x, " so long names line up whether or not a short form
        // exists.
        std::string left = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
        left += "--" + a.long_name + value_part(a);
        if (a.repeatable) left += "...";
        opt_rows.emplace_back(left, a.help + arg_extras(a, env));
    }
    opt_rows.emplace_back("-h, --help", "Print help");
    if (!cmd.version.empty()) opt_rows.emplace_back("-V, --version", "Print version");
    out += "\nOptions:\n" + pad_table(opt_rows);
    return out;
}

// One Level per command entered; m points at that command's node in the Matches tree. any_token
// and env_used decide whether a missing required subcommand shows plain help or an error, and
// pos_index is the next positional to fill.
struct Level {
    const Command* cmd;
    Matches* m;
    std::vector<std::string> path;
    bool any_token = false;
    bool env_used = false;
    bool ended = false;  // after "--" or once a trailing positional started
    std::size_t pos_index = 0;
};

}  // namespace

// parse inserts an entry with Source::None for every argument of each level it entered, so finding
// the key alone does not mean the argument was given.
bool Matches::has(const std::string& id) const {
    auto it = values.find(id);
    return it != values.end() && it->second.source != Source::None;
}

Source Matches::source(const std::string& id) const {
    auto it = values.find(id);
    return it == values.end() ? Source::None : it->second.source;
}

// Only the command line sets a flag; a value from the environment or a default does not, which is
// what required_unless checks.
bool Matches::flag(const std::string& id) const {
    auto it = values.find(id);
    return it != values.end() && it->second.source == Source::CommandLine;
}

// A flag recorded on the command line has no values, so it yields nullopt here even though has()
// is true.
std::optional<std::string> Matches::text(const std::string& id) const {
    auto it = values.find(id);
    if (it == values.end() || it->second.source == Source::None || it->second.raw.empty()) return std::nullopt;
    return it->second.raw.front();
}

std::vector<std::string> Matches::texts(const std::string& id) const {
    auto it = values.find(id);
    if (it == values.end() || it->second.source == Source::None) return {};
    return it->second.raw;
}

// Reads only the first value, with allow_minus set so "-0" gives 0; text that does not parse gives
// nullopt.
std::optional<std::uint64_t> Matches::u64(const std::string& id) const {
    auto t = text(id);
    if (!t) return std::nullopt;
    return parse_unsigned(*t, std::numeric_limits<std::uint64_t>::max(), true);
}

std::optional<std::int64_t> Matches::i64(const std::string& id) const {
    auto t = text(id);
    if (!t) return std::nullopt;
    return parse_signed(*t, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// Values that do not parse are dropped, so the result can be shorter than texts(id).
std::vector<std::uint64_t> Matches::u64s(const std::string& id) const {
    std::vector<std::uint64_t> out;
    for (const std::string& t : texts(id)) {
        auto v = parse_unsigned(t, std::numeric_limits<std::uint64_t>::max(), true);
        if (v) out.push_back(*v);
    }
    return out;
}

// Accepts an optional sign and decimal digits only, no spaces or other bases; a minus is honoured
// only when allow_minus is set and then only for zero.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max, bool allow_minus) {
    std::size_t start = 0;
    bool negative = false;
    if (!text.empty() && text[0] == '+') {
        start = 1;
    } else if (!text.empty() && text[0] == '-' && allow_minus) {
        start = 1;
        negative = true;
    }
    if (!all_ascii_digits(text, start)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Checks value * 10 + digit <= UINT64_MAX before computing it: for "18446744073709551616",
        // value 1844674407370955161 exceeds (MAX - 6) / 10 = 1844674407370955160 and is rejected,
        // while a final 5 passes.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // "-0" gives 0; "-5" is rejected.
    if (negative && value != 0) return std::nullopt;
    // The overflow guard works against the full 64-bit range; the caller's narrower max is applied
    // only here.
    if (value > max) return std::nullopt;
    return value;
}

// Works on the magnitude in unsigned arithmetic and applies the sign at the end, then checks the
// caller's bounds.
std::optional<std::int64_t> parse_signed(const std::string& text, std::int64_t min, std::int64_t max) {
    std::size_t start = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        start = 1;
    }
    if (!all_ascii_digits(text, start)) return std::nullopt;
    // Magnitude up to 2^63 so that the minimum of int64 fits.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t mag = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Same guard as in parse_unsigned, but against 2^63: "9223372036854775808" passes here and
        // is refused below unless negative.
        if (mag > (limit - digit) / 10) return std::nullopt;
        mag = mag * 10 + digit;
    }
    std::int64_t value;
    if (negative) {
        // -2^63 cannot be formed by negating a positive int64, so that single magnitude maps
        // straight to the minimum.
        value = mag == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
    } else {
        if (mag == limit) return std::nullopt;
        value = static_cast<std::int64_t>(mag);
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

// Returns an empty string when the path does not name a subcommand.
std::string render_help(const Command& root, const std::vector<std::string>& path) {
    Command eff = with_globals(root, {});
    const Command* c = walk(eff, path);
    return c ? help_of(*c, path, nullptr) : std::string();
}

// Help and version exit with status 0 and their text in the second field; errors exit with status
// 2 and their text in the third.
std::variant<Matches, ParseExit> parse(const Command& root_in, const std::vector<std::string>& argv,
                                       const EnvLookup& env) {
    // Every Level points into this local copy, so the copy must outlive all uses of levels below.
    const Command root = with_globals(root_in, {});
    Matches top;
    top.name = root.name;
    std::vector<Level> levels;
    // The token loop re-reads levels.back() each time because push_back may move the stored
    // Levels.
    levels.push_back(Level{&root, &top, {}});

    // The usage line is that of the deepest level still in levels; the final checks shrink levels
    // first so the message matches the failing command.
    auto error = [&](const std::string& msg) -> ParseExit {
        const Level& L = levels.back();
        return ParseExit{
            2, "",
            "error: " + msg + "\n\nUsage: " + usage_line(*L.cmd, L.path) + "\n\nFor more information, try '--help'.\n"};
    };
    // A lone "-" is not an option and can be a value, but "-5" counts as one, so a negative number
    // must be given inline, as in "--n=-5".
    auto looks_like_option = [](const std::string& t) { return t.size() >= 2 && t[0] == '-'; };

    // Shared with take_values, which advances it past the tokens it consumes as values.
    std::size_t i = 0;
    // Stores the values of one occurrence of `a` at the current level.
    auto record = [&](Level& L, const Arg& a, const std::vector<std::string>& vals) -> std::optional<ParseExit> {
        // Repeats are allowed for repeatable and trailing arguments; their values accumulate in
        // raw in order of appearance.
        Value& v = L.m->values[a.id];
        if (v.source == Source::CommandLine && !a.repeatable && !a.trailing)
            return error("the argument '" + display(a) + "' cannot be used multiple times");
        for (const std::string& val : vals) {
            if (auto why = check_value(a.type, val))
                return error("invalid value '" + val + "' for '" + display(a) + "': " + *why);
        }
        v.source = Source::CommandLine;
        v.occurrences++;
        v.raw.insert(v.raw.end(), vals.begin(), vals.end());
        return std::nullopt;
    };
    // Collects the values of an option: an inline one first, then the next tokens.
    auto take_values = [&](const Arg& a, std::optional<std::string> inline_value,
                           std::vector<std::string>& vals) -> std::optional<ParseExit> {
        // With two value names, "--range=1 2" yields {"1", "2"}: the inline part fills the first
        // slot and the next token the second.
        if (inline_value) vals.push_back(*inline_value);
        while (vals.size() < a.value_names.size()) {
            if (i >= argv.size() || looks_like_option(argv[i])) {
                if (vals.empty()) return error("a value is required for '" + display(a) + "' but none was supplied");
                return error("'" + display(a) + "' needs " + std::to_string(a.value_names.size()) + " values but " +
                             std::to_string(vals.size()) + " were provided");
            }
            if (!glasshand_util::is_valid_utf8(argv[i]))
                return error("invalid UTF-8 was detected in one or more arguments");
            vals.push_back(argv[i++]);
        }
        return std::nullopt;
    };

    while (i < argv.size()) {
        const std::string& tok = argv[i++];
        Level& L = levels.back();
        if (!glasshand_util::is_valid_utf8(tok)) return error("invalid UTF-8 was detected in one or more arguments");
        L.any_token = true;
        // "--" ends option parsing only for the current level; a new subcommand level starts with
        // ended false.
        if (!L.ended && tok == "--") {
            L.ended = true;
            continue;
        }
        // Only the first "=" splits, so "--opt=a=b" gives the value "a=b".
        if (!L.ended && tok.size() >= 2 && tok[0] == '-' && tok[1] == '-') {
            std::string name = tok.substr(2);
            std::optional<std::string> inline_value;
            if (auto eq = name.find('='); eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            // Help and version are checked before the lookup; "--help=x" is not help and errors
            // unless an argument is named help.
            if (name == "help" && !inline_value) return ParseExit{0, help_of(*L.cmd, L.path, &env), ""};
            if (name == "version" && !inline_value && !L.cmd->version.empty())
                return ParseExit{0, std::string(kProgram) + " " + L.cmd->version + "\n", ""};
            const Arg* a = nullptr;
            // Without a break, the last argument with a matching long name is used.
            for (const Arg& x : L.cmd->args)
                if (!x.is_positional() && x.long_name == name) a = &x;
            if (!a) return error("unexpected argument '" + tok + "' found");
            std::vector<std::string> vals;
            // A flag takes no value, so "--flag=x" is an error and the flag is recorded with no
            // values.
            if (a->is_flag()) {
                if (inline_value)
                    return error("unexpected value '" + *inline_value + "' for '" + display(*a) +
                                 "' found; no more were expected");
            } else if (auto e = take_values(*a, inline_value, vals)) {
                return *e;
            }
            if (auto e = record(L, *a, vals)) return *e;
            continue;
        }
        // Handles clusters such as "-vn5": flags are recorded one by one, and an option that takes
        // values uses the rest of the token as its inline value and ends the cluster.
        if (!L.ended && tok.size() >= 2 && tok[0] == '-') {
            for (std::size_t j = 1; j < tok.size(); ++j) {
                char c = tok[j];
                if (c == 'h') return ParseExit{0, help_of(*L.cmd, L.path, &env), ""};
                if (c == 'V' && !L.cmd->version.empty())
                    return ParseExit{0, std::string(kProgram) + " " + L.cmd->version + "\n", ""};
                const Arg* a = nullptr;
                for (const Arg& x : L.cmd->args)
                    if (x.short_name != 0 && x.short_name == c) a = &x;
                if (!a) {
                    // Bytes of a multibyte character, or "=", cannot be shown alone, so the whole
                    // token is quoted instead.
                    bool ascii = static_cast<unsigned char>(c) < 0x80 && c != '=';
                    return error("unexpected argument '" + (ascii ? std::string("-") + c : tok) + "' found");
                }
                std::vector<std::string> vals;
                if (a->is_flag()) {
                    if (auto e = record(L, *a, vals)) return *e;
                    continue;
                }
                std::string rest = tok.substr(j + 1);
                // "-n=5" and "-n5" both give "5"; "-n=" gives an empty inline value, while a bare
                // "-n" takes its value from the next token.
                if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
                std::optional<std::string> inline_value;
                if (!rest.empty() || tok.find('=', j + 1) == j + 1) inline_value = rest;
                if (auto e = take_values(*a, inline_value, vals)) return *e;
                if (auto e = record(L, *a, vals)) return *e;
                break;
            }
            continue;
        }
        // A command with subcommands takes no positionals: a bare token must be a subcommand name
        // or "help", and after "--" any bare token is an error.
        if (!L.cmd->subcommands.empty()) {
            if (L.ended) return error("unexpected argument '" + tok + "' found");
            // The remaining tokens, such as "help db dump", are read as a subcommand path whose
            // help is printed; an unknown name is an error.
            if (tok == "help") {
                const Command* c = L.cmd;
                std::vector<std::string> path = L.path;
                while (i < argv.size()) {
                    const std::string& name = argv[i++];
                    const Command* s = find_sub(*c, name);
                    if (!s) return error("unrecognized subcommand '" + name + "'");
                    c = s;
                    path.push_back(name);
                }
                return ParseExit{0, help_of(*c, path, &env), ""};
            }
            const Command* s = find_sub(*L.cmd, tok);
            if (!s) return error("unrecognized subcommand '" + tok + "'");
            // Later tokens belong to the new level only; the parent's options must come before the
            // subcommand name.
            L.m->sub = std::make_unique<Matches>();
            L.m->sub->name = s->name;
            Level next{s, L.m->sub.get(), L.path};
            next.path.push_back(s->name);
            levels.push_back(std::move(next));
            continue;
        }
        // A trailing positional takes this token and sets ended, so every later token, even one
        // starting with "-", is appended to it.
        auto pos = positionals(*L.cmd);
        if (L.pos_index >= pos.size()) return error("unexpected argument '" + tok + "' found");
        const Arg& a = *pos[L.pos_index];
        if (auto e = record(L, a, {tok})) return *e;
        if (a.trailing)
            L.ended = true;
        else
            L.pos_index++;
    }

    // Environment fallbacks and defaults, then the rules of each level.
    for (Level& L : levels) {
        // A command-line value wins, then the environment variable, then the default; otherwise
        // the entry stays at Source::None.
        for (const Arg& a : L.cmd->args) {
            Value& v = L.m->values[a.id];
            if (v.source != Source::None) continue;
            std::optional<std::string> from_env;
            if (!a.env.empty() && env) from_env = env(a.env);
            if (from_env) {
                // Bytes that are not UTF-8 are not echoed (the variable may hold a password).
                if (!glasshand_util::is_valid_utf8(*from_env))
                    return error("invalid UTF-8 was detected in the value of " + a.env);
                if (auto why = check_value(a.type, *from_env))
                    return error("invalid value '" + *from_env + "' for '" + display(a) + "' (from " + a.env +
                                 "): " + *why);
                v.source = Source::Env;
                v.raw = {*from_env};
                L.env_used = true;
            } else if (a.default_value) {
                v.source = Source::Default;
                v.raw = {*a.default_value};
            }
        }
    }
    // Levels are checked top-down and the first failure is reported.
    for (std::size_t k = 0; k < levels.size(); ++k) {
        Level& L = levels[k];
        if (L.cmd->subcommand_required && !L.m->sub) {
            // If nothing at all was typed at this level and no environment value was used, full
            // help is printed as an error with status 2.
            if (!L.any_token && !L.env_used) return ParseExit{2, "", help_of(*L.cmd, L.path, &env)};
            levels.resize(k + 1);
            std::string names;
            for (const Command& s : L.cmd->subcommands) names += (names.empty() ? "" : ", ") + s.name;
            return error("'" + command_path(L.path) +
                         "' requires a subcommand but one was not provided\n  [subcommands: " + names + ", help]");
        }
        std::string missing;
        for (const Arg& a : L.cmd->args) {
            if (!a.required || L.m->has(a.id)) continue;
            // A required argument is waived only when the named flag came from the command line.
            if (!a.required_unless.empty() && L.m->flag(a.required_unless)) continue;
            missing += "\n  " + display(a);
        }
        if (!missing.empty()) {
            levels.resize(k + 1);
            return error("the following required arguments were not provided:" + missing);
        }
    }

    // One value per global identifier for all levels: walking down, a level's
    // value replaces the kept one unless the kept one has a stronger source.
    for (const Arg& g : root.args) {
        if (!g.global) continue;
        Value kept;
        for (const Level& L : levels) {
            auto it = L.m->values.find(g.id);
            if (it == L.m->values.end()) continue;
            if (static_cast<int>(it->second.source) >= static_cast<int>(kept.source)) kept = it->second;
        }
        // Only levels that already hold the id receive the kept value; with_globals and the
        // fallback pass give each entered level such an entry.
        for (Level& L : levels)
            if (L.m->values.count(g.id)) L.m->values[g.id] = kept;
    }
    return top;
}

}  // namespace glasshand::cli::argparse
