// The FreeRDP 2 workarounds; freerdp_workarounds.hpp says what each does, why, and how to remove it.
#include "freerdp_workarounds.hpp"

#include "freerdp_log.hpp"

#include <freerdp/error.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/winsock.h>

#include <dlfcn.h>

#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>

namespace glasshand_daemon::rdp_session::engine {

// ---- 1. Connection-step pauses ----------------------------------------------------------------

namespace {
thread_local rdpContext* t_connecting = nullptr;
}  // namespace

ConnectWaitScope::ConnectWaitScope(rdpContext* context) { t_connecting = context; }
ConnectWaitScope::~ConnectWaitScope() { t_connecting = nullptr; }

}  // namespace glasshand_daemon::rdp_session::engine

// Takes precedence over winpr's Sleep for FreeRDP's calls (the daemon library exports it). While a
// session's own thread connects it waits on the connection's event handles; everywhere else it
// sleeps as winpr's does.
extern "C" WINPR_API VOID Sleep(DWORD milliseconds) {
    using namespace glasshand_daemon::rdp_session::engine;
    if (rdpContext* context = t_connecting; context != nullptr && milliseconds > 0) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        const DWORD n = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS);
        if (n > 0) {
            WaitForMultipleObjects(n, handles, FALSE, milliseconds);
            return;
        }
    }
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

namespace glasshand_daemon::rdp_session::engine {

// ---- 2. Ending a stalled connect ----------------------------------------------------------------

namespace {

bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

}  // namespace

bool shut_down_connect_socket(int fd, const std::vector<sockaddr_storage>& server) {
    if (fd < 0) return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    for (const auto& addr : server) {
        if (same_endpoint(peer, addr)) return ::shutdown(fd, SHUT_RDWR) == 0;
    }
    return false;
}

namespace {
thread_local std::atomic<int>* t_connect_socket = nullptr;
}  // namespace

ConnectSocketNote::ConnectSocketNote(std::atomic<int>& fd) { t_connect_socket = &fd; }
ConnectSocketNote::~ConnectSocketNote() { t_connect_socket = nullptr; }

}  // namespace glasshand_daemon::rdp_session::engine

// Takes precedence over winpr's WSAEventSelect for FreeRDP's calls (the daemon library exports it)
// and passes every call on to it. On a thread that connects a session, the socket is noted first:
// FreeRDP's transport sets up each socket it connects this way before it reads from it.
extern "C" WINPR_API int WSAEventSelect(SOCKET s, WSAEVENT event, LONG network_events) {
    using Select = int (*)(SOCKET, WSAEVENT, LONG);
    static const auto winpr = reinterpret_cast<Select>(::dlsym(RTLD_NEXT, "WSAEventSelect"));
    using namespace glasshand_daemon::rdp_session::engine;
    if (std::atomic<int>* note = t_connect_socket; note != nullptr && s <= static_cast<SOCKET>(INT_MAX)) {
        note->store(static_cast<int>(s));
    }
    if (winpr == nullptr) return SOCKET_ERROR;
    return winpr(s, event, network_events);
}

namespace glasshand_daemon::rdp_session::engine {

// ---- 3. FreeRDP's own second logon attempt --------------------------------------------------------

TransportFailureWatch::TransportFailureWatch(std::function<void()> on_failure) {
    // FreeRDP logs the error's name when it records the error (freerdp_set_last_error_ex).
    const char* name = freerdp_get_last_error_name(FREERDP_ERROR_CONNECT_TRANSPORT_FAILED);
    set_thread_error_observer([name = std::string(name != nullptr ? name : "ERRCONNECT_CONNECT_TRANSPORT_FAILED"),
                               on_failure = std::move(on_failure)](std::string_view text) {
        if (text.find(name) != std::string_view::npos) on_failure();
    });
}

TransportFailureWatch::~TransportFailureWatch() { set_thread_error_observer(nullptr); }

void forget_accepted_certificate(rdpSettings* settings) {
    freerdp_settings_set_string(settings, FreeRDP_AcceptedCert, nullptr);
    freerdp_settings_set_uint32(settings, FreeRDP_AcceptedCertLength, 0);
}

}  // namespace glasshand_daemon::rdp_session::engine
