/*
 * Instructions per public call, counted with callgrind: runs N pairs of
 * file_malloc and file_free of one size on a new database (the default
 * handle, or a thread-safe one), for scripts/bench-instructions, which
 * runs it with N and with 0 and divides the difference by N.
 *
 *   call_counts N SIZE [thread-safe: 0 or 1]
 */
#include <mavrek.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: call_counts N SIZE [THREAD_SAFE]\n");
        return 2;
    }
    const long n = atol(argv[1]);
    const uint64_t size = (uint64_t)atol(argv[2]);
    const int thread_safe = argc > 3 && atoi(argv[3]) != 0;
    char path[64];
    snprintf(path, sizeof path, "/tmp/call-counts-%d.mvk", (int)getpid());
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path, &created, NULL, MAVREK_MAP_SHARED, 1 << 20);
    if (h == NULL) return 1;
    unlink(path);
    if (thread_safe && mavrek_set_thread_safe(h, 1) != 0) return 1;
    void *keep = file_malloc(h, 64); /* the pairs never touch the top's edge */
    for (long i = 0; i < n; ++i) file_free(h, file_malloc(h, size));
    file_free(h, keep);
    return mavrek_uninit(h) == 0 ? 0 : 1;
}
