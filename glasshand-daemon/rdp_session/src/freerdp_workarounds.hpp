// Every place where the session works around FreeRDP 2's own behaviour, in one module. Each
// workaround rests on how FreeRDP 2.11 works inside, not on its documented interface: when FreeRDP
// changes, this is the file to re-verify. The build accepts only the FreeRDP versions listed in
// rdp_session/freerdp_version.cmake (configure fails with a message naming this file otherwise).
//
// Checked on: FreeRDP 2.11.7 (Debian 12, libfreerdp2-2 2.11.7+dfsg1-6~deb12u2).
//
// 1. Connection-step pauses (ConnectWaitScope, and the exported `Sleep` in the .cpp).
//    What: while a session's thread runs freerdp_connect, winpr's Sleep is replaced by a wait on
//    the connection's event handles, so each step goes on as soon as the server has answered.
//    Why: FreeRDP's connection sequence sleeps 100 ms between steps instead of waiting for the
//    server (rdp_client_connect's wait for activation, and the same wait after a server's
//    Deactivate All): about 1.1 s of a 1.5 s connect. The daemon library exports `Sleep`
//    (daemon_library.map) so that FreeRDP's calls bind to it instead of winpr's.
//    Checked by: bench/bench.sh (the "first shot" row against `xfreerdp +auth-only`).
//    Remove: delete ConnectWaitScope and `Sleep` here and `Sleep` from daemon_library.map once
//    FreeRDP waits on its transport between steps (FreeRDP 3 does); connects get slower, not wrong.
//
// 2. Ending a stalled connect (ConnectSocketNote, shut_down_connect_socket, and the exported
//    `WSAEventSelect` in the .cpp).
//    What: while a session's thread runs freerdp_connect, each socket that FreeRDP's transport sets
//    up through winpr's WSAEventSelect (it does so for every TCP connection it opens, before it
//    reads from it) is noted for that connect, on that thread. The connect's watchdog shuts down
//    the noted socket when its peer is the server.
//    Why: FreeRDP's blocking reads during the connection sequence (the X.224 answer, the TLS
//    handshake, CredSSP) never look at the abort event that freerdp_abort_connect sets: a server
//    that accepts the TCP connection and then stays silent would hold them as long as it lives.
//    A read on a socket that is shut down ends at once, and the connect fails.
//    Only the descriptor number crosses threads: the watchdog never reads FreeRDP's transport,
//    which the connecting thread may replace or free at any time (FreeRDP's own retry does). The
//    socket is shut down only when its peer is one of the server's addresses, so a descriptor
//    number that was closed and reused meanwhile is left alone.
//    Checked by: ServerTest.StalledPeersTimeOut, ConnectWatchdog.ReadsNothingOfFreeRdpWhileAConnectStalls,
//    RealDaemon.EndsDuringAConnectWithoutLeavingFilesBehind.
//    Remove: once freerdp_abort_connect also ends reads in progress (FreeRDP 3's transport checks
//    it), drop the note, `WSAEventSelect` (and its line in daemon_library.map) and the call in
//    Engine::watch_connect_deadline, and keep freerdp_abort_connect.
//
// 3. FreeRDP's own second logon attempt (TransportFailureWatch, forget_accepted_certificate).
//    What: the connect watches FreeRDP's error log lines on its thread; once the transport fails
//    after the certificate was accepted (ERRCONNECT_CONNECT_TRANSPORT_FAILED, how a rejected NLA
//    password shows), the certificate check of the retry refuses, before credentials are sent.
//    Why: freerdp_connect retries the whole connection once by itself after that failure
//    (freerdp_reconnect), which would count a wrong password twice against the account; the only
//    sign of the failure before the retry starts is the error line FreeRDP logs when it records it.
//    forget_accepted_certificate makes FreeRDP ask again at the retry (it skips the check for a
//    certificate it accepted earlier in the same connect).
//    Checked by: ShadowTest.WrongPasswordFailsAfterOneLogonAttempt (one logon attempt in the
//    server's log).
//    Remove: when FreeRDP lets a client turn that retry off or reports the failure through a
//    callback, use that instead and drop the watch (freerdp_log's thread observer then has no user).
//
// Assumptions about FreeRDP 2 that live beside the code they shape (re-verify them too):
// - rdpdr's drive hot-plug watcher and winpr's serial ports are the only FreeRDP code that hands
//   descriptors to select(), and neither starts in the daemon (src/process_setup.cpp).
// - FreeRDP treats the drive paths "*" and "DynamicDrives" specially: every drive gets a neutral
//   placeholder path (rdpdr/src/device.cpp, freerdp_drive_placeholder_path).
// - The dynamic-channel plug-in entry sees only the settings: it reaches its session through the
//   settings' `instance` (channels.cpp).
#pragma once

#include <freerdp/freerdp.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace glasshand_daemon::rdp_session::engine {

// 1. While it lives, FreeRDP's pauses between connection steps on this thread wait on `context`'s
// event handles instead of sleeping.
class ConnectWaitScope {
public:
    explicit ConnectWaitScope(rdpContext* context);
    ~ConnectWaitScope();
    ConnectWaitScope(const ConnectWaitScope&) = delete;
    ConnectWaitScope& operator=(const ConnectWaitScope&) = delete;
};

// 2. While it lives, each socket FreeRDP sets up on this thread for its connection is stored in
// `fd` (the last one wins; -1 is never stored).
class ConnectSocketNote {
public:
    explicit ConnectSocketNote(std::atomic<int>& fd);
    ~ConnectSocketNote();
    ConnectSocketNote(const ConnectSocketNote&) = delete;
    ConnectSocketNote& operator=(const ConnectSocketNote&) = delete;
};

// 2. Shuts down the socket `fd` when its peer is one of `server`: a blocking read of the connection
// sequence then ends at once. True when it was shut down. Safe from any thread.
bool shut_down_connect_socket(int fd, const std::vector<sockaddr_storage>& server);

// 3. While it lives, `on_failure` runs on this thread each time FreeRDP reports that the
// connection's transport failed (FREERDP_ERROR_CONNECT_TRANSPORT_FAILED).
class TransportFailureWatch {
public:
    explicit TransportFailureWatch(std::function<void()> on_failure);
    ~TransportFailureWatch();
    TransportFailureWatch(const TransportFailureWatch&) = delete;
    TransportFailureWatch& operator=(const TransportFailureWatch&) = delete;
};

// 3. Makes FreeRDP check the server's certificate again at its next attempt of this connect.
void forget_accepted_certificate(rdpSettings* settings);

}  // namespace glasshand_daemon::rdp_session::engine
