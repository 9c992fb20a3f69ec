// Test RDP server for glasshand's tests. Listens on 127.0.0.1 only, reports its port on stdout as a
// JSON line, logs what the client sends as JSON lines and is driven by JSON commands on stdin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <freerdp/channels/channels.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>
#include <winpr/wtsapi.h>
#include <winpr/ssl.h>

#include "common.hpp"
#include "session.hpp"

namespace {

using peer::json;

peer::Config g_config;
// Settings filled by parse_args before any session exists; every Session is built from this one
// object.
std::mutex g_sessions_mutex;
// Sessions kept in creation order, so later entries have higher ids; find_session relies on this
// when it searches from the back for the newest active one.
std::vector<std::unique_ptr<peer::Session>> g_sessions;
int g_next_session = 1;
// Manual-reset event, unsignalled at creation; setting it wakes the accept loop's wait at once
// instead of after its 1000 ms timeout.
HANDLE g_stop_event = nullptr;
// Written from the signal thread, the control thread and main, hence atomic; nothing ever sets it
// back to false.
std::atomic<bool> g_stopping{false};

// Runs for each accepted connection under the sessions lock. A connection arriving after shutdown
// began is freed at once instead of getting a session, and TRUE is still returned. Ended sessions
// are pruned here, so the list only grows with live connections.
BOOL on_peer_accepted(freerdp_listener*, freerdp_peer* client) {
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    if (g_stopping) {
        freerdp_peer_free(client);
        return TRUE;
    }
    // Forget sessions that have ended.
    for (auto it = g_sessions.begin(); it != g_sessions.end();) {
        // A finished session is joined before erase, so its thread has been waited for before the
        // unique_ptr destroys the object.
        if ((*it)->finished()) {
            (*it)->join();
            it = g_sessions.erase(it);
        } else {
            ++it;
        }
    }
    // Ids start at 1 and are never reused, so a test's "session": N keeps naming the same
    // connection even after older ones are pruned.
    auto s = std::make_unique<peer::Session>(g_next_session++, client, g_config);
    s->start();
    g_sessions.push_back(std::move(s));
    return TRUE;
}

// Reached from the quit command, the end of stdin and the signal thread; setting the event as well
// as the flag lets the accept loop notice without waiting out its timeout.
void request_stop() {
    g_stopping = true;
    SetEvent(g_stop_event);
}

// Picks the session a command is meant for: "session": N, or else the newest active one.
peer::Session* find_session(const json& cmd, std::string& err) {
    // The caller must hold g_sessions_mutex. An explicit id that names a finished session is
    // reported as missing. Without an id, a session that is neither finished nor active is
    // skipped: with session 1 active and session 2 not yet active, the command goes to 1.
    if (cmd.contains("session")) {
        if (!cmd["session"].is_number_integer()) {
            err = "'session' must be an integer";
            return nullptr;
        }
        int want = cmd["session"].get<int>();
        for (auto& s : g_sessions)
            if (s->id() == want && !s->finished()) return s.get();
        err = "no such session";
        return nullptr;
    }
    for (auto it = g_sessions.rbegin(); it != g_sessions.rend(); ++it)
        if ((*it)->active()) return it->get();
    err = "no active session";
    return nullptr;
}

void handle_line(const std::string& line) {
    // Lines holding only spaces, tabs or CRs are ignored without any reply.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    json cmd;
    try {
        cmd = json::parse(line);
    } catch (const std::exception& e) {
        peer::emit_error(json(), std::string("invalid JSON: ") + e.what());
        return;
    }
    if (!cmd.is_object() || !cmd.contains("cmd") || !cmd["cmd"].is_string()) {
        peer::emit_error(cmd, "a command is an object with a string 'cmd'");
        return;
    }
    const std::string name = cmd["cmd"].get<std::string>();
    if (name == "quit") {
        peer::emit_reply(cmd, true);
        request_stop();
        return;
    }
    if (name == "ping") {
        peer::emit_reply(cmd, true);
        return;
    }
    // quit and ping are answered before this lock, so they never wait on it.
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    if (name == "sessions") {
        json list = json::array();
        for (auto& s : g_sessions)
            list.push_back({{"session", s->id()}, {"active", s->active()}, {"finished", s->finished()}});
        peer::emit_reply(cmd, true, {{"sessions", list}});
        return;
    }
    std::string err;
    peer::Session* s = find_session(cmd, err);
    if (!s) {
        peer::emit_error(cmd, err);
        return;
    }
    // The session gets the parsed command; this thread emits no reply for it here.
    s->post(cmd);
}

// Runs on a detached thread until quit sets the flag or stdin reaches end of input or fails.
void control_loop() {
    std::string line;
    while (!g_stopping && std::getline(std::cin, line)) handle_line(line);
    // End of input ends the server: a test that dies cannot leave it running.
    request_stop();
}

// Only this thread takes the blocked signals, through sigwait; it handles one signal and then
// ends.
void signal_loop(sigset_t set) {
    int sig = 0;
    sigwait(&set, &sig);
    if (!g_stopping) request_stop();
}

void usage() {
    std::fprintf(stderr,
                 "usage: glasshand-test-rdp-server --cert FILE --key FILE --sam FILE\n"
                 "         [--security any|tls|nla] [--size WxH] [--port N] [--agent-channel NAME]\n"
                 "         [--unicode-input on|off]\n"
                 "Listens on 127.0.0.1 (port 0 or absent: a free port). Commands are JSON lines on stdin.\n");
}

// Every flag needs a value. An unknown flag, a flag without its value, or a value its check
// rejects fails the whole parse, and main then prints usage and exits with 2. A repeated flag
// keeps its last value.
bool parse_args(int argc, char** argv, int& port) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--cert" && next(v))
            g_config.cert_file = v;
        else if (a == "--key" && next(v))
            g_config.key_file = v;
        else if (a == "--sam" && next(v))
            g_config.sam_file = v;
        else if (a == "--security" && next(v) && (v == "any" || v == "tls" || v == "nla"))
            g_config.security = v;
        else if (a == "--agent-channel" && next(v) && !v.empty() && v.size() < 256)
            g_config.agent_channel = v;
        else if (a == "--unicode-input" && next(v) && (v == "on" || v == "off"))
            g_config.unicode_input = v == "on";
        else if (a == "--size" && next(v)) {
            unsigned w = 0, h = 0;
            char extra = 0;
            // "800x600" gives two conversions and passes; "800x600p" fills extra, gives three and
            // fails; "32x32" fails the 64 minimum.
            if (std::sscanf(v.c_str(), "%ux%u%c", &w, &h, &extra) != 2 || w < 64 || h < 64 || w > 8192 || h > 8192)
                return false;
            g_config.width = w;
            g_config.height = h;
        } else if (a == "--port" && next(v)) {
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            // end points at the first character strtol did not use, so "80a" leaves *end at 'a'
            // and is rejected.
            if (!end || *end || p < 0 || p > 65535) return false;
            port = int(p);
        } else {
            return false;
        }
    }
    // Only cert, key and sam are required; the other settings keep their Config defaults when
    // absent.
    return !g_config.cert_file.empty() && !g_config.key_file.empty() && !g_config.sam_file.empty();
}

void quiet_freerdp_log() {
    // FreeRDP logs to stdout by default; stdout belongs to the JSON lines.
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CONSOLE);
    wLogAppender* appender = WLog_GetLogAppender(root);
    WLog_ConfigureAppender(appender, "outputstream", const_cast<char*>("stderr"));
    // A WLOG_LEVEL set in the environment keeps its own level; otherwise only errors get through.
    if (!getenv("WLOG_LEVEL")) WLog_SetLogLevel(root, WLOG_ERROR);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    if (!parse_args(argc, argv, port)) {
        usage();
        return 2;
    }
    // Checked up front, so a wrong path gives a clear message and exit code 2 before any socket or
    // thread exists.
    for (const auto* f : {&g_config.cert_file, &g_config.key_file, &g_config.sam_file}) {
        if (access(f->c_str(), R_OK) != 0) {
            std::fprintf(stderr, "cannot read %s: %s\n", f->c_str(), std::strerror(errno));
            return 2;
        }
    }

    // Signals are taken by one thread; every other thread blocks them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocked before any thread is created, because new threads inherit the mask; otherwise a
    // signal could reach another thread and, by its default action, end the process without the
    // "stopped" event.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SIGPIPE ignored, writing to a peer or stdout whose reader has gone fails with EPIPE
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    quiet_freerdp_log();
    winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());

    // The socket is made here so it can be bound to loopback only and its port read back; the
    // listener then adopts it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        close(fd);
        return 1;
    }
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks a free port at bind, and getsockname reads it back, so the
    // listening event reports the real number.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);

    freerdp_listener* listener = freerdp_listener_new();
    if (!listener) return 1;
    listener->PeerAccepted = on_peer_accepted;
    if (!listener->OpenFromSocket(listener, fd)) {
        std::fprintf(stderr, "listener refused the socket\n");
        return 1;
    }
    // Created before the threads start, because request_stop sets it.
    g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    std::thread sig_thread(signal_loop, set);
    sig_thread.detach();

    // Emitted only once the listener owns the socket, so a test that reads this line can connect
    // at once; stdin commands are read only after it.
    peer::emit_event("listening", {{"host", "127.0.0.1"},
                                   {"port", port},
                                   {"pid", int(getpid())},
                                   {"security", g_config.security},
                                   {"width", g_config.width},
                                   {"height", g_config.height}});

    std::thread control(control_loop);
    control.detach();

    while (!g_stopping) {
        // 33 slots: at most 32 listener handles plus the stop event. The 1000 ms timeout rechecks
        // g_stopping even if no handle fires.
        HANDLE handles[33];
        DWORD count = listener->GetEventHandles(listener, handles, 32);
        handles[count++] = g_stop_event;
        WaitForMultipleObjects(count, handles, FALSE, 1000);
        if (g_stopping) break;
        if (!listener->CheckFileDescriptor(listener)) {
            std::fprintf(stderr, "listener failed\n");
            break;
        }
    }

    // The listener is closed first so no peer arrives during shutdown. g_stopping is set again
    // under the lock so an on_peer_accepted already waiting for that lock frees its peer instead
    // of adding it to the emptied list.
    listener->Close(listener);
    freerdp_listener_free(listener);
    std::vector<std::unique_ptr<peer::Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(g_sessions_mutex);
        g_stopping = true;
        // Swapping the list out under the lock lets the joins below run without holding it, so the
        // control thread is not stalled by them.
        sessions.swap(g_sessions);
    }
    // Every session is asked to stop before any is joined, so they wind down together instead of
    // one after another.
    for (auto& s : sessions) s->request_stop();
    for (auto& s : sessions) s->join();
    sessions.clear();
    peer::emit_event("stopped");
    // The control thread may still sit in a blocking read of stdin: leave without waiting for it.
    std::fflush(stdout);
    // _exit skips static destructors and atexit handlers, so globals such as g_sessions_mutex are
    // not destroyed while detached threads may still use them.
    _exit(0);
}
