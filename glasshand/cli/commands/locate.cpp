/*
 * Turns the locate arguments into a LocateRequest. After request_road brings back a successful
 * answer, it prints the matches either as one JSON object or as text. The text form depends on
 * --all and on whether anything matched.
 */
#include <nlohmann/json.hpp>

#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli::commands::locate {

namespace gp = glasshand_protocol;

gp::Request build(const LocateArgs& args) {
    // Without text, which the grammar allows only with --all, an empty search string is sent; the
    // request carries the negation of --case-sensitive.
    return gp::Request(gp::LocateRequest{args.text.value_or(""), args.pattern, !args.case_sensitive, args.all});
}

void print_result(const LocateArgs& args, const gp::LocateResult& result, const Output& out) {
    if (out.json) {
        // An in-memory value: keys come out in ascending order.
        nlohmann::json matches = nlohmann::json::array();
        for (const auto& m : result.matches) matches.push_back(gp::to_value(m));
        // The count shown under total_lines is taken from total_words, the same number the text
        // form calls lines detected.
        nlohmann::json value = {{"data", {{"matches", std::move(matches)}, {"total_lines", result.total_words}}},
                                {"success", true}};
        out.out_line(gp::encode_value(value));
        return;
    }
    const std::string text = args.text.value_or("");
    if (args.all) {
        out.out_line("Found " + std::to_string(result.matches.size()) + " text lines on screen:");
        for (const auto& m : result.matches) out.out_line(match_line(m));
    } else if (!result.matches.empty()) {
        out.out_line("Found " + std::to_string(result.matches.size()) + " line(s) containing '" + text + "' (" +
                     std::to_string(result.total_words) + " lines detected):");
        for (const auto& m : result.matches) out.out_line(match_line(m));
        out.out_line("");
        // The hint uses the centre of the first match: a centre of 412,88 prints glasshand mouse
        // click 412 88.
        out.out_line("To click the first match: glasshand mouse click " + std::to_string(result.matches[0].center_x) +
                     " " + std::to_string(result.matches[0].center_y));
    } else {
        out.out_line("No lines containing '" + text + "' found (" + std::to_string(result.total_words) +
                     " lines detected)");
    }
}

}  // namespace glasshand::cli::commands::locate

namespace glasshand::cli {

using namespace syntax;

argparse::Command LocateArgs::grammar() {
    Arg text = positional("text", "TEXT", ValueType::Text, "Text to search for on screen (searches within full lines)");
    // The text argument may be left out only when --all is given.
    text.required_unless = "all";
    return cmd("locate", "OCR-based text location (find text on screen)",
               {text, flag("pattern", 'p', "Use pattern matching (glob-style: * and ?)"),
                flag("case_sensitive", 'c', "Case-sensitive matching (default is case-insensitive)"),
                flag("all", 'a', "Return all text lines on screen (ignores search text)")});
}

LocateArgs LocateArgs::parse(const argparse::Matches& sub) {
    return LocateArgs{sub.text("text"), sub.flag("pattern"), sub.flag("case_sensitive"), sub.flag("all")};
}

asio::awaitable<CommandResult> LocateArgs::run(LocateArgs args, Invocation inv) {
    using namespace commands;
    using namespace commands::locate;
    auto render = [&](const gp::Response& r) -> CommandResult {
        // An answer with no data, or with data of another kind, prints nothing and still exits 0.
        if (r.data) {
            if (const auto* result = std::get_if<gp::LocateResult>(&r.data->kind)) print_result(args, *result, inv.out);
        }
        return 0;
    };
    co_return co_await request_road(
        inv, [&]() -> Built { return build(args); }, RoadOptions(), render);
}

}  // namespace glasshand::cli
