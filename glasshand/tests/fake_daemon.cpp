// A stand-in session daemon for the client's tests. Started as
//   fake_daemon --session NAME session daemon
// it creates /tmp/glasshand/NAME with pid and socket and answers request lines:
//   ping -> pong, session_info -> session info, shutdown -> ok and exit,
//   anything else -> a clipboard answer holding the request line.
// FAKE_DAEMON_MODE=silent never answers; with FAKE_DAEMON_FAIL_INFO set,
// session_info is answered with a failure. FAKE_DAEMON_REPORT names a file that
// receives what the process was started with (arguments, descriptors, signal
// state, session leadership, whether GLASSHAND_PASSWORD was set) and one line
// per accepted connection.
// A ready pipe named by GLASSHAND_READY_FD gets its byte once the socket listens;
// FAKE_DAEMON_READY=ignore leaves it untouched (a daemon that does not know it),
// FAKE_DAEMON_READY=close closes it at once and listens only 300 ms later.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// environ is walked directly below so that every LD_BIND_NOW entry gets reported, not only the
// first one that getenv would return.
extern char** environ;

namespace {

// An empty path turns reporting off. main sets it first so that every later startup line is
// recorded.
std::string report_path;

// Opens in append mode on each call and closes when f leaves scope. Each line is therefore on disk
// before the next step runs, and earlier lines in the file are kept.
void report(const std::string& line) {
    if (report_path.empty()) return;
    std::ofstream f(report_path, std::ios::app);
    f << line << "\n";
}

std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Loops because write may accept fewer bytes than asked. It stops without reporting on an error or
// a zero-byte write, so a peer that closed early just gets a truncated reply.
void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* r = std::getenv("FAKE_DAEMON_REPORT")) report_path = r;
    // silent is true only when the variable exists and equals exactly "silent".
    const bool silent = std::getenv("FAKE_DAEMON_MODE") && std::string(std::getenv("FAKE_DAEMON_MODE")) == "silent";
    for (int i = 1; i < argc; ++i) report("arg=" + std::string(argv[i]));
    // Lists this process's open descriptors through /proc. The descriptor held by the directory
    // stream itself is skipped, as are the dot entries, so the report shows only what the process
    // was started with.
    if (DIR* d = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
            char target[256] = {0};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            // readlink adds no terminator, so the returned length builds the string and one byte
            // of the buffer stays spare. A failed lookup is reported as "?".
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            report(std::string("fd=") + e->d_name + " " + (n > 0 ? std::string(target, n) : "?"));
        }
        ::closedir(d);
    }
    {
        // Copies the kernel's SigIgn and SigBlk mask lines verbatim, so a test can see which
        // signals were left ignored or blocked at start.
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) report(line);
    }
    // getsid(0) equals the pid only when this process leads its own session.
    report(std::string("session_leader=") + (::getsid(0) == ::getpid() ? "yes" : "no"));
    // Records only whether the variable is set, never its value.
    report(std::string("password_env=") + (std::getenv("GLASSHAND_PASSWORD") ? "present" : "absent"));
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_BIND_NOW=", 12) == 0) report(std::string("bind_env=") + (*e + 12));
    const char* ready_env = std::getenv("GLASSHAND_READY_FD");
    report(std::string("ready_env=") + (ready_env ? ready_env : "absent"));
    const std::string ready_mode = std::getenv("FAKE_DAEMON_READY") ? std::getenv("FAKE_DAEMON_READY") : "";
    // atoi gives 0 for a non-numeric value. The > 2 checks below then treat that as no pipe, so
    // descriptors 0 to 2 are never closed or written.
    const int ready_fd = ready_env ? std::atoi(ready_env) : -1;
    // This runs before argument checks and before any socket exists. A waiting client sees
    // end-of-file with no byte, then about 300 ms with nothing listening.
    if (ready_fd > 2 && ready_mode == "close") {
        ::close(ready_fd);
        ::usleep(300 * 1000);
    }

    // Distinct exit codes 3, 4 and 5 tell a test which setup step stopped. Only the argument count
    // and argv[1] are checked here.
    if (argc != 5 || std::string(argv[1]) != "--session") return 3;
    const std::string name = argv[2];
    const std::string base = "/tmp/glasshand";
    const std::string dir = base + "/" + name;
    ::mkdir(base.c_str(), 0700);
    // The first mkdir's result is ignored because the base may already exist. EEXIST is accepted
    // so a restart can reuse the session directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return 4;
    const std::string sock_path = dir + "/socket";
    ::unlink(sock_path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes; the zeroed addr supplies the terminator.
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 5;
    {
        // The pid file is written only after listen succeeds, so once it exists a connect can
        // succeed.
        std::ofstream pid(dir + "/pid");
        pid << ::getpid() << "\n";
    }
    report("listening");
    // Default mode only: the single byte R goes out after listening and after the pid file. Mode
    // "ignore" leaves the descriptor open and unwritten.
    if (ready_fd > 2 && ready_mode.empty()) {
        write_all(ready_fd, "R");
        ::close(ready_fd);
    }

    // Maps each connected descriptor to bytes received but not yet ended by a newline.
    std::map<int, std::string> clients;
    int accepted = 0;
    while (true) {
        // The poll set is rebuilt from the map every round, so descriptors erased below never
        // reappear. Index 0 is always the listener.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const auto& [fd, buf] : clients) fds.push_back({fd, POLLIN, 0});
        // Any poll error, such as an interrupted call, just retries. The -1 timeout waits with no
        // limit.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            int c = ::accept(listener, nullptr, nullptr);
            if (c >= 0) {
                clients[c] = "";
                report("connection=" + std::to_string(++accepted));
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            // POLLHUP is included so a closed peer is read, returns 0 and is dropped.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            int fd = fds[i].fd;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fd);
                clients.erase(fd);
                continue;
            }
            // A partial line waits in the buffer for more data. Example: receiving "a\nb" answers
            // "a" and keeps "b".
            std::string& pending = clients[fd];
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                report("request=" + line);
                // Silent mode still consumes and reports each request but writes nothing back.
                if (silent) continue;
                // Matching is a substring search on the raw line, tried in this order. A line
                // holding both the ping and session_info type strings therefore gets pong.
                if (line.find("\"type\":\"ping\"") != std::string::npos) {
                    write_all(fd, "{\"success\":true,\"data\":{\"type\":\"pong\"}}\n");
                } else if (line.find("\"type\":\"session_info\"") != std::string::npos &&
                           std::getenv("FAKE_DAEMON_FAIL_INFO")) {
                    write_all(fd, "{\"success\":false,\"error\":{\"code\":\"stale_ref\",\"message\":\"no info\"}}\n");
                } else if (line.find("\"type\":\"session_info\"") != std::string::npos) {
                    // The pid is this process's own, so a test can compare it with the pid file.
                    write_all(fd, "{\"success\":true,\"data\":{\"type\":\"session_info\",\"name\":\"" + name +
                                      "\",\"state\":\"connected\",\"host\":\"fake-host\",\"pid\":" +
                                      std::to_string(::getpid()) + ",\"uptime_secs\":1}}\n");
                } else if (line.find("\"type\":\"screenshot\"") != std::string::npos) {
                    write_all(fd,
                              "{\"success\":true,\"data\":{\"type\":\"screenshot\",\"width\":2,\"height\":3,"
                              "\"format\":\"png\",\"base64\":\"aGVsbG8=\"}}\n");
                } else if (line.find("\"type\":\"locate\"") != std::string::npos) {
                    write_all(fd,
                              "{\"success\":true,\"data\":{\"type\":\"locate_result\",\"matches\":[{\"text\":\"Save\","
                              "\"x\":20,\"y\":20,\"width\":40,\"height\":12,\"center_x\":40,\"center_y\":26}],"
                              "\"total_words\":5}}\n");
                } else if (line.find("\"type\":\"drive\"") != std::string::npos) {
                    write_all(
                        fd,
                        "{\"success\":false,\"error\":{\"code\":\"not_connected\",\"message\":\"Not connected\"}}\n");
                } else if (line.find("\"type\":\"shutdown\"") != std::string::npos) {
                    // Replies before removing the socket, pid file and directory. Returning then
                    // ends the process, which drops every other client.
                    write_all(fd, "{\"success\":true,\"data\":{\"type\":\"ok\"}}\n");
                    ::unlink(sock_path.c_str());
                    ::unlink((dir + "/pid").c_str());
                    ::rmdir(dir.c_str());
                    return 0;
                } else {
                    // Any unmatched line, including one with no recognised type, is echoed back
                    // escaped as clipboard text.
                    write_all(fd, "{\"success\":true,\"data\":{\"type\":\"clipboard\",\"text\":\"" + json_escape(line) +
                                      "\"}}\n");
                }
            }
        }
    }
}
