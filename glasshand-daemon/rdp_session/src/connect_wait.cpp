// FreeRDP's connection sequence pauses 100 ms (winpr's Sleep) between its
// steps instead of waiting for the server's next message. While a session's
// own thread connects, this definition of Sleep (it takes precedence over
// winpr's for FreeRDP's calls) waits on the connection's event handles
// instead: the step goes on as soon as the server has answered. Everywhere
// else it sleeps as winpr's does.
#include "engine_impl.hpp"

#include <time.h>

namespace glasshand_daemon::rdp_session::engine {

namespace {
thread_local rdpContext* t_connecting = nullptr;
}  // namespace

ConnectWaitScope::ConnectWaitScope(rdpContext* context) { t_connecting = context; }
ConnectWaitScope::~ConnectWaitScope() { t_connecting = nullptr; }

}  // namespace glasshand_daemon::rdp_session::engine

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
