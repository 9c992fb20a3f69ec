/* Screenshot timings over a daemon's session socket, with the floor measured on the same
 * connection in the same run.
 *
 *   socket_bench shot SOCKET RUNS        per round: one PNG screenshot request, one ping, and one
 *                                        plain libpng encode of the same frame (RGB, zlib level 1,
 *                                        filter NONE); prints the medians and the ratio
 *   socket_bench firstframe SOCKET MS    asks for screenshots until one shows a non-black desktop;
 *                                        exit 0 then, 1 after MS milliseconds
 *   socket_bench repeat SOCKET N         N PNG screenshot requests (for memory checks)
 *   socket_bench move SOCKET X Y         one mouse move request, answered (the client process floor)
 */
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Monotonic milliseconds with a fractional part, so wall-clock changes do not affect timings; only
   the difference between two calls means anything. */
static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* Prints the reason and exits with status 1, so a failing mode never prints a partial RESULT line. */
static void die(const char* what) {
    fprintf(stderr, "socket_bench: %s\n", what);
    exit(1);
}

/* Exits through die unless the path fits sun_path with its terminating NUL and the stream
   connection succeeds. */
static int connect_to(const char* path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) die("socket path too long");
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die("cannot connect to the socket");
    return fd;
}

/* One growing buffer for reply lines; `start` is where the next line begins. */
static char* buf;
/* cap is the allocated size of buf and used counts the bytes read into it. start is the offset
   just past the last returned line, so bytes between start and used were read past that reply and
   belong to the next one. */
static size_t cap, used, start;

/* Sends `request` and returns the reply line (NUL-terminated, without its line feed). */
static char* roundtrip(int fd, const char* request) {
    size_t len = strlen(request);
    if (write(fd, request, len) != (ssize_t)len) die("write failed");
    /* Drops the line returned last time by shifting the leftover bytes to the front. This
       invalidates the pointer returned before, so a caller must be done with one reply before the
       next roundtrip. */
    if (start > 0) {
        memmove(buf, buf + start, used - start);
        used -= start;
        start = 0;
    }
    /* Each search covers only bytes not yet searched; for example, after a first read of 100 bytes
       with no line feed, the next search starts at offset 100. */
    size_t scanned = 0;
    for (;;) {
        char* lf = memchr(buf + scanned, '\n', used - scanned);
        if (lf) {
            *lf = 0;
            start = (size_t)(lf - buf) + 1;
            return buf;
        }
        scanned = used;
        /* Keeps at least 64 KiB free for each read. The first allocation is 1 MiB and each growth
           doubles it, so a large Base64 screenshot line grows the buffer 1, 2, 4 MiB and so on
           until its line feed arrives. */
        if (cap - used < 65536) {
            cap = cap ? cap * 2 : 1 << 20;
            buf = realloc(buf, cap);
            if (!buf) die("out of memory");
        }
        ssize_t n = read(fd, buf + used, cap - used);
        /* End of stream or a read error before a full line is fatal; nothing is retried. */
        if (n <= 0) die("the daemon closed the connection");
        used += (size_t)n;
    }
}

static const char kShot[] = "{\"type\":\"screenshot\",\"format\":\"png\"}\n";
static const char kPing[] = "{\"type\":\"ping\"}\n";

/* Decodes the Base64 text after "base64":" in `reply` into a new buffer. */
static unsigned char* base64_of(const char* reply, size_t* size) {
    /* Finds the value by a substring search, not by parsing JSON, so the first match anywhere in
       the line wins. The value ends at the next double quote, which Base64 never contains. */
    const char* p = strstr(reply, "\"base64\":\"");
    if (!p) return NULL;
    p += 10;
    const char* end = strchr(p, '"');
    if (!end) return NULL;
    /* Every 4 characters give at most 3 bytes, and the extra 3 cover a trailing partial group; for
       example, 10 characters reserve 9 bytes and fill 7. */
    unsigned char* out = malloc((size_t)(end - p) / 4 * 3 + 3);
    size_t n = 0;
    unsigned v = 0;
    int bits = 0;
    for (; p < end; ++p) {
        int c = *p, d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else
            break; /* padding */
        /* Each character adds 6 bits, and a byte is emitted once 8 are pending. v is never masked:
           unsigned wraparound drops old high bits, and the cast keeps only the 8 bits just
           completed. The first '=' or any other character stops decoding. */
        v = (v << 6) | (unsigned)d;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = (unsigned char)(v >> bits);
        }
    }
    *size = n;
    return out;
}

/* The RGB pixels of the PNG screenshot in `reply`, or NULL. */
static unsigned char* frame_of(const char* reply, unsigned* width, unsigned* height) {
    /* A reply without "success":true is treated like a decode failure, so callers see NULL in both
       cases. */
    if (!strstr(reply, "\"success\":true")) return NULL;
    size_t size = 0;
    unsigned char* png = base64_of(reply, &size);
    if (!png) return NULL;
    png_image image;
    memset(&image, 0, sizeof image);
    /* The simplified libpng read API needs a zeroed structure with the version set before
       begin_read. */
    image.version = PNG_IMAGE_VERSION;
    unsigned char* pixels = NULL;
    if (png_image_begin_read_from_memory(&image, png, size)) {
        /* Asks libpng to convert whatever the PNG stores into 8-bit RGB with 3 bytes per pixel.
           This is the layout that encode_floor writes and firstframe scans. */
        image.format = PNG_FORMAT_RGB;
        pixels = malloc(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
            free(pixels);
            pixels = NULL;
        }
    }
    free(png);
    *width = image.width;
    *height = image.height;
    return pixels;
}

/* In-memory sink for libpng output: size bytes are used out of cap allocated. */
struct Out {
    unsigned char* data;
    size_t size, cap;
};

/* Doubles the capacity, starting at 64 KiB, until the chunk fits. On allocation failure, png_error
   longjmps to the handler in encode_floor. */
static void out_write(png_structp png, png_bytep data, size_t length) {
    struct Out* o = png_get_io_ptr(png);
    if (o->size + length > o->cap) {
        while (o->size + length > o->cap) o->cap = o->cap ? o->cap * 2 : 65536;
        o->data = realloc(o->data, o->cap);
        if (!o->data) png_error(png, "out of memory");
    }
    memcpy(o->data + o->size, data, length);
    o->size += length;
}

/* Nothing is buffered here, so flushing does nothing; libpng still needs a callback. */
static void out_flush(png_structp png) { (void)png; }

/* The floor's encode: plain libpng, RGB, zlib level 1, filter NONE, into a growing buffer. */
static size_t encode_floor(const unsigned char* rgb, unsigned width, unsigned height) {
    struct Out out = {0};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    /* Any libpng error longjmps back here, and die ends the run. */
    if (setjmp(png_jmpbuf(png))) die("libpng failed");
    png_set_write_fn(png, &out, out_write, out_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    /* Rows are tightly packed RGB, width*3 bytes each; the size_t cast keeps the row offset from
       overflowing unsigned arithmetic. */
    for (unsigned y = 0; y < height; ++y) png_write_row(png, (png_bytep)(rgb + (size_t)y * width * 3));
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    /* Only the encoded size is kept for the report; the bytes themselves are discarded. */
    free(out.data);
    return out.size;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    /* Returns -1, 0 or 1 by comparison rather than by subtracting doubles. */
    return x < y ? -1 : x > y;
}

static double median(double* v, int n) {
    qsort(v, (size_t)n, sizeof *v, cmp);
    /* Sorts v in place. An even count averages the two middle values, so {1,2,3,10} gives 2.5. */
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static int shot(int fd, int runs) {
    double* t_shot = calloc((size_t)runs, sizeof(double));
    double* t_ping = calloc((size_t)runs, sizeof(double));
    double* t_enc = calloc((size_t)runs, sizeof(double));
    double* t_floor = calloc((size_t)runs, sizeof(double));
    size_t reply_size = 0, png_size = 0;
    unsigned width = 0, height = 0;
    /* Rounds -2 and -1 do the full work but are not recorded, so first-use costs stay out of the
       medians. */
    for (int i = -2; i < runs; ++i) { /* two rounds of warm-up */
        double t0 = now_ms();
        char* reply = roundtrip(fd, kShot);
        double t1 = now_ms();
        reply_size = strlen(reply);
        unsigned char* rgb = frame_of(reply, &width, &height);
        if (!rgb) die("the screenshot failed or did not decode");
        /* t0 now holds the screenshot duration, taken before the reply is decoded, so decoding
           time is excluded. */
        t0 = t1 - t0;
        double p0 = now_ms();
        char* pong = roundtrip(fd, kPing);
        double p1 = now_ms();
        if (!strstr(pong, "\"pong\"")) die("no pong");
        double e0 = now_ms();
        png_size = encode_floor(rgb, width, height);
        double e1 = now_ms();
        free(rgb);
        if (i < 0) continue;
        t_shot[i] = t0;
        t_ping[i] = p1 - p0;
        t_enc[i] = e1 - e0;
        /* The floor for a round is its ping round trip plus a plain encode of the same frame; the
           screenshot median is compared against the median of these sums. */
        t_floor[i] = t_ping[i] + t_enc[i];
    }
    double s = median(t_shot, runs), f = median(t_floor, runs);
    printf("frame %ux%u, reply line %zu bytes, floor PNG %zu bytes, %d rounds\n", width, height, reply_size, png_size,
           runs);
    printf("screenshot over the socket: median %.2f ms\n", s);
    printf("floor (ping %.2f ms + libpng RGB level 1 NONE %.2f ms): median %.2f ms\n", median(t_ping, runs),
           median(t_enc, runs), f);
    printf("ratio %.2f\n", s / f);
    /* One line for scripts to read: screenshot median, floor median and their ratio. */
    printf("RESULT %.2f %.2f %.2f\n", s, f, s / f);
    return 0;
}

/* Asks for a screenshot about every 2 ms and succeeds on the first frame with any nonzero RGB
   byte. Failed or undecodable replies count as not yet. The limit is checked only between
   requests, so a slow reply can run past it. */
static int firstframe(int fd, double limit_ms) {
    double t0 = now_ms();
    while (now_ms() - t0 < limit_ms) {
        unsigned width = 0, height = 0;
        unsigned char* rgb = frame_of(roundtrip(fd, kShot), &width, &height);
        if (rgb) {
            size_t n = (size_t)width * height * 3;
            for (size_t i = 0; i < n; ++i)
                if (rgb[i]) {
                    free(rgb);
                    return 0;
                }
            free(rgb);
        }
        usleep(2000);
    }
    return 1;
}

int main(int argc, char** argv) {
    /* Move takes five arguments and opens its own connection. Its exit status shows only whether
       the reply contains "success":true. */
    if (argc == 5 && !strcmp(argv[1], "move")) {
        char request[128];
        snprintf(request, sizeof request, "{\"type\":\"mouse\",\"action\":\"move\",\"x\":%d,\"y\":%d}\n", atoi(argv[3]),
                 atoi(argv[4]));
        return strstr(roundtrip(connect_to(argv[2]), request), "\"success\":true") ? 0 : 1;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: socket_bench shot|firstframe|repeat SOCKET N, or move SOCKET X Y\n");
        return 2;
    }
    int fd = connect_to(argv[2]);
    /* The same number is the round count for shot, the time limit in milliseconds for firstframe,
       and the request count for repeat. */
    const int n = atoi(argv[3]);
    if (n <= 0) die("N must be positive");
    if (!strcmp(argv[1], "shot")) return shot(fd, n);
    if (!strcmp(argv[1], "firstframe")) return firstframe(fd, n);
    /* Repeat only looks for "success":true and never decodes the image. */
    if (!strcmp(argv[1], "repeat")) {
        for (int i = 0; i < n; ++i)
            if (!strstr(roundtrip(fd, kShot), "\"success\":true")) die("a screenshot failed");
        return 0;
    }
    fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
