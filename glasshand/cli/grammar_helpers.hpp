// Small builders and readers shared by the commands' grammar rows and parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/argparse.hpp"

namespace glasshand::cli::syntax {

using argparse::Arg;
using argparse::Command;
using argparse::Matches;
using argparse::ValueType;

// ----- builders

// An option `--id-with-dashes VALUE`.
inline Arg option(std::string id, std::string value_name, ValueType type, std::string help) {
    // The id keeps its underscores while the long name swaps them for dashes: id `stream_port`
    // gives `--stream-port`.
    Arg a;
    a.long_name = id;
    for (char& c : a.long_name)
        if (c == '_') c = '-';
    a.id = std::move(id);
    a.value_names = {std::move(value_name)};
    a.type = type;
    a.help = std::move(help);
    return a;
}

// A flag is an option whose value names are emptied, so it takes no value; it also gets a
// one-letter short name.
inline Arg flag(std::string id, char short_name, std::string help) {
    Arg a = option(std::move(id), "", ValueType::Text, std::move(help));
    a.value_names.clear();
    a.short_name = short_name;
    return a;
}

// Unlike `option`, no long name is set. Required unless the caller passes false, as scroll's
// amount does.
inline Arg positional(std::string id, std::string value_name, ValueType type, std::string help, bool required = true) {
    Arg a;
    a.id = std::move(id);
    a.value_names = {std::move(value_name)};
    a.type = type;
    a.help = std::move(help);
    a.required = required;
    return a;
}

inline Arg with_short(Arg a, char s) {
    a.short_name = s;
    return a;
}
inline Arg with_default(Arg a, std::string d) {
    a.default_value = std::move(d);
    return a;
}
// Its value is never shown in help.
inline Arg secret(Arg a) {
    a.secret = true;
    return a;
}
inline Arg with_env(Arg a, std::string e) {
    a.env = std::move(e);
    return a;
}
inline Arg required(Arg a) {
    a.required = true;
    return a;
}
inline Arg global(Arg a) {
    a.global = true;
    return a;
}

inline Command cmd(std::string name, std::string about, std::vector<Arg> args = {}, std::vector<Command> subs = {}) {
    Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    // Read before `subs` is moved from: any command with subcommands demands one of them.
    c.subcommand_required = !subs.empty();
    c.subcommands = std::move(subs);
    return c;
}

// ----- readers (a value the grammar guarantees but the matches lack throws MissingValue)

struct MissingValue {
    // The id of the missing value, or "subcommand" when `need_sub` finds none.
    std::string id;
};

inline std::string need_text(const Matches& m, const std::string& id) {
    auto t = m.text(id);
    if (!t) throw MissingValue{id};
    return *t;
}
template <typename T>
T need_uint(const Matches& m, const std::string& id) {
    auto v = m.u64(id);
    if (!v) throw MissingValue{id};
    // The u64 reading is narrowed to the caller's T; callers pick the T that matches the Arg's
    // declared ValueType.
    return static_cast<T>(*v);
}
template <typename T>
std::optional<T> opt_int(const Matches& m, const std::string& id) {
    // Unlike the `need_` readers, an absent value gives nullopt instead of throwing.
    auto v = m.i64(id);
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}
// Returns the chosen subcommand's matches, throwing MissingValue with id "subcommand" when none
// was chosen.
inline const Matches& need_sub(const Matches& m) {
    if (!m.sub) throw MissingValue{"subcommand"};
    return *m.sub;
}

}  // namespace glasshand::cli::syntax
