// Who may answer for the viewer's `localhost`: the viewer holds its port on both loopbacks or does not
// start, and what it leaves in the session directory goes with it.
#include "viewer_fixture.hpp"

#include <glasshand_util/viewer_access.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace gp = glasshand_protocol;
using glasshand_daemon::ViewerConfig;
using glasshand_daemon::ViewerLimits;
using glasshand_daemon::WsServerHandle;
using glasshand_daemon::viewer_testing::free_port;
using glasshand_daemon::viewer_testing::TempDir;

namespace {

// A socket on `address` ("127.0.0.1" or "::1", the latter IPv6 only) and `port`; 0 picks one.
struct RawSocket {
    RawSocket(const std::string& address, std::uint16_t port, bool reuse_address = false) {
        v6 = address.find(':') != std::string::npos;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        const int one = 1;
        if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v6) {
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr);
        } else {
            a4.sin_family = AF_INET;
            a4.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a4.sin_addr);
        }
    }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
    sockaddr* addr() { return v6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a4); }
    socklen_t addr_len() const { return v6 ? sizeof a6 : sizeof a4; }

    // 0 on success, else the errno of the failing call.
    int bind_and_listen() {
        if (fd < 0) return errno;
        if (::bind(fd, addr(), addr_len()) != 0 || ::listen(fd, 8) != 0) return errno;
        return 0;
    }
    std::uint16_t port() {
        socklen_t len = addr_len();
        ::getsockname(fd, addr(), &len);
        return ntohs(v6 ? a6.sin6_port : a4.sin_port);
    }
    // Sends `request` and reads the reply until the peer closes (at most 5 s).
    std::string exchange(const std::string& request) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, addr(), addr_len()) != 0) return "connect: " + std::string(std::strerror(errno));
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return "send failed";
        std::string reply;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        return reply;
    }

    bool v6 = false;
    int fd = -1;
    sockaddr_in a4{};
    sockaddr_in6 a6{};
};

// The error of binding `address`:`port` (listening), 0 when it could be bound.
int bind_error(const std::string& address, std::uint16_t port, bool reuse_address = false) {
    return RawSocket(address, port, reuse_address).bind_and_listen();
}

class ViewerLoopback : public glasshand_daemon::viewer_testing::ViewerFixture {
protected:
    gp::Result<std::shared_ptr<WsServerHandle>> try_start(std::uint16_t port, std::filesystem::path access_file = {}) {
        ViewerConfig config{port, 10, 80, true, ioc.get_executor(), std::move(access_file)};
        ViewerLimits limits;
        limits.frame_tick = false;
        return glasshand_daemon::start_ws_server(config, slot, limits);
    }

    std::string page_request(std::uint16_t port) {
        return "GET /?token=" + glasshand_daemon::viewer_token(*handle) +
               " HTTP/1.1\r\nHost: " + glasshand_util::viewer_host(glasshand_daemon::viewer_label(*handle), port) +
               "\r\n\r\n";
    }
};

TEST_F(ViewerLoopback, TheViewerHoldsItsPortOnBothLoopbacks) {
    const auto port = free_port();
    auto started = try_start(port);
    ASSERT_TRUE(started) << started.error();
    handle = started.value();
    const std::string p = std::to_string(port);
    EXPECT_EQ(count_logs("WebSocket server listening on ws://127.0.0.1:" + p), 1);
    EXPECT_EQ(count_logs("WebSocket server listening on ws://[::1]:" + p), 1);
    for (const char* address : {"127.0.0.1", "::1"}) {
        // Nobody else can take either address, with or without SO_REUSEADDR ...
        for (bool reuse : {false, true}) EXPECT_EQ(bind_error(address, port, reuse), EADDRINUSE) << address << reuse;
        // ... and the viewer answers on both.
        RawSocket client(address, port);
        EXPECT_EQ(client.exchange(page_request(port)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << address;
    }
}

// Another user's listener on [::1]:PORT would receive what a browser sends to localhost:PORT: the
// viewer does not start (the connect still succeeds), and nothing reaches that listener.
TEST_F(ViewerLoopback, ATakenIPv6LoopbackKeepsTheViewerFromStarting) {
    std::unique_ptr<RawSocket> holder;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 100 && port == 0; ++attempt) {
        holder = std::make_unique<RawSocket>("::1", 0);
        if (holder->bind_and_listen() == 0 && bind_error("127.0.0.1", holder->port()) == 0) port = holder->port();
    }
    ASSERT_NE(port, 0);
    TempDir session_dir;
    auto ctx = glasshand_daemon::DaemonContext::create("viewer-loopback-test", session_dir.path);
    ctx.connector = fake_connector();
    auto reply = connect_through(ctx, port);

    EXPECT_TRUE(reply.success);
    EXPECT_EQ(count_logs("Failed to start WebSocket server: cannot listen on [::1]:" + std::to_string(port) +
                         ": Address already in use"),
              1);
    EXPECT_EQ(count_logs("WebSocket streaming enabled"), 0);
    EXPECT_FALSE(std::filesystem::exists(session_dir.path / glasshand_util::kViewerAccessFileName));
    EXPECT_LT(::accept(holder->fd, nullptr, nullptr), 0);  // nothing came to the other listener
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(bind_error("127.0.0.1", port), 0);  // and the IPv4 half was let go
}

// The redirect page that `glasshand view` leaves for the browser goes when the viewer stops, unless
// it no longer leads to this viewer.
TEST_F(ViewerLoopback, StoppingRemovesTheViewersRedirectPage) {
    for (bool ours : {true, false}) {
        TempDir session_dir;
        const auto access_file = session_dir.path / glasshand_util::kViewerAccessFileName;
        const auto page = session_dir.path / glasshand_util::kViewerPageFileName;
        const auto port = free_port();
        auto started = try_start(port, access_file);
        ASSERT_TRUE(started) << started.error();
        handle = started.value();
        const glasshand_util::ViewerAccess access{port, glasshand_daemon::viewer_label(*handle),
                                                  ours ? glasshand_daemon::viewer_token(*handle) : "other"};
        std::string error;
        ASSERT_TRUE(glasshand_util::write_viewer_page(page, access, error)) << error;
        handle->stop();
        handle.reset();
        EXPECT_FALSE(std::filesystem::exists(access_file));
        EXPECT_EQ(std::filesystem::exists(page), !ours);
    }
}

// Where the machine has no IPv6 loopback at all (here: a network namespace of this thread whose
// loopback has IPv6 turned off), the viewer serves 127.0.0.1 alone.
TEST_F(ViewerLoopback, WithoutAnIPv6LoopbackIPv4AloneIsServed) {
    std::string skipped;
    std::thread isolated([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("no network namespace: ") + std::strerror(errno);
            return;
        }
        std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1\n";
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                        ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        ::close(s);
        ASSERT_TRUE(up) << std::strerror(errno);
        ASSERT_EQ(bind_error("::1", 0), EADDRNOTAVAIL);  // the namespace has no IPv6 loopback indeed

        const std::uint16_t port = 9224;  // the namespace is this test's own
        auto started = try_start(port);
        ASSERT_TRUE(started) << started.error();
        handle = started.value();
        EXPECT_EQ(count_logs("WebSocket server listening on ws://127.0.0.1:9224"), 1);
        EXPECT_EQ(count_logs("WebSocket server listening on ws://[::1]"), 0);
        EXPECT_EQ(count_logs("No IPv6 loopback on this machine"), 1);
        EXPECT_EQ(bind_error("127.0.0.1", port), EADDRINUSE);
        RawSocket client("127.0.0.1", port);
        EXPECT_EQ(client.exchange(page_request(port)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        handle->stop();
        handle.reset();
    });
    isolated.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
