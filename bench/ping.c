/* The floor of a whole client process: connect to a session socket, send one ping, read the
 * answer, exit. Only libc, so process start-up is as cheap as it gets.
 *
 *   ping SOCKET_PATH     exit 0 when the daemon answered with a pong
 */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
    strcpy(addr.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
    static const char request[] = "{\"type\":\"ping\"}\n";
    if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 1;
    char reply[256];
    size_t used = 0;
    while (used < sizeof reply - 1) {
        ssize_t n = read(fd, reply + used, sizeof reply - 1 - used);
        if (n <= 0) break;
        used += (size_t)n;
        if (memchr(reply, '\n', used)) break;
    }
    reply[used] = 0;
    close(fd);
    return strstr(reply, "\"pong\"") ? 0 : 1;
}
