// Heap benchmarks: fixed-size malloc + free pairs, a random-size working
// set of 100 000 live blocks, and growing a heap to 1 GiB in 1 KiB blocks,
// each on a file-backed and an anonymous database and with glibc's malloc
// and free on the same workload in the same run.  The pairs also run
// through file_malloc and file_free of a thread-safe handle (the threads'
// caches, one thread).
//
// The databases live in a temporary directory (TMPDIR) and are mapped at
// fixed addresses with room above them to grow.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mavrek.h"

namespace {

constexpr uint64_t seed = 0x6d6176726b;  // fixed: every run draws the same sizes

uint64_t splitmix(uint64_t &x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct glibc_heap {
    void *alloc(size_t n) { return std::malloc(n); }
    void release(void *p) { std::free(p); }
};

// A new database with its heap: a file mapped shared, or anonymous memory
// mapped private, at an address with room for 1 GiB of growth.
class mavrek_heap {
public:
    explicit mavrek_heap(bool file) {
        void *addr = reinterpret_cast<void *>(file ? 0x200000000000ull : 0x300000000000ull);
        if (file) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "heap-bench-XXXXXX").string();
            if (mkdtemp(tmpl.data()) == nullptr) std::abort();
            dir_ = tmpl;
            path_ = dir_ + "/bench.db";
        }
        int created = 0;
        h_ = mavrek_init2(file ? path_.c_str() : nullptr, &created, addr,
                          file ? MAVREK_MAP_SHARED : MAVREK_MAP_PRIVATE, 4096);
        if (h_ == nullptr) std::abort();
        msp_ = h_->header->mspace;
    }
    ~mavrek_heap() {
        mavrek_uninit(h_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    mavrek_heap(const mavrek_heap &) = delete;
    mavrek_heap &operator=(const mavrek_heap &) = delete;

    void *alloc(size_t n) { return mspace_malloc(h_, msp_, n); }
    void release(void *p) { mspace_free(h_, msp_, p); }
    mavrek_handle_s *handle() const { return h_; }

private:
    std::string dir_, path_;
    mavrek_handle_s *h_ = nullptr;
    void *msp_ = nullptr;
};

struct file_heap : mavrek_heap {
    file_heap() : mavrek_heap(true) {}
};
struct anon_heap : mavrek_heap {
    anon_heap() : mavrek_heap(false) {}
};

// A thread-safe handle on a file-backed database, through the public calls:
// small blocks come from and go to the calling thread's cache.
class cached_heap : public mavrek_heap {
public:
    cached_heap() : mavrek_heap(true) {
        if (mavrek_set_thread_safe(handle(), 1) != 0) std::abort();
    }
    void *alloc(size_t n) { return file_malloc(handle(), n); }
    void release(void *p) { file_free(handle(), p); }
};

// ---- fixed-size pairs ------------------------------------------------------

template <class Heap>
void pair(benchmark::State &state) {
    Heap heap;
    const auto size = static_cast<size_t>(state.range(0));
    void *warm = heap.alloc(size);  // a first growth outside the measurement
    heap.release(warm);
    for (auto _ : state) {
        void *p = heap.alloc(size);
        benchmark::DoNotOptimize(p);
        heap.release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- random-size working set -----------------------------------------------

constexpr size_t live_blocks = 100000;
constexpr size_t draws = size_t{1} << 20;

struct draw {
    uint32_t slot;
    uint32_t size;
};

const std::vector<draw> &draws_table() {
    static const std::vector<draw> table = [] {
        std::vector<draw> t(draws);
        uint64_t x = seed;
        for (draw &d : t) {
            d.slot = static_cast<uint32_t>(splitmix(x) % live_blocks);
            d.size = static_cast<uint32_t>(16 + splitmix(x) % (4096 - 16 + 1));
        }
        return t;
    }();
    return table;
}

// Each operation frees a random live block and allocates one of a random
// size in its place, so 100 000 blocks stay live.
template <class Heap>
void working_set(benchmark::State &state) {
    Heap heap;
    const std::vector<draw> &t = draws_table();
    std::vector<void *> slots(live_blocks);
    uint64_t x = seed ^ 1;
    for (void *&s : slots) s = heap.alloc(16 + splitmix(x) % (4096 - 16 + 1));
    size_t i = 0;
    for (auto _ : state) {
        const draw d = t[i];
        i = (i + 1) & (draws - 1);
        heap.release(slots[d.slot]);
        slots[d.slot] = heap.alloc(d.size);
        benchmark::DoNotOptimize(slots[d.slot]);
    }
    state.SetItemsProcessed(state.iterations());
    for (void *s : slots) heap.release(s);
}

// ---- growth to 1 GiB ---------------------------------------------------------

constexpr size_t grow_block = 1024;
constexpr size_t grow_blocks = (size_t{1} << 30) / grow_block;

template <class Heap>
void grow(benchmark::State &state) {
    std::vector<void *> blocks(grow_blocks);
    for (auto _ : state) {
        state.PauseTiming();
        auto *heap = new Heap;
        state.ResumeTiming();
        for (void *&b : blocks) {
            b = heap->alloc(grow_block);
            if (b == nullptr) {
                state.SkipWithError("allocation failed");
                break;
            }
        }
        state.PauseTiming();
        for (void *b : blocks) heap->release(b);
        delete heap;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * grow_blocks));
    state.counters["ns_per_block"] = benchmark::Counter(
        static_cast<double>(state.iterations() * grow_blocks),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_TEMPLATE(pair, file_heap)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(pair, anon_heap)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(pair, glibc_heap)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(pair, cached_heap)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(working_set, file_heap);
BENCHMARK_TEMPLATE(working_set, anon_heap);
BENCHMARK_TEMPLATE(working_set, glibc_heap);
BENCHMARK_TEMPLATE(grow, file_heap)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(grow, anon_heap)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(grow, glibc_heap)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
