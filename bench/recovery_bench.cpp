// Recovery after a crash inside a heap call: the repair that the next user
// runs (a walk of every chunk that rebuilds bins, top and footprint), over
// heaps of 1 000 to 10 000 000 blocks, and the whole open of a database
// whose last user died inside a call, with 1 GiB in 1 Mi blocks of 1 KiB.
// Every third block is free, so that the bins have something to rebuild.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "heap/heap.h"
#include "mavrek.h"

namespace {

void quiet(void *, int, int, int, const char *) {}

std::string db_file(const char *name) {
    const char *dir = std::getenv("MAVREK_BENCH_DIR");
    return (std::filesystem::path(dir != nullptr ? dir : "/tmp") / name).string();
}

mavrek_handle_s *build(const std::string &path, int64_t blocks, uint64_t size) {
    std::filesystem::remove(path);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, reinterpret_cast<void *>(0x100000000000ull),
                                      MAVREK_MAP_SHARED, static_cast<uint64_t>(blocks) * (size + 16) + (64u << 20));
    if (h == nullptr) return nullptr;
    std::vector<void *> all(static_cast<std::size_t>(blocks));
    for (void *&b : all) {
        b = file_malloc(h, size);
        std::memset(b, 0, 16);
    }
    for (std::size_t i = 1; i < all.size(); i += 3) file_free(h, all[i]);
    return h;
}

void repair(benchmark::State &state, uint64_t size) {
    mavrek_trace_set_sink(quiet, nullptr);
    const std::string path = db_file("mavrek-recovery-bench.db");
    mavrek_handle_s *h = build(path, state.range(0), size);
    if (h == nullptr) {
        state.SkipWithError("cannot build the database");
        return;
    }
    mavrek::heap::repair_report r;
    for (auto _ : state) {
        h->header->pad1 = mavrek::heap::CALL_BUSY;  // as a process that died inside a call leaves it
        if (!mavrek::heap::repair_heap(h, r)) state.SkipWithError(r.what);
    }
    state.counters["chunks"] = static_cast<double>(r.chunks) / static_cast<double>(state.iterations());
    state.counters["free"] = static_cast<double>(r.free_chunks) / static_cast<double>(state.iterations());
    state.counters["heap_MiB"] = static_cast<double>(h->state->heap_len) / (1 << 20);
    mavrek_uninit(h);
    std::filesystem::remove(path);
}

void open_after_a_crash(benchmark::State &state) {
    mavrek_trace_set_sink(quiet, nullptr);
    const std::string path = db_file("mavrek-recovery-open-bench.db");
    mavrek_handle_s *h = build(path, state.range(0), 1024 - 4);
    if (h == nullptr) {
        state.SkipWithError("cannot build the database");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        h->header->pad1 = mavrek::heap::CALL_BUSY;
        mavrek_uninit(h);
        state.ResumeTiming();
        int created = 0;
        h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (h == nullptr || h->header->pad1 != 0) {
            state.SkipWithError("the open did not repair");
            return;
        }
    }
    state.counters["heap_MiB"] = static_cast<double>(h->state->heap_len) / (1 << 20);
    mavrek_uninit(h);
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK_CAPTURE(repair, blocks_of_80_bytes, 80 - 12)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(repair, blocks_of_1_KiB, 1024 - 12)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(open_after_a_crash)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
