#include <gtest/gtest.h>

#include <set>

#include "key_combination.hpp"

namespace rs = glasshand_daemon::rdp_session;

namespace {

std::vector<rs::ComboKey> keys_of(std::string_view text) {
    auto parsed = rs::parse_key_combination(text);
    if (auto* failure = std::get_if<std::string>(&parsed)) {
        ADD_FAILURE() << "unexpected failure for '" << text << "': " << *failure;
        return {};
    }
    return std::get<std::vector<rs::ComboKey>>(parsed);
}

TEST(KeyCombination, TableHasTheFortyFourNames) {
    const auto& table = rs::combination_key_names();
    EXPECT_EQ(table.size(), 44u);
    std::set<std::string_view> names;
    for (const auto& entry : table) names.insert(entry.name);
    EXPECT_EQ(names.size(), 44u);
}

TEST(KeyCombination, ParsesNamesToScancodes) {
    struct Case {
        std::string_view text;
        std::vector<rs::ComboKey> keys;
    };
    const std::vector<Case> cases = {
        {"super+r", {{true, 0x5B}, {false, 0x13}}},
        {"win+r", {{true, 0x5B}, {false, 0x13}}},
        {"windows", {{true, 0x5B}}},
        {"Ctrl + Shift + Esc", {{false, 0x1D}, {false, 0x2A}, {false, 0x01}}},
        {"control+alt+escape", {{false, 0x1D}, {false, 0x38}, {false, 0x01}}},
        {"enter", {{false, 0x1C}}},
        {"RETURN", {{false, 0x1C}}},
        {"up+down+left+right", {{true, 0x48}, {true, 0x50}, {true, 0x4B}, {true, 0x4D}}},
        {"tab+backspace+space", {{false, 0x0F}, {false, 0x0E}, {false, 0x39}}},
        {"a+a", {{false, 0x1E}, {false, 0x1E}}},
        {"q+w+e+z+x+m+p", {{false, 0x10}, {false, 0x11}, {false, 0x12}, {false, 0x2C}, {false, 0x2D},
                           {false, 0x32}, {false, 0x19}}},
        {"\u00a0ctrl\u3000+\tc\n", {{false, 0x1D}, {false, 0x2E}}},  // Unicode white space trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys_of(c.text), c.keys) << c.text;
    }
}

TEST(KeyCombination, UnknownNamesAreReportedAsSplit) {
    struct Case {
        std::string_view text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "Unknown key: "},
        {"ctrl+", "Unknown key: "},
        {"ctrl++c", "Unknown key: "},
        {"f1", "Unknown key: f1"},
        {"1", "Unknown key: 1"},
        {"ctrl+ F5 +x", "Unknown key: f5"},
        {"shift+\u00c4", "Unknown key: \u00e4"},  // full Unicode lower-casing
        {"alt+foo+bar", "Unknown key: foo"},
    };
    for (const auto& c : cases) {
        auto parsed = rs::parse_key_combination(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
        EXPECT_EQ(std::get<std::string>(parsed), c.message) << c.text;
    }
}

TEST(KeyCombination, SplitKeepsEmptyPieces) {
    EXPECT_EQ(rs::split_key_names("a++B"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(rs::split_key_names(" + "), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(rs::split_key_names("\xff"), (std::vector<std::string>{"\xef\xbf\xbd"}));
}

}  // namespace
