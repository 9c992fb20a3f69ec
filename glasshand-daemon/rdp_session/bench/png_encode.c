/* Plain libpng encode of a PNG's pixels, for comparison with the screenshot
 * path: decodes IN once, then encodes it RUNS times as RGBA in memory
 * (PNG_IMAGE_FLAG_FAST) and prints the mean milliseconds per encode. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s IN.png RUNS\n", argv[0]);
        return 2;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) return 1;
    image.format = PNG_FORMAT_RGBA;
    png_bytep pixels = malloc(PNG_IMAGE_SIZE(image));
    if (!pixels || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) return 1;
    const int runs = atoi(argv[2]);
    double total = 0;
    size_t size = 0;
    for (int i = 0; i < runs; ++i) {
        png_image out;
        memset(&out, 0, sizeof out);
        out.version = PNG_IMAGE_VERSION;
        out.width = image.width;
        out.height = image.height;
        out.format = PNG_FORMAT_RGBA;
        out.flags = PNG_IMAGE_FLAG_FAST;
        png_alloc_size_t len = 0;
        const double t0 = now_ms();
        png_image_write_to_memory(&out, NULL, &len, 0, pixels, 0, NULL);
        void* buf = malloc(len);
        png_image_write_to_memory(&out, buf, &len, 0, pixels, 0, NULL);
        total += now_ms() - t0;
        size = len;
        free(buf);
    }
    printf("%.1f ms per encode (%zu bytes, %ux%u)\n", total / runs, size, image.width, image.height);
    return 0;
}
