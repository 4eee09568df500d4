// Leak scans of heaps of 10 000, 100 000 and 1 000 000 blocks of 64 bytes,
// each holding one pointer to the block before it.  The newest block of the
// chain is the only unreferenced one and is the last the report pass
// reaches, so a scan that finished within its 0.2 s budget reports exactly
// one block; a scan cut short reports none.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mavrek.h"

namespace {

int count(void *arg, void *, size_t, int) {
    ++*static_cast<int64_t *>(arg);
    return 1;
}

void leak_scan(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    int created = 0;
    // Anonymous memory at an address with room above it: the scan's cost is
    // the same for a file-backed database, whose pages are in memory too.
    mavrek_handle_s *h = mavrek_init2(nullptr, &created, reinterpret_cast<void *>(0x400000000000ull),
                                      MAVREK_MAP_PRIVATE, 256u << 20);
    if (h == nullptr) {
        state.SkipWithError("cannot open a database");
        return;
    }
    void *prev = nullptr;
    for (size_t i = 0; i < n; ++i) {
        auto *b = static_cast<void **>(file_malloc(h, 56));
        std::memset(b, 0, 56);
        b[0] = prev;
        prev = b;
    }
    file_malloc(h, 56);  // the block before the top is protected by the top's address
    int64_t finished = 0, runs = 0;
    for (auto _ : state) {
        int64_t reported = 0;
        file_leak_detect(h, nullptr, count, &reported);
        finished += reported == 1 ? 1 : 0;
        ++runs;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["finished"] = static_cast<double>(finished) / static_cast<double>(runs);
    mavrek_uninit(h);
}

}  // namespace

BENCHMARK(leak_scan)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
