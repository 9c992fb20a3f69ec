// The connect: resolution, certificate pinning, the connection sequence with its
// deadline and abort, activation, and the failure texts.
#include "engine_impl.hpp"

namespace glasshand_daemon::rdp_session::engine {
std::string error_text(UINT32 code) {
    const char* name = freerdp_get_last_error_name(code);
    const char* text = freerdp_get_last_error_string(code);
    return std::string("[") + (name ? name : "unknown") + "] " + (text ? text : "");
}

namespace {

BOOL no_prompt(freerdp*, char**, char**, char**) { return TRUE; }

// The local address of the session's TCP connection `fd` ("ip:port", "[ip6]:port"); FreeRDP's own
// record of the client address (without the port) when the socket cannot be read.
std::string local_tcp_address(int fd, rdpContext* context) {
    if (fd >= 0) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        char ip[INET6_ADDRSTRLEN] = {};
        char port[16] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) &&
            ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, ip, sizeof ip, port, sizeof port,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            return addr.ss_family == AF_INET6 ? "[" + std::string(ip) + "]:" + port : std::string(ip) + ":" + port;
        }
    }
    const char* ip = freerdp_settings_get_string(context->settings, FreeRDP_ClientAddress);
    return ip != nullptr ? ip : "unknown";
}

// Called once the TLS handshake has the server's certificate: the first point
// after the TCP connect at which FreeRDP hands control back.
int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD) {
    Engine* e = engine_of(instance);
    if (e->block_retry) return 0;  // a second logon attempt is never made
    spdlog::debug("TCP connection established from {}", local_tcp_address(e->connect_socket.load(), instance->context));
    const std::string fingerprint = certificate_sha256_from_pem(data, length);
    if (auto refused = check_known_host(e->cfg.known_hosts, e->cfg.host, e->cfg.port, fingerprint)) {
        e->cert_failure = Failure{FailureKind::TlsError, *refused};
        return 0;
    }
    e->cert_accepted = true;
    spdlog::debug("TLS connection established");
    return 2;
}

BOOL client_new(freerdp* instance, rdpContext*) {
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->PostDisconnect = post_disconnect;
    instance->Authenticate = no_prompt;
    instance->GatewayAuthenticate = no_prompt;
    instance->VerifyX509Certificate = verify_certificate;
    return TRUE;
}

// ---- connect ------------------------------------------------------------------

std::optional<Failure> resolve(const std::string& host, std::uint16_t port, std::vector<sockaddr_storage>& found) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return Failure{FailureKind::Io, gai_strerror(rc)};
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage a{};
        std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
        found.push_back(a);
    }
    freeaddrinfo(res);
    if (found.empty()) return Failure{FailureKind::Io, "could not resolve to any address"};
    return std::nullopt;
}

// After FreeRDP reports that the connection failed before TLS, find the
// operating system's reason with one plain connect; nullopt when the server
// does accept TCP connections.
std::optional<std::string> tcp_failure_reason(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
        return "could not resolve to any address";
    }
    int err = ECONNREFUSED;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        err = rc == 0 ? 0 : errno;
        ::close(fd);
        if (rc == 0) break;
    }
    freeaddrinfo(res);
    if (err == 0) return std::nullopt;
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::optional<std::string> validate(const Config& c) {
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(c.host)) return "host must not contain a NUL character";
    if (has_nul(c.username)) return "username must not contain a NUL character";
    if (has_nul(c.password.view())) return "password must not contain a NUL character";
    if (c.domain && has_nul(*c.domain)) return "domain must not contain a NUL character";
    if (c.host.empty()) return "host must not be empty";
    if (c.host[0] == '/' || c.host[0] == '|') return "host must be a host name or an IP address";
    for (unsigned char ch : c.host) {
        if (ch < 0x20 || ch == 0x7F) return "host must not contain control characters";
    }
    if (c.width == 0 || c.height == 0) return "desktop width and height must not be 0";
    return std::nullopt;
}

Outcome Engine::do_connect() {
    Outcome out;
    auto fail = [&out](Failure f) {
        out.kind = f.kind;
        out.text = std::move(f.text);
    };
    if (auto f = resolve(cfg.host, cfg.port, server_addresses)) {
        fail(*f);
        return out;
    }
    char tmpl[] = "/tmp/glasshand-rdp-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        fail(Failure{FailureKind::Io, std::strerror(errno)});
        return out;
    }
    config_dir = tmpl;

    RDP_CLIENT_ENTRY_POINTS ep{};
    ep.Size = sizeof(ep);
    ep.Version = RDP_CLIENT_INTERFACE_VERSION;
    ep.ContextSize = sizeof(EngineContext);
    ep.ClientNew = client_new;
    ctx = freerdp_client_context_new(&ep);
    if (ctx == nullptr) {
        const char* home = std::getenv("HOME");
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        if ((home == nullptr || *home == '\0') && (xdg == nullptr || *xdg == '\0')) {
            fail(Failure{FailureKind::ConnectionFailed,
                         "could not create the RDP client: neither HOME nor XDG_CONFIG_HOME is set"});
        } else {
            fail(Failure{FailureKind::ConnectionFailed, "could not create the RDP client"});
        }
        return out;
    }
    reinterpret_cast<EngineContext*>(ctx)->engine = this;
    freerdp_register_addin_provider(addin_provider, 0);

    // From here until the session is active the connect can be aborted from
    // other threads: by its deadline, or because the process is ending. The
    // watchdog starts before the password is handled on this thread: a new
    // thread starts with a copy of its creator's registers.
    {
        std::lock_guard lock(connect_mutex);
        connecting = ctx->instance;
    }
    std::thread watchdog([this] { watch_connect_deadline(); });
    apply_settings(*this, ctx->settings);

    // FreeRDP's own second logon attempt after a rejected NLA password is refused at its
    // certificate check, before any credentials are sent (freerdp_workarounds.hpp, 3).
    BOOL ok = FALSE;
    {
        TransportFailureWatch one_logon_attempt([this] {
            if (!cert_accepted || block_retry) return;
            first_transport_failure = FREERDP_ERROR_CONNECT_TRANSPORT_FAILED;
            block_retry = true;
            forget_accepted_certificate(ctx->settings);
        });
        ConnectWaitScope no_fixed_pauses(ctx);
        ConnectSocketNote socket_for_the_watchdog(connect_socket);
        ok = freerdp_connect(ctx->instance);
    }
    // From here on only FreeRDP's settings hold the password (it may need it while the session
    // lives); the copy this session was started with goes.
    cfg.password.wipe();
    // FreeRDP only needs its private configuration directory while it checks
    // the certificate: remove it now, so that nothing is left behind when the
    // process ends before this thread does.
    remove_config_dir();
    // Over TLS without NLA, freerdp_connect returns before the server has
    // checked the password: the connect has succeeded only once the session is
    // active.
    std::string not_active;
    if (ok && !wait_for_activation(not_active)) ok = FALSE;
    {
        std::lock_guard lock(connect_mutex);
        connect_over = true;
        connecting = nullptr;
    }
    connect_cv.notify_all();
    watchdog.join();

    if (timed_out || aborted) {
        fail(Failure{FailureKind::ConnectionFailed,
                     timed_out ? fmt::format("timed out after {:g} s without an active session",
                                             static_cast<double>(cfg.connect_limit.count()) / 1000.0)
                               : std::string("the daemon is shutting down")});
        return out;
    }
    if (ok) {
        out.ok = true;
        out.width = freerdp_settings_get_uint32(ctx->settings, FreeRDP_DesktopWidth);
        out.height = freerdp_settings_get_uint32(ctx->settings, FreeRDP_DesktopHeight);
        // Set only when the server's input capabilities offer Unicode key events (FreeRDP's own
        // shadow server does not, and drops them).
        out.unicode_input = freerdp_settings_get_bool(ctx->settings, FreeRDP_UnicodeInput);
        return out;
    }

    const UINT32 err = freerdp_get_last_error(ctx);
    if (cert_failure) {
        fail(*cert_failure);
    } else if (setup_failure) {
        fail(Failure{FailureKind::ConnectionFailed, *setup_failure});
    } else if (!not_active.empty()) {
        fail(Failure{FailureKind::ConnectionFailed, not_active});
    } else if (first_transport_failure) {
        // A rejected NLA logon looks exactly like this.
        fail(Failure{FailureKind::ConnectionFailed,
                     error_text(*first_transport_failure) + " The server may have refused the user name or password."});
    } else if (!cert_accepted && (err == FREERDP_ERROR_CONNECT_FAILED || err == FREERDP_ERROR_DNS_NAME_NOT_FOUND ||
                                  err == FREERDP_ERROR_DNS_ERROR || err == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED)) {
        // FreeRDP does not keep the operating system's reason: when the TCP
        // connection itself fails, report that reason.
        if (auto reason = tcp_failure_reason(cfg.host, cfg.port)) {
            fail(Failure{FailureKind::Io, *reason});
        } else {
            fail(Failure{FailureKind::ConnectionFailed, error_text(err)});
        }
    } else if (err == FREERDP_ERROR_TLS_CONNECT_FAILED) {
        fail(Failure{FailureKind::TlsError, error_text(err)});
    } else if (err == FREERDP_ERROR_SUCCESS) {
        // FreeRDP gave no reason. Before the secure channel, that is its own
        // set-up failing (its codecs are sized for the desktop).
        fail(Failure{FailureKind::ConnectionFailed,
                     cert_accepted ? std::string("the server ended the connection during the set-up of the session")
                                   : fmt::format("the RDP client could not be set up for a {}x{} desktop", cfg.width,
                                                 cfg.height)});
    } else {
        fail(Failure{FailureKind::ConnectionFailed, error_text(err)});
    }
    return out;
}

bool Engine::wait_for_activation(std::string& why) {
    // Active means: the capability exchange has ended (FreeRDP's Activated
    // event) and the server has painted the desktop. A server that refuses the
    // logon only after the capability exchange (TLS without NLA) ends the
    // connection in between. A server that paints nothing for a while after
    // activation still counts as connected once that while has passed.
    std::optional<std::chrono::steady_clock::time_point> paint_deadline;
    while (!activated || !painted) {
        if (activated && !paint_deadline) paint_deadline = std::chrono::steady_clock::now() + kFirstPaintWait;
        if (paint_deadline && std::chrono::steady_clock::now() >= *paint_deadline) break;
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        const DWORD n = freerdp_get_event_handles(ctx, handles, MAXIMUM_WAIT_OBJECTS);
        if (n == 0) {
            why = "the connection ended before the session became active";
            return false;
        }
        WaitForMultipleObjects(n, handles, FALSE, 50);
        if (!freerdp_check_event_handles(ctx) || freerdp_shall_disconnect(ctx->instance)) {
            if (setup_failure) return false;
            const UINT32 info = freerdp_error_info(ctx->instance);
            const char* name =
                info != ERRINFO_SUCCESS && info != ERRINFO_NONE ? freerdp_get_error_info_name(info) : nullptr;
            why = "the server ended the connection before the session became active";
            if (name != nullptr) why += std::string(" (") + name + ")";
            why += "; it may have refused the user name or password";
            return false;
        }
    }
    return true;
}

void Engine::abort_connect(bool timeout) {
    {
        std::lock_guard lock(connect_mutex);
        if (connect_over || timed_out || aborted) return;
        if (timeout) {
            timed_out = true;
        } else {
            aborted = true;
        }
    }
    connect_cv.notify_all();
}

// Runs beside the connect: once the deadline passes or an abort is asked for,
// it keeps cancelling the connect until FreeRDP gives up (FreeRDP's own retry
// clears the abort, and its socket is shut down in the next round). A connect
// that is still under way after the abort waits in a read that does not see
// it: its socket, as noted on the connecting thread, is shut down
// (freerdp_workarounds.hpp, 2). Of FreeRDP, only freerdp_abort_connect is called
// here: it sets the connect's abort event and reads nothing of the transport.
void Engine::watch_connect_deadline() {
    std::unique_lock lock(connect_mutex);
    const bool ended = connect_cv.wait_for(lock, cfg.connect_limit, [this] { return connect_over || aborted; });
    if (connect_over) return;
    if (!ended) {
        timed_out = true;
        spdlog::warn("Connect to {}:{} timed out; aborting", cfg.host, cfg.port);
    }
    while (!connect_over) {
        if (connecting != nullptr) freerdp_abort_connect(connecting);
        if (connect_cv.wait_for(lock, std::chrono::milliseconds(100), [this] { return connect_over; })) break;
        shut_down_connect_socket(connect_socket.load(), server_addresses);
    }
}

}  // namespace glasshand_daemon::rdp_session::engine
