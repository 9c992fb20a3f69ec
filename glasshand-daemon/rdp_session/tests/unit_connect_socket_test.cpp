// What the watchdog of a stalled connect may touch: the socket noted on the connecting thread (as
// FreeRDP sets it up through WSAEventSelect), and only while that socket's peer is the server.
#include <gtest/gtest.h>

#include "freerdp_workarounds.hpp"

#include <winpr/handle.h>
#include <winpr/winsock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace engine = glasshand_daemon::rdp_session::engine;

namespace {

TEST(ConnectSocketNote, NotesSocketsSetUpOnItsOwnThreadAndPassesTheCallOnToWinpr) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HANDLE event = WSACreateEvent();
    ASSERT_NE(event, nullptr);
    std::atomic<int> noted{-1};
    {
        engine::ConnectSocketNote note(noted);
        // Another thread's sockets are not this connect's.
        std::thread([&] { EXPECT_EQ(WSAEventSelect(pair[1], event, FD_READ), 0); }).join();
        EXPECT_EQ(noted.load(), -1);
        EXPECT_EQ(WSAEventSelect(pair[0], event, FD_READ | FD_CLOSE), 0);
        EXPECT_EQ(noted.load(), pair[0]);
    }
    // winpr's own WSAEventSelect ran: it makes the socket non-blocking.
    EXPECT_NE(::fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
    // Once the note has gone, nothing more is noted.
    EXPECT_EQ(WSAEventSelect(pair[1], event, FD_READ), 0);
    EXPECT_EQ(noted.load(), pair[0]);
    CloseHandle(event);
    ::close(pair[0]);
    ::close(pair[1]);
}

sockaddr_storage loopback(std::uint16_t port) {
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

// A loopback listener with one client connected to it.
struct Connection {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Connection() {
        sockaddr_storage addr = loopback(0);
        socklen_t len = sizeof(sockaddr_in);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("cannot connect");
    }
    ~Connection() {
        ::close(client);
        ::close(listener);
    }
    // True once the client's reading side has been shut down (a read ends at once).
    bool read_side_shut_down() const {
        char c;
        return ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(ShutDownConnectSocket, OnlyASocketWhosePeerIsTheServer) {
    enum class Fd { client, not_connected, not_a_socket, none };
    struct Case {
        const char* name;
        Fd fd;
        bool server_listed;  // the connection's peer is among the server's addresses
        bool shut_down;
    };
    const Case cases[] = {
        {"the server's connection", Fd::client, true, true},
        {"a connection to another peer (a reused descriptor)", Fd::client, false, false},
        {"a socket without peer", Fd::not_connected, true, false},
        {"a descriptor that is not a socket", Fd::not_a_socket, true, false},
        {"no socket noted yet", Fd::none, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const int fd = c.fd == Fd::client          ? conn.client
                       : c.fd == Fd::not_connected ? unconnected
                       : c.fd == Fd::not_a_socket  ? pipe_fds[0]
                                                   : -1;
        const std::vector<sockaddr_storage> server{
            loopback(c.server_listed ? conn.port : static_cast<std::uint16_t>(conn.port ^ 1))};
        EXPECT_EQ(engine::shut_down_connect_socket(fd, server), c.shut_down);
        EXPECT_EQ(conn.read_side_shut_down(), c.shut_down && c.fd == Fd::client);
        ::close(unconnected);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
}

}  // namespace
