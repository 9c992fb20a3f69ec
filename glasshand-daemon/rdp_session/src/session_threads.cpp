// Session threads: start, the connect limit, abort on exit, and the wait for
// every thread before the process tears down what they use.
#include "engine_impl.hpp"

namespace glasshand_daemon::rdp_session::engine {
namespace {

// Session threads are detached. The process waits for them before it tears
// down logging (wait_for_threads), and at exit waits a little more for those
// still running (a disconnect that is still sending its shutdown PDUs) so that
// they finish before the libraries they use are torn down.
std::mutex g_live_mutex;
std::condition_variable g_live_cv;
std::set<Engine*> g_live_engines;

void wait_for_engines_at_exit() { (void)wait_for_threads(std::chrono::seconds(5)); }

}  // namespace

namespace {
std::atomic<std::int64_t> g_connect_limit_ms{25000};
}  // namespace

std::chrono::milliseconds default_connect_limit() { return std::chrono::milliseconds(g_connect_limit_ms.load()); }

void set_default_connect_limit(std::chrono::milliseconds limit) { g_connect_limit_ms.store(limit.count()); }

void abort_connects() {
    std::lock_guard lock(g_live_mutex);
    for (Engine* e : g_live_engines) e->abort_connect(false);
}

bool wait_for_threads(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_live_mutex);
    return g_live_cv.wait_for(lock, limit, [] { return g_live_engines.empty(); });
}

void start(Config config, Channels channels) {
    static std::once_flag once;
    std::call_once(once, [] {
        // Everything that tears itself down at exit (spdlog, OpenSSL, WinPR's
        // SSL state, WLog) is
        // set up before the exit hook is registered, so the hook runs first.
        (void)spdlog::default_logger_raw();
        OPENSSL_init_crypto(0, nullptr);
        winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
        install_freerdp_log_forwarding();
        std::atexit(wait_for_engines_at_exit);
    });
    auto engine = std::make_unique<Engine>();
    engine->cfg = std::move(config);
    engine->ch = std::move(channels);
    Engine* raw = engine.get();
    {
        std::lock_guard lock(g_live_mutex);
        g_live_engines.insert(raw);
    }
    std::thread([e = std::move(engine)]() mutable {
        e->run();
        std::lock_guard lock(g_live_mutex);
        g_live_engines.erase(e.get());
        e.reset();
        g_live_cv.notify_all();
    }).detach();
}

}  // namespace glasshand_daemon::rdp_session::engine
