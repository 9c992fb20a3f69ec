/*
 * Test helper: opens COUNT pseudo-terminal pairs and drives their master
 * sides from line commands on standard input.
 *
 * Start-up output:  "pty I PATH" for each pair, then "ready".
 * Output:           "data I HEX" for bytes read from master I.
 * Commands:         "send I HEX"   write bytes to master I      (no reply)
 *                   "attrs I"      -> "attrs I ISPEED OSPEED CFLAG IFLAG OFLAG LFLAG"
 *                                     (hex flags, from TCGETS2) or "attrs I error"
 *                   "pause I"      stop reading master I      -> "paused I"
 *                   "resume I"     read master I again        -> "resumed I"
 *                   "hangup I"     close master I             -> "hungup I"
 * End of standard input ends the helper.
 *
 * Each slave side is kept open here as well, so a master never sees a
 * hang-up while the port under test is closed.
 */
#define _GNU_SOURCE
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define MAX_PTYS 16

static int masters[MAX_PTYS];
static int slaves[MAX_PTYS];
static int paused[MAX_PTYS];
static int count;

static void out(const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            exit(1);
        }
        text += n;
        len -= (size_t)n;
    }
}

static void outf(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void outf(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) out(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void forward(int i) {
    unsigned char buf[4096];
    ssize_t n = read(masters[i], buf, sizeof buf);
    if (n <= 0) return;
    static const char digits[] = "0123456789abcdef";
    char* line = malloc(32 + 2 * (size_t)n);
    if (line == NULL) exit(1);
    int head = sprintf(line, "data %d ", i);
    char* p = line + head;
    for (ssize_t k = 0; k < n; ++k) {
        *p++ = digits[buf[k] >> 4];
        *p++ = digits[buf[k] & 15];
    }
    *p++ = '\n';
    out(line, (size_t)(p - line));
    free(line);
}

static void command(char* line) {
    char verb[16];
    int i = -1;
    int used = 0;
    if (sscanf(line, "%15s %d %n", verb, &i, &used) < 2 || i < 0 || i >= count) {
        outf("bad %s\n", line);
        return;
    }
    if (strcmp(verb, "send") == 0) {
        const char* hex = line + used;
        size_t len = strlen(hex) / 2;
        unsigned char* bytes = malloc(len + 1);
        if (bytes == NULL) exit(1);
        for (size_t k = 0; k < len; ++k) bytes[k] = (unsigned char)(hexval(hex[2 * k]) * 16 + hexval(hex[2 * k + 1]));
        size_t done = 0;
        while (done < len && masters[i] >= 0) {
            ssize_t n = write(masters[i], bytes + done, len - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            done += (size_t)n;
        }
        free(bytes);
    } else if (strcmp(verb, "attrs") == 0) {
        struct termios2 t;
        if (masters[i] < 0 || ioctl(masters[i], TCGETS2, &t) != 0) {
            outf("attrs %d error\n", i);
        } else {
            outf("attrs %d %u %u %x %x %x %x\n", i, t.c_ispeed, t.c_ospeed, t.c_cflag, t.c_iflag, t.c_oflag, t.c_lflag);
        }
    } else if (strcmp(verb, "pause") == 0) {
        paused[i] = 1;
        outf("paused %d\n", i);
    } else if (strcmp(verb, "resume") == 0) {
        paused[i] = 0;
        outf("resumed %d\n", i);
    } else if (strcmp(verb, "hangup") == 0) {
        if (masters[i] >= 0) close(masters[i]);
        if (slaves[i] >= 0) close(slaves[i]);
        masters[i] = slaves[i] = -1;
        outf("hungup %d\n", i);
    } else {
        outf("bad %s\n", line);
    }
}

int main(int argc, char** argv) {
    count = argc > 1 ? atoi(argv[1]) : 1;
    if (count < 1 || count > MAX_PTYS) {
        fprintf(stderr, "usage: %s COUNT (1..%d)\n", argv[0], MAX_PTYS);
        return 2;
    }
    for (int i = 0; i < count; ++i) {
        masters[i] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (masters[i] < 0 || grantpt(masters[i]) != 0 || unlockpt(masters[i]) != 0) {
            perror("posix_openpt");
            return 1;
        }
        const char* name = ptsname(masters[i]);
        if (name == NULL) {
            perror("ptsname");
            return 1;
        }
        slaves[i] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slaves[i] < 0) {
            perror("open slave");
            return 1;
        }
        outf("pty %d %s\n", i, name);
    }
    outf("ready\n");

    size_t cap = 1 << 16, len = 0;
    char* input = malloc(cap);
    if (input == NULL) return 1;
    for (;;) {
        struct pollfd fds[MAX_PTYS + 1];
        int map[MAX_PTYS + 1];
        int n = 0;
        fds[n].fd = STDIN_FILENO;
        fds[n].events = POLLIN;
        map[n++] = -1;
        for (int i = 0; i < count; ++i) {
            if (masters[i] >= 0 && !paused[i]) {
                fds[n].fd = masters[i];
                fds[n].events = POLLIN;
                map[n++] = i;
            }
        }
        if (poll(fds, (nfds_t)n, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int k = 1; k < n; ++k) {
            if (fds[k].revents & POLLIN) forward(map[k]);
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            if (len + 4096 > cap) {
                cap *= 2;
                input = realloc(input, cap);
                if (input == NULL) return 1;
            }
            ssize_t got = read(STDIN_FILENO, input + len, cap - len - 1);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                return 0;
            }
            len += (size_t)got;
            char* start = input;
            char* nl;
            while ((nl = memchr(start, '\n', len - (size_t)(start - input))) != NULL) {
                *nl = '\0';
                command(start);
                start = nl + 1;
            }
            len -= (size_t)(start - input);
            memmove(input, start, len);
        }
    }
}
