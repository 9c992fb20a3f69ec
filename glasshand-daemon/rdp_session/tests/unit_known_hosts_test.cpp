/*
 * Tests the store that pins a certificate fingerprint to each host:port on first use, and the
 * checks on connect parameters. check_known_host returns nullopt when an entry is new (it is then
 * written) or matches, and a refusal message otherwise. The file and its folder are created with
 * owner-only modes, and a path that is a symlink is refused. The last test feeds engine::validate
 * hosts and credentials it must reject.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine.hpp"
#include "known_hosts.hpp"

namespace rs = glasshand_daemon::rdp_session;
namespace fs = std::filesystem;

namespace {

// Creates a unique folder under /tmp with mkdtemp and removes it recursively on destruction,
// ignoring removal errors.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/glasshand-rdp-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The first check creates the missing cfg/glasshand folders and the file. Mode 0600 is checked on
// the file and 0700 only on its innermost folder.
TEST(KnownHosts, FirstUsePinsThenMatchesAndRefusesAChange) {
    TempDir dir;
    const fs::path file = dir.path / "cfg" / "glasshand" / "known_hosts";
    EXPECT_EQ(rs::check_known_host(file, "10.1.2.3", 3389, "AA:BB"), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(rs::check_known_host(file, "10.1.2.3", 3389, "AA:BB"), std::nullopt);
    // Another port is another entry.
    EXPECT_EQ(rs::check_known_host(file, "10.1.2.3", 3390, "CC:DD"), std::nullopt);

    // A different fingerprint for a pinned host:port is refused. The message names the entry to
    // remove and the file path, and quotes both the old and the new fingerprint.
    auto refused = rs::check_known_host(file, "10.1.2.3", 3389, "EE:FF");
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("remove the entry \"10.1.2.3:3389\" from " + file.string()), std::string::npos) << *refused;
    EXPECT_NE(refused->find("AA:BB"), std::string::npos);
    EXPECT_NE(refused->find("EE:FF"), std::string::npos);

    // Removing the entry lets the new certificate be pinned.
    std::ofstream(file, std::ios::trunc) << "10.1.2.3:3390 CC:DD\n";
    // After the file is rewritten without the 3389 entry, EE:FF is pinned as a new entry, and the
    // old AA:BB now counts as a change.
    EXPECT_EQ(rs::check_known_host(file, "10.1.2.3", 3389, "EE:FF"), std::nullopt);
    EXPECT_TRUE(rs::check_known_host(file, "10.1.2.3", 3389, "AA:BB").has_value());
}

// An IPv6 literal is bracketed in the key so the port separator stays unambiguous. A symlinked
// file is refused even though its target is a regular file, and a check with an empty fingerprint
// is refused even when no file exists yet.
TEST(KnownHosts, KeysBracketIpv6AndFileMustBeTheUsers) {
    EXPECT_EQ(rs::known_host_key("::1", 3389), "[::1]:3389");
    EXPECT_EQ(rs::known_host_key("host.example", 1), "host.example:1");

    TempDir dir;
    const fs::path target = dir.path / "elsewhere";
    std::ofstream(target) << "";
    const fs::path link = dir.path / "known_hosts";
    fs::create_symlink(target, link);
    EXPECT_TRUE(rs::check_known_host(link, "h", 1, "AA").has_value());
    EXPECT_TRUE(rs::check_known_host(dir.path / "x", "h", 1, "").has_value());
}

// XDG_CONFIG_HOME is restored afterwards, or unset again if it was unset, so later tests see the
// original environment.
TEST(KnownHosts, DefaultPathFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/some/where", 1);
    EXPECT_EQ(rs::default_known_hosts_path(), fs::path("/some/where/glasshand/known_hosts"));
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// Refused hosts include one starting with "/", one starting with "|", ones with control characters
// (newline, DEL) and the empty string. An embedded NUL in host, user, password or domain is
// refused as well.
TEST(ConnectParameters, RefusesHostsFreeRdpWouldMisreadAndEmbeddedNuls) {
    struct Case {
        std::string host, user, password;
        std::optional<std::string> domain;
        bool refused;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"10.0.0.1", "u", "p", std::nullopt, false},
        {"rdp.example.com", "u", "", "CORP", false},
        {"::1", "u", "p", std::nullopt, false},
        {"/tmp/socket", "u", "p", std::nullopt, true},
        {"|3", "u", "p", std::nullopt, true},
        {"host\nname", "u", "p", std::nullopt, true},
        {"host\x7f", "u", "p", std::nullopt, true},
        {"", "u", "p", std::nullopt, true},
        {"host\0evil"s, "u", "p", std::nullopt, true},
        {"host", "u\0x"s, "p", std::nullopt, true},
        {"host", "u", "pass\0word"s, std::nullopt, true},
        {"host", "u", "p", "DOM\0AIN"s, true},
    };
    for (const auto& c : cases) {
        rs::engine::Config config;
        config.host = c.host;
        config.username = c.user;
        config.password = c.password;
        config.domain = c.domain;
        const auto refusal = rs::engine::validate(config);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.host;
        // Skips "p" and the empty password, which could show up in any message by chance; any
        // other password must never be quoted in a refusal.
        if (refusal && !c.password.empty() && c.password != "p") {
            EXPECT_EQ(refusal->find(c.password), std::string::npos) << "password shown";
        }
    }
}

}  // namespace
