/*
 * Instructions per public call, counted with callgrind, for
 * scripts/bench-instructions, which runs each case with N and with 0 and
 * divides the difference by N.  The same loops run on a new database (the
 * default handle, or a thread-safe one) and on the process's malloc:
 *
 *   call_counts N pair SIZE HEAP        N pairs of an allocation of SIZE
 *                                       bytes and its release
 *   call_counts N random LIVE HEAP      a working set of LIVE blocks of
 *                                       log-uniform sizes from 16 to 4096
 *                                       bytes, then N steps, each freeing a
 *                                       random block and allocating one of a
 *                                       new size (fixed seed)
 *
 * HEAP: default, thread-safe or malloc.  Every block's first word is
 * written, as the side-by-side benchmark does.  The random draws are made
 * before the steps, into a table that both runs fill alike, so that only
 * the steps differ between them.
 */
#include <mavrek.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum heap_kind { DEFAULT_HANDLE, THREAD_SAFE_HANDLE, PROCESS_MALLOC };

static mavrek_handle_s *handle;

static void failed(uint64_t n) {
    fprintf(stderr, "call_counts: allocation of %lu bytes failed\n", (unsigned long)n);
    exit(1);
}

/* The loops, once for each heap, so that no test of which heap it is runs
 * inside them. */
#define HEAP_LOOPS(NAME, TAKE, GIVE)                                          \
    static inline __attribute__((always_inline)) void *take_##NAME(uint64_t n) { \
        void *p = TAKE;                                                       \
        if (p == NULL) failed(n);                                             \
        *(volatile uint64_t *)p = n;                                          \
        return p;                                                             \
    }                                                                         \
    static void pairs_##NAME(long n, uint64_t size) {                         \
        void *keep = take_##NAME(64); /* the pairs never touch the top's edge */ \
        for (long i = 0; i < n; ++i) {                                        \
            void *p = take_##NAME(size);                                      \
            GIVE;                                                             \
        }                                                                     \
        void *p = keep;                                                       \
        GIVE;                                                                 \
    }                                                                         \
    static void fill_##NAME(void **slot, uint64_t live, const uint32_t *sizes) { \
        for (uint64_t i = 0; i < live; ++i) slot[i] = take_##NAME(sizes[i]);  \
    }                                                                         \
    static void steps_##NAME(long n, void **slot, const uint32_t *idx, const uint32_t *size) { \
        for (long k = 0; k < n; ++k) {                                        \
            const uint32_t i = idx[k % DRAWS];                                \
            void *p = slot[i];                                                \
            GIVE;                                                             \
            slot[i] = take_##NAME(size[k % DRAWS]);                           \
        }                                                                     \
    }

#define DRAWS 65536
HEAP_LOOPS(handle, file_malloc(handle, n), file_free(handle, p))
HEAP_LOOPS(malloc, malloc(n), free(p))

/* Bookkeeping outside the heap under test. */
static void *table(size_t bytes) {
    void *p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) exit(1);
    return p;
}

static uint64_t seed = 0x6d6176726b2d7065ull;
static uint64_t next(void) {
    uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
static uint32_t log_uniform(uint32_t lo, uint32_t hi) {
    const double l = log2((double)lo), h = log2((double)hi + 1);
    const uint32_t v = (uint32_t)exp2(l + (h - l) * ((double)(next() >> 11) * 0x1.0p-53));
    return v < lo ? lo : v > hi ? hi : v;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: call_counts N pair SIZE HEAP | call_counts N random LIVE HEAP\n");
        return 2;
    }
    const long n = atol(argv[1]);
    const char *workload = argv[2];
    const uint64_t arg = (uint64_t)atol(argv[3]);
    const enum heap_kind kind = strcmp(argv[4], "malloc") == 0 ? PROCESS_MALLOC
           : strcmp(argv[4], "thread-safe") == 0 ? THREAD_SAFE_HANDLE
                                                 : DEFAULT_HANDLE;
    char path[64];
    snprintf(path, sizeof path, "/tmp/call-counts-%d.mvk", (int)getpid());
    if (kind != PROCESS_MALLOC) {
        int created = 0;
        handle = mavrek_init2(path, &created, NULL, MAVREK_MAP_SHARED, 1 << 20);
        if (handle == NULL) return 1;
        unlink(path);
        if (kind == THREAD_SAFE_HANDLE && mavrek_set_thread_safe(handle, 1) != 0) return 1;
    }
    const int on_malloc = kind == PROCESS_MALLOC;
    if (strcmp(workload, "pair") == 0) {
        if (on_malloc) {
            pairs_malloc(n, arg);
        } else {
            pairs_handle(n, arg);
        }
    } else if (strcmp(workload, "random") == 0) {
        void **slot = table(arg * sizeof *slot);
        uint32_t *first = table(arg * sizeof *first);
        for (uint64_t i = 0; i < arg; ++i) first[i] = log_uniform(16, 4096);
        uint32_t *idx = table(DRAWS * sizeof *idx), *size = table(DRAWS * sizeof *size);
        for (long k = 0; k < DRAWS; ++k) {
            idx[k] = (uint32_t)(next() % arg);
            size[k] = log_uniform(16, 4096);
        }
        if (on_malloc) {
            fill_malloc(slot, arg, first);
            steps_malloc(n, slot, idx, size);
        } else {
            fill_handle(slot, arg, first);
            steps_handle(n, slot, idx, size);
        }
    } else {
        fprintf(stderr, "call_counts: unknown workload %s\n", workload);
        return 2;
    }
    return kind == PROCESS_MALLOC || mavrek_uninit(handle) == 0 ? 0 : 1;
}
