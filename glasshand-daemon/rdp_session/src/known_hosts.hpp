#pragma once
// Trust on first use for RDP server certificates: the first connection to a
// host:port pins the certificate's SHA-256 fingerprint in a per-user file
// (mode 0600); a later connection that offers another certificate is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glasshand_daemon::rdp_session {

// $XDG_CONFIG_HOME/glasshand/known_hosts, or ~/.config/glasshand/known_hosts.
std::filesystem::path default_known_hosts_path();

// "host:port", with brackets around an IPv6 literal.
std::string known_host_key(std::string_view host, std::uint16_t port);

// SHA-256 of the DER form of a PEM certificate, as upper-case hex pairs joined
// by ':'. Empty when the PEM does not parse.
std::string certificate_sha256_from_pem(const std::uint8_t* pem, std::size_t length);

// Checks the fingerprint against the pinned one and pins it when the host is
// new. Returns an error text when the certificate must be refused (changed
// certificate, unusable file); nullopt when it is trusted.
std::optional<std::string> check_known_host(const std::filesystem::path& file, std::string_view host,
                                            std::uint16_t port, std::string_view fingerprint);

}  // namespace glasshand_daemon::rdp_session
