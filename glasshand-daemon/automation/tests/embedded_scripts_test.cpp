// The embedded agent scripts: the six files in their order, byte for byte the files of the source tree,
// and plain ASCII text with LF line ends and no byte-order mark (PowerShell 5.1 reads a file without a
// mark in the system's ANSI code page, so anything but ASCII would change meaning on the way).
#include "glasshand_daemon/automation/agent_scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

using glasshand_daemon::automation::embedded_scripts;

std::string read_source(std::string_view relative) {
    std::ifstream in(std::filesystem::path(GLASSHAND_AGENT_SCRIPTS_DIR) / std::string(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedScripts, SixFilesAgentFirst) {
    const auto scripts = embedded_scripts();
    ASSERT_EQ(scripts.size(), 6u);
    const char* expected[] = {"agent.ps1",         "lib/types.ps1",   "lib/snapshot.ps1",
                              "lib/selectors.ps1", "lib/actions.ps1", "lib/dvc.ps1"};
    for (std::size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(scripts[i].path, expected[i]);
}

TEST(EmbeddedScripts, BytesMatchTheSourceFiles) {
    for (const auto& script : embedded_scripts()) {
        const std::string source = read_source(script.path);
        ASSERT_FALSE(source.empty()) << script.path;
        EXPECT_TRUE(script.bytes == source) << script.path << " differs from the source tree";
    }
}

TEST(EmbeddedScripts, PlainAsciiWithLfLineEnds) {
    for (const auto& script : embedded_scripts()) {
        const std::string_view bytes = script.bytes;
        EXPECT_FALSE(bytes.starts_with("\xEF\xBB\xBF")) << script.path << " starts with a byte-order mark";
        EXPECT_TRUE(bytes.ends_with('\n')) << script.path << " does not end with a line end";
        std::size_t line = 1;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            if (c == '\n') {
                ++line;
                continue;
            }
            ASSERT_NE(c, '\r') << script.path << ":" << line << ": CR line end";
            ASSERT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F))
                << script.path << ":" << line << ": byte 0x" << std::hex << int(c) << " is not printable ASCII";
        }
    }
}

TEST(EmbeddedScripts, AgentDeclaresItsVersionAndChannel) {
    const auto scripts = embedded_scripts();
    const std::string_view agent = scripts[0].bytes;
    EXPECT_TRUE(agent.starts_with("#Requires -Version 5.1\n"));
    EXPECT_NE(agent.find("$script:Version = '1.1.0'\n"), std::string_view::npos);
    EXPECT_NE(scripts[5].bytes.find("$script:DvcChannelName = 'Glasshand::Automation'\n"), std::string_view::npos);
    EXPECT_NE(scripts[5].bytes.find("$script:MaxMessageSize = 1048576\n"), std::string_view::npos);
}

}  // namespace
