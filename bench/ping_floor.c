/* The floor for a client command: connect to a session socket, send one ping line, read the answer
 * line and exit. Usage: ping_floor SOCKET_PATH */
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
    static const char ping[] = "{\"type\":\"ping\"}\n";
    if (write(fd, ping, sizeof ping - 1) != (ssize_t)(sizeof ping - 1)) return 1;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return 1;
        if (memchr(buf, '\n', (size_t)n)) break;
    }
    close(fd);
    return 0;
}
