// The watchdog of a connect against peers that stall: it ends the connect within its limit, and it
// reads nothing of FreeRDP's transport meanwhile (the connecting thread may replace or free it at
// any time). This binary wraps FreeRDP's freerdp_connect and freerdp_get_event_handles to see which
// threads read the transport: only a thread that runs a connect may.
#include <gtest/gtest.h>

#include "glasshand_daemon/rdp_session.hpp"
#include "engine.hpp"
#include "peer_connect.hpp"
#include "peer_support.hpp"

#include <freerdp/freerdp.h>

#include <dlfcn.h>

#include <atomic>

namespace {

thread_local bool t_connects = false;   // this thread has run freerdp_connect
std::atomic<int> g_reads_elsewhere{0};  // transport reads on threads that never connected

template <class Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" BOOL freerdp_connect(freerdp* instance) {
    static const auto library = next_definition<BOOL (*)(freerdp*)>("freerdp_connect");
    t_connects = true;
    return library(instance);
}

extern "C" DWORD freerdp_get_event_handles(rdpContext* context, HANDLE* events, DWORD count) {
    static const auto library = next_definition<DWORD (*)(rdpContext*, HANDLE*, DWORD)>("freerdp_get_event_handles");
    if (!t_connects) ++g_reads_elsewhere;
    return library(context, events, count);
}

namespace {

namespace rs = glasshand_daemon::rdp_session;
using namespace std::chrono_literals;

TEST(ConnectWatchdog, ReadsNothingOfFreeRdpWhileAConnectStalls) {
    using After = peer_support::SilentPeer::After;
    peer_support::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    peer_support::Runtime rt;
    for (const After after : {After::tcp_connect, After::negotiation}) {
        SCOPED_TRACE(after == After::tcp_connect ? "silent after the TCP connect" : "silent after the negotiation");
        peer_support::SilentPeer peer(after);
        const auto saved = rs::engine::default_connect_limit();
        rs::engine::set_default_connect_limit(1000ms);
        g_reads_elsewhere = 0;
        auto r = rt.run(
            rs::RdpSession::connect(peer_support::connect_config("127.0.0.1", peer.port, "u", "p", 1024, 768)), 60s);
        rs::engine::set_default_connect_limit(saved);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
        EXPECT_TRUE(rs::wait_for_session_threads(10s));
        EXPECT_EQ(g_reads_elsewhere.load(), 0);
    }
}

}  // namespace
