/*
 * Matches a file name against a pattern that may hold the wildcards *, ?, <, > and ", comparing
 * every other character case-insensitively through ICU simple case folding. has_wildcards only
 * detects those five characters. wildcard_match decodes both strings into code points and tracks,
 * for each name position, the set of pattern positions still reachable. Zero-width steps are added
 * before each character and once more at the end of the name.
 */
#include "glasshand_daemon/rdpdr/wildcards.hpp"

#include "glasshand_daemon/rdpdr/utf16.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

namespace glasshand_daemon::rdpdr {

namespace {

// ASCII is folded locally, and the invalid-byte marker is never passed to ICU.
char32_t fold(char32_t c) {
    if (c == kNotUtf8) return c;
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool has_wildcards(std::string_view pattern) { return pattern.find_first_of("*?<>\"") != std::string_view::npos; }

bool wildcard_match(std::string_view pattern_text, std::string_view name_text) {
    const std::vector<char32_t> p = utf8_code_points(pattern_text);
    const std::vector<char32_t> n = utf8_code_points(name_text);
    const std::size_t m = p.size();
    const std::size_t k = n.size();
    // dot_from[i]: whether a '.' occurs in n[i..k).
    std::vector<char> dot_from(k + 1, 0);
    // For "a.b", dot_from is 1, 1, 0, 0.
    for (std::size_t i = k; i-- > 0;) dot_from[i] = n[i] == U'.' || dot_from[i + 1];

    std::vector<char> cur(m + 1, 0), next(m + 1, 0);
    cur[0] = 1;
    // The forward order matters: setting j+1 lets a wildcard at j+1 also be skipped in the same
    // pass, so "**" reaches the end on an empty name.
    auto close = [&](std::vector<char>& set, std::size_t i) {
        for (std::size_t j = 0; j < m; ++j) {
            if (!set[j]) continue;
            const char32_t c = p[j];
            const bool zero =
                c == U'*' || c == U'<' || (c == U'>' && (i == k || n[i] == U'.')) || (c == U'"' && i == k);
            if (zero) set[j + 1] = 1;
        }
    };
    for (std::size_t i = 0; i < k; ++i) {
        close(cur, i);
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        const char32_t c = n[i];
        for (std::size_t j = 0; j < m; ++j) {
            if (!cur[j]) continue;
            const char32_t pc = p[j];
            switch (pc) {
                case U'*': next[j] = 1; break;
                case U'<':
                    // '<' consumes a dot only when another dot follows, so "<.txt" matches
                    // "a.b.txt" with '<' stopping before the last dot.
                    if (c != U'.' || dot_from[i + 1]) next[j] = 1;
                    break;
                case U'?': next[j + 1] = 1; break;
                case U'>':
                    if (c != U'.') next[j + 1] = 1;
                    break;
                case U'"':
                    if (c == U'.') next[j + 1] = 1;
                    break;
                default:
                    // Invalid bytes never match a literal, not even each other.
                    if (c != kNotUtf8 && pc != kNotUtf8 && fold(c) == fold(pc)) next[j + 1] = 1;
            }
        }
        for (char v : next) any = any || v;
        // No pattern position is still alive, so no later character can revive a match.
        if (!any) return false;
        cur.swap(next);
    }
    close(cur, k);
    return cur[m] != 0;
}

}  // namespace glasshand_daemon::rdpdr
