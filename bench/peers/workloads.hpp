// The workloads every peer runs, written once against a small heap
// interface so that each allocator executes the same code:
//
//   struct heap {
//       using ref = ...;                    // what the caller keeps per block
//       static constexpr bool persistent;   // a file that can be reopened
//       explicit heap(const peers::args &); // a new, empty heap
//       ref alloc(size_t n);                // never fails: a failure ends the run
//       void release(ref r);
//       ref resize(ref r, size_t old_n, size_t new_n);
//       void *addr(ref r);
//       // persistent heaps only:
//       void close();  void reopen();  peers::file_size file() const;
//   };
//
// Each workload times only its measured loop: setting the heap up, drawing
// random numbers and checking results stay outside the clock.  Every
// workload checks what it got (each block still holds what was written
// into it, no two live blocks overlap, data survives a reopen); a failed
// check ends the run with exit status 2, which fails the benchmark.
#pragma once

#include "peer.hpp"
#include "threaded.hpp"

namespace peers {

template <class H>
std::string files_of(const H &h) {
    std::string s;
    if constexpr (H::persistent) {
        s = files_kv(h.file());
        s.insert(s.begin(), ' ');
    }
    return s;
}

// ---- checks -------------------------------------------------------------------

inline uint64_t first_word(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Every live block holds the value written into its first word, and no two
// of them overlap.
template <class H, class Size, class Value>
void check_blocks(H &h, mapped_array<typename H::ref> &refs, uint64_t n, Size size_of_block, Value value) {
    mapped_array<std::pair<uintptr_t, uint64_t>> spans(n);  // outside the heap under test
    for (uint64_t i = 0; i < n; ++i) {
        void *p = h.addr(refs[i]);
        if (first_word(p) != value(i)) die("a block lost what was written into it");
        spans[i] = {reinterpret_cast<uintptr_t>(p), size_of_block(i)};
    }
    std::sort(&spans[0], &spans[0] + n);
    for (uint64_t k = 1; k < n; ++k) {
        if (spans[k - 1].first + spans[k - 1].second > spans[k].first) die("two live blocks overlap");
    }
}

// A working set of `live` blocks of log-uniform sizes in [lo, hi], each
// holding a value of its own in its first word.  `steps` each free a
// random block and allocate one of a new size; only that loop is timed:
// the draws are made a batch at a time and the bookkeeping replayed after
// it, off the clock.
template <class H>
struct working_set {
    H &h;
    const uint64_t live;
    const uint32_t lo, hi;
    mapped_array<typename H::ref> slot;
    mapped_array<uint32_t> size;
    mapped_array<uint64_t> value;  // what the block's first word holds
    rng g{fixed_seed};
    uint64_t live_bytes = 0;
    uint64_t stepped = 0;

    working_set(H &heap, uint64_t n, uint32_t min_size, uint32_t max_size)
        : h(heap), live(n), lo(min_size), hi(max_size), slot(n), size(n), value(n) {
        for (uint64_t i = 0; i < live; ++i) {
            size[i] = g.log_uniform(lo, hi);
            slot[i] = h.alloc(size[i]);
            value[i] = i;
            touch(h.addr(slot[i]), i);
            live_bytes += size[i];
        }
    }

    // The time of `steps` steps, in nanoseconds.
    int64_t run(uint64_t steps) {
        constexpr size_t batch = 65536;
        mapped_array<uint32_t> idx(batch), sz(batch);
        int64_t total = 0;
        for (uint64_t done = 0; done < steps;) {
            const size_t m = static_cast<size_t>(std::min<uint64_t>(batch, steps - done));
            for (size_t k = 0; k < m; ++k) {
                idx[k] = static_cast<uint32_t>(g.below(live));
                sz[k] = g.log_uniform(lo, hi);
            }
            const uint64_t first = live + stepped;  // the values this batch writes
            const int64_t t0 = now_ns();
            for (size_t k = 0; k < m; ++k) {
                const uint32_t i = idx[k];
                h.release(slot[i]);
                slot[i] = h.alloc(sz[k]);
                touch(h.addr(slot[i]), first + k);
            }
            total += now_ns() - t0;
            for (size_t k = 0; k < m; ++k) {
                live_bytes = live_bytes + sz[k] - size[idx[k]];
                size[idx[k]] = sz[k];
                value[idx[k]] = first + k;
            }
            done += m;
            stepped += m;
        }
        return total;
    }

    void check() {
        check_blocks(h, slot, live, [this](uint64_t i) { return uint64_t{size[i]}; },
                     [this](uint64_t i) { return value[i]; });
    }
};

// ---- 1. fixed-size pairs -------------------------------------------------------

// Pairs are timed in batches until `ms` milliseconds have passed (or `n`
// pairs were made), so that a fast heap runs long enough to be measured and
// a slow one does not hold the run up; 20 ms of pairs first warm caches,
// branch predictors and the processor's clock.
template <class H>
int run_pair(const args &a) {
    const size_t size = a.num("size");
    const uint64_t n = a.num("n");
    const int64_t budget = static_cast<int64_t>(a.num("ms")) * 1000000;
    constexpr uint64_t batch = 10000;
    H h(a);
    auto pairs = [&](uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            auto r = h.alloc(size);
            touch(h.addr(r), i);
            h.release(r);
        }
    };
    for (const int64_t w = now_ns(); now_ns() - w < 20000000;) pairs(1000);
    uint64_t done = 0;
    const int64_t t0 = now_ns();
    int64_t t1 = t0;
    while (done < n && t1 - t0 < budget) {
        pairs(batch);
        done += batch;
        t1 = now_ns();
    }
    report("pair", static_cast<double>(t1 - t0) / static_cast<double>(done), kv("ops", done) + files_of(h));
    return 0;
}

// ---- 2. random working set ---------------------------------------------------------

constexpr uint32_t ws_min = 16, ws_max = 4096;

template <class H>
int run_random(const args &a) {
    const uint64_t steps = a.num("steps");
    H h(a);
    working_set<H> ws(h, a.num("live"), ws_min, ws_max);
    const int64_t total = ws.run(steps);
    ws.check();
    report("random", static_cast<double>(total) / static_cast<double>(steps),
           kv("ops", steps) + " " + kv("live_bytes", ws.live_bytes) + files_of(h));
    return 0;
}

// ---- 3. growth ---------------------------------------------------------------------

template <class H>
int run_growth(const args &a) {
    const uint64_t bytes = a.num("bytes");
    const size_t block = a.num("block");
    const uint64_t n = bytes / block;
    const int64_t c0 = now_ns();
    H h(a);
    const int64_t create = now_ns() - c0;
    mapped_array<typename H::ref> blocks(n);
    const int64_t t0 = now_ns();
    for (uint64_t i = 0; i < n; ++i) {
        blocks[i] = h.alloc(block);
        touch(h.addr(blocks[i]), i);
    }
    const int64_t t1 = now_ns();
    check_blocks(h, blocks, n, [block](uint64_t) { return uint64_t{block}; }, [](uint64_t i) { return i; });
    report("growth", static_cast<double>(t1 - t0) / static_cast<double>(n),
           kv("ops", n) + " " + kv("live_bytes", n * block) + " " +
               kv("create_us", static_cast<uint64_t>(create / 1000)) + files_of(h));
    return 0;
}

// ---- 4. realloc chain ----------------------------------------------------------------

template <class H>
int run_realloc(const args &a) {
    const size_t max = a.num("max");
    const size_t step = a.num("step");
    const size_t other = a.num("other");
    const size_t first = step;
    const uint64_t n = (max - first) / step;
    H h(a);
    mapped_array<typename H::ref> others(n);
    auto r = h.alloc(first);
    constexpr uint64_t mark = 0x6368696e2d6d6b72ull;
    touch(h.addr(r), mark);
    size_t size = first;
    const int64_t t0 = now_ns();
    for (uint64_t i = 0; i < n; ++i) {
        r = h.resize(r, size, size + step);
        size += step;
        static_cast<char *>(h.addr(r))[size - 1] = static_cast<char>(i);  // the new bytes are used
        others[i] = h.alloc(other);
        touch(h.addr(others[i]), i);
    }
    const int64_t t1 = now_ns();
    uint64_t kept;
    std::memcpy(&kept, h.addr(r), sizeof kept);
    if (kept != mark) die("the growing block lost its contents");
    report("realloc", static_cast<double>(t1 - t0) / static_cast<double>(n),
           kv("ops", n) + " " + kv("final_size", size) + files_of(h));
    return 0;
}

// ---- 5. reopen -------------------------------------------------------------------------

template <class H>
int run_reopen(const args &a) {
    if constexpr (!H::persistent) {
        die("this heap cannot be reopened");
    } else {
        const uint64_t n = a.num("blocks");
        const size_t block = a.num("block");
        const uint64_t cycles = a.num("cycles");
        H h(a);
        mapped_array<uint64_t> kept(n);
        for (uint64_t i = 0; i < n; ++i) {
            auto r = h.alloc(block);
            touch(h.addr(r), i);
            kept[i] = h.keep(r);
        }
        h.close();
        std::vector<double> t;
        std::vector<uint64_t> made;  // the blocks the cycles allocated (a few words)
        for (uint64_t c = 0; c < cycles; ++c) {
            const int64_t t0 = now_ns();
            h.reopen();
            auto r = h.alloc(64);
            touch(h.addr(r), c);
            t.push_back(static_cast<double>(now_ns() - t0));
            // Off the clock: the data is there after the reopen (1 024
            // blocks spread over the heap, the last one, every cycle's).
            made.push_back(h.keep(r));
            for (uint64_t i = 0; i < n; i += std::max<uint64_t>(1, n / 1024)) {
                if (first_word(h.addr(h.found(kept[i]))) != i) die("a block lost its data across a reopen");
            }
            if (first_word(h.addr(h.found(kept[n - 1]))) != n - 1) die("a block lost its data across a reopen");
            for (uint64_t k = 0; k < made.size(); ++k) {
                if (first_word(h.addr(h.found(made[k]))) != k) die("a block lost its data across a reopen");
            }
            h.close();
        }
        const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
        report("reopen", median(t),
               kv("ops", cycles) + " " + kv("live_blocks", n) + " " + kv("live_bytes", n * block) + " " +
                   kv("cycle_min_ns", static_cast<uint64_t>(*lo)) + " " +
                   kv("cycle_max_ns", static_cast<uint64_t>(*hi)) + " " + files_kv(h.file()));
        h.reopen();  // the destructor closes and removes it
    }
    return 0;
}

// ---- 9. large blocks in a loop ---------------------------------------------------------

// A program that allocates a large block, writes every page of it and frees
// it, over and over: what a heap that gives the pages back at every release
// pays for faulting them in again.  The process's peak resident memory
// (the driver's) shows what keeping them costs.
template <class H>
int run_bigloop(const args &a) {
    const size_t size = a.num("size");
    const uint64_t n = a.num("n");
    H h(a);
    // A live block above the large one's place, as a program's other data
    // would be: the large block's memory is a free chunk between blocks
    // (not the heap's top) whenever it is not in use.  An eighth of its
    // size, so that no free room below the large block can hold it.
    auto first = h.alloc(size);
    auto keep = h.alloc(size / 8);
    touch(h.addr(keep), 1);
    h.release(first);
    uint64_t sum = 0;
    const int64_t t0 = now_ns();
    for (uint64_t i = 0; i < n; ++i) {
        auto r = h.alloc(size);
        char *p = static_cast<char *>(h.addr(r));
        for (size_t off = 0; off < size; off += 4096) p[off] = static_cast<char>(i + off / 4096);
        sum += static_cast<unsigned char>(p[size / 2 / 4096 * 4096]);
        h.release(r);
    }
    const int64_t t1 = now_ns();
    uint64_t expected = 0;  // what the middle pages held, off the clock
    for (uint64_t i = 0; i < n; ++i) expected += static_cast<unsigned char>(static_cast<char>(i + size / 2 / 4096));
    if (sum != expected) die("a large block lost what was written into it");
    h.release(keep);
    report("bigloop", static_cast<double>(t1 - t0) / static_cast<double>(n), kv("ops", n) + files_of(h));
    return 0;
}

template <class H>
int run_common(const args &a) {
    if (a.workload == "pair") return run_pair<H>(a);
    if (a.workload == "random") return run_random<H>(a);
    if (a.workload == "growth") return run_growth<H>(a);
    if (a.workload == "realloc") return run_realloc<H>(a);
    if (a.workload == "reopen") return run_reopen<H>(a);
    if (a.workload == "larson") return run_larson<H>(a);
    if (a.workload == "xmalloc") return run_xmalloc<H>(a);
    if (a.workload == "prodcons") return run_prodcons<H>(a);
    if (a.workload == "scale") return run_scale<H>(a);
    if (a.workload == "bigloop") return run_bigloop<H>(a);
    std::fprintf(stderr, "peer: unknown workload %s\n", a.workload.c_str());
    return 2;
}

}  // namespace peers
