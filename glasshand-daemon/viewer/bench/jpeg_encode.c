/* Plain libturbojpeg encode of one screen, the floor of the viewer's frame cost: reads raw RGB
 * (W x H x 3 bytes, as `import -depth 8 rgb:FILE` writes), widens it to RGBX once, then encodes it
 * RUNS times at quality 80 (4:2:0) and prints the mean milliseconds per encode and the size. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <turbojpeg.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s IN.rgb WIDTH HEIGHT RUNS\n", argv[0]);
        return 2;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]), runs = atoi(argv[4]);
    const size_t pixels = (size_t)w * h;
    unsigned char* rgb = malloc(pixels * 3);
    unsigned char* rgbx = malloc(pixels * 4);
    FILE* f = fopen(argv[1], "rb");
    if (!f || !rgb || !rgbx || fread(rgb, 3, pixels, f) != pixels) return 1;
    fclose(f);
    for (size_t i = 0; i < pixels; ++i) {
        rgbx[i * 4] = rgb[i * 3];
        rgbx[i * 4 + 1] = rgb[i * 3 + 1];
        rgbx[i * 4 + 2] = rgb[i * 3 + 2];
        rgbx[i * 4 + 3] = 255;
    }
    tjhandle tj = tjInitCompress();
    double total = 0;
    unsigned long size = 0;
    for (int r = 0; r < runs; ++r) {
        unsigned char* jpeg = NULL;
        const double t0 = now_ms();
        if (tjCompress2(tj, rgbx, w, w * 4, h, TJPF_RGBX, &jpeg, &size, TJSAMP_420, 80, 0) != 0) return 1;
        total += now_ms() - t0;
        tjFree(jpeg);
    }
    tjDestroy(tj);
    printf("%.2f ms %lu bytes\n", total / runs, size);
    return 0;
}
