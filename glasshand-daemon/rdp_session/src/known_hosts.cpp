/*
 * Pins server certificates on first use in a text file of "key fingerprint" lines.
 * certificate_sha256_from_pem produces the fingerprint and known_host_key the "host:port" key.
 * check_known_host opens the file (creating it if needed), checks its type and owner, takes an
 * exclusive flock and reads it whole. It then compares against the first entry with the same key,
 * or appends a new entry. The lock covers both the read and the append, so callers that also flock
 * the file see each other's entries; closing the descriptor in Fd drops the lock.
 */
#include "known_hosts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace glasshand_daemon::rdp_session {
namespace fs = std::filesystem;

fs::path default_known_hosts_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME or HOME is used; unset, empty or relative values fall
    // through, ending at /tmp/glasshand/known_hosts.
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "glasshand" / "known_hosts";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".config" / "glasshand" / "known_hosts";
    return fs::path("/tmp/glasshand") / "known_hosts";
}

std::string known_host_key(std::string_view host, std::uint16_t port) {
    std::string key;
    // Any colon triggers brackets, so ("::1", 3389) gives "[::1]:3389" while ("srv", 3389) gives
    // "srv:3389", keeping the last colon an unambiguous port separator.
    if (host.find(':') != std::string_view::npos) {
        key = "[" + std::string(host) + "]";
    } else {
        key = std::string(host);
    }
    return key + ":" + std::to_string(port);
}

std::string certificate_sha256_from_pem(const std::uint8_t* pem, std::size_t length) {
    // PEM text over 1 MiB (1u << 20 bytes) is rejected up front, which also keeps the cast to int
    // for BIO_new_mem_buf in range.
    if (pem == nullptr || length == 0 || length > 1u << 20) return {};
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(length));
    if (bio == nullptr) return {};
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // X509_digest hashes the certificate's DER encoding. With SHA-256, md_len is 32, so the loop
    // below yields 32 hex pairs and 31 colons, 95 characters in all.
    const int ok = X509_digest(cert, EVP_sha256(), md, &md_len);
    X509_free(cert);
    if (ok != 1) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < md_len; ++i) {
        if (i != 0) out.push_back(':');
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 0xF]);
    }
    return out;
}

namespace {

std::string errno_text(const std::string& what, const fs::path& p) {
    return what + " " + p.string() + ": " + std::strerror(errno);
}

// Creates the parent directory (0700) when missing.
bool ensure_parent(const fs::path& file, std::string& error) {
    const fs::path dir = file.parent_path();
    std::error_code ec;
    // An empty parent (a bare file name) means the current directory, so there is nothing to
    // create.
    if (dir.empty() || fs::is_directory(dir, ec)) return true;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "Cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    ::chmod(dir.c_str(), 0700);
    return true;
}

// Closes the descriptor on every return path of check_known_host, which also releases the flock
// taken on it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> check_known_host(const fs::path& file, std::string_view host, std::uint16_t port,
                                            std::string_view fingerprint) {
    // An empty fingerprint, which is what a failed certificate_sha256_from_pem returns, is refused
    // before the file is touched.
    if (fingerprint.empty()) return std::string("Server certificate could not be read");
    std::string error;
    if (!ensure_parent(file, error)) return error;

    Fd f;
    // O_NOFOLLOW makes open fail when the last path component is a symlink; O_CREAT with 0600
    // gives an empty file on the very first connection.
    f.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) return errno_text("Cannot open", file);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return errno_text("Cannot stat", file);
    // Checked on the open descriptor, so the type and owner tests apply to exactly the file that
    // is then read and appended to.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return "Refusing to use " + file.string() + ": not a regular file owned by the user";
    }
    // Strips any group or other permission bits from an existing file.
    if ((st.st_mode & 077) != 0) ::fchmod(f.fd, 0600);
    // Several daemons may pin at once: serialise the read-modify-write.
    while (::flock(f.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno_text("Cannot lock", file);
    }

    std::string content;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text("Cannot read", file);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        // Gives up once more than 16 MiB has been read.
        if (content.size() > (16u << 20)) return "Refusing to use " + file.string() + ": file too large";
    }

    const std::string key = known_host_key(host, port);
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string k, fp;
        // Takes the first two whitespace-separated fields of each line as key and fingerprint.
        // Lines with fewer fields and lines for other keys are skipped, extra fields are ignored,
        // and only the first line for this key counts.
        if (!(fields >> k >> fp) || k != key) continue;
        if (fp == fingerprint) return std::nullopt;
        // The same key with another fingerprint is refused, and the text names the entry to delete
        // so the next connection re-pins.
        return "Server certificate for " + key + " has changed (pinned SHA-256 " + fp + ", offered " +
               std::string(fingerprint) + "). If the change is expected, remove the entry \"" + key + "\" from " +
               file.string() + " and connect again";
    }

    std::string entry;
    // When the file does not end in a newline, one is added first so the new entry starts on its
    // own line.
    if (!content.empty() && content.back() != '\n') entry.push_back('\n');
    entry += key + " " + std::string(fingerprint) + "\n";
    // Appends after all existing content, still under the exclusive lock.
    if (::lseek(f.fd, 0, SEEK_END) < 0) return errno_text("Cannot write", file);
    std::size_t done = 0;
    while (done < entry.size()) {
        const ssize_t n = ::write(f.fd, entry.data() + done, entry.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text("Cannot write", file);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(f.fd);
    return std::nullopt;
}

}  // namespace glasshand_daemon::rdp_session
