// The threaded workloads: several threads on one heap at once.  Every heap
// here must be safe to call from any thread (mavrek through a thread-safe
// handle).  Each workload reports the wall time of its parallel part
// divided by the operations of all threads together, so a heap that scales
// shows a time that falls as threads are added.
//
//   larson    a server's pattern: each thread replaces random blocks of its
//             own set (8 to 1000 bytes); after every round the sets move on
//             to the next thread, which frees what another one allocated.
//   xmalloc   half the threads allocate batches of blocks, the other half
//             free them (every block freed by another thread).
//   prodcons  pairs of threads: one allocates a block and passes it through
//             a ring, the other frees it.
//   scale     each thread its own random working set, nothing shared: the
//             scaling curve.
#pragma once

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "peer.hpp"

namespace peers {

// Runs body(t) on `threads` threads started together; the wall time from
// the first one's start to the last one's end (each thread reads the clock
// itself: the caller may not run again before they finish).
template <class Body>
int64_t run_parallel(uint64_t threads, Body body) {
    std::barrier start(static_cast<std::ptrdiff_t>(threads));
    std::vector<int64_t> began(threads), ended(threads);
    std::vector<std::thread> ts;
    ts.reserve(threads);
    for (uint64_t t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            start.arrive_and_wait();
            began[t] = now_ns();
            body(t);
            ended[t] = now_ns();
        });
    }
    for (std::thread &t : ts) t.join();
    return *std::max_element(ended.begin(), ended.end()) - *std::min_element(began.begin(), began.end());
}

// One thread's steps on a set of blocks: each frees the block the draw
// names and allocates one of the drawn size in its place.
template <class H>
void replace_steps(H &h, typename H::ref *set, const uint32_t *d, uint64_t steps) {
    for (uint64_t k = 0; k < steps; ++k) {
        const uint32_t i = d[2 * k];
        h.release(set[i]);
        set[i] = h.alloc(d[2 * k + 1]);
        touch(h.addr(set[i]), k);
    }
}

// Every thread's steps (a block of its set, then a size), then the first
// blocks of every set, drawn from the fixed seed in that order.
template <class H, class Size>
void prepare_sets(H &h, mapped_array<typename H::ref> &sets, uint64_t per_set, mapped_array<uint32_t> &draws,
                  Size size) {
    rng g(fixed_seed);
    for (uint64_t i = 0; i < draws.size(); i += 2) {
        draws[i] = static_cast<uint32_t>(g.below(per_set));
        draws[i + 1] = size(g);
    }
    for (uint64_t i = 0; i < sets.size(); ++i) {
        sets[i] = h.alloc(size(g));
        touch(h.addr(sets[i]), i);
    }
}

// ---- larson ----------------------------------------------------------------------

template <class H>
int run_larson(const args &a) {
    const uint64_t threads = a.num("threads"), chunks = a.num("chunks"), rounds = a.num("rounds"),
                   steps = a.num("steps");
    const uint32_t lo = static_cast<uint32_t>(a.num("min")), hi = static_cast<uint32_t>(a.num("max"));
    H h(a);
    // Set s of round r is worked on by thread (s + r) mod threads.
    mapped_array<typename H::ref> sets(threads * chunks);
    mapped_array<uint32_t> draws(threads * steps * 2);
    prepare_sets(h, sets, chunks, draws, [lo, hi](rng &g) { return lo + static_cast<uint32_t>(g.below(hi - lo + 1)); });
    std::barrier round_end(static_cast<std::ptrdiff_t>(threads));
    const int64_t wall = run_parallel(threads, [&](uint64_t t) {
        for (uint64_t r = 0; r < rounds; ++r) {
            replace_steps(h, &sets[((t + r) % threads) * chunks], &draws[t * steps * 2], steps);
            round_end.arrive_and_wait();
        }
    });
    for (uint64_t i = 0; i < threads * chunks; ++i) h.release(sets[i]);
    const uint64_t ops = threads * rounds * steps;
    report("larson", static_cast<double>(wall) / static_cast<double>(ops),
           kv("ops", ops) + " " + kv("threads", threads));
    return 0;
}

// ---- xmalloc ----------------------------------------------------------------------

template <class H>
int run_xmalloc(const args &a) {
    const uint64_t threads = a.num("threads"), batches = a.num("batches"), batch = a.num("batch");
    const uint64_t producers = std::max<uint64_t>(threads / 2, 1), consumers = std::max<uint64_t>(threads - producers, 1);
    H h(a);
    constexpr uint64_t slots = 64;  // batches in flight
    mapped_array<typename H::ref> store(slots * batch);
    mapped_array<uint32_t> sizes(batch);
    rng g(fixed_seed);
    for (uint64_t i = 0; i < batch; ++i) sizes[i] = g.log_uniform(16, 512);
    std::mutex m;
    std::condition_variable cv;
    mapped_array<uint32_t> free_ring(slots), full_ring(slots);
    uint64_t free_n = slots, full_head = 0, full_n = 0, free_head = 0;
    for (uint64_t i = 0; i < slots; ++i) free_ring[i] = static_cast<uint32_t>(i);
    uint64_t produced = 0, consumed = 0;
    const int64_t wall = run_parallel(producers + consumers, [&](uint64_t t) {
        const bool producer = t < producers;
        for (;;) {
            uint32_t slot;
            {
                std::unique_lock<std::mutex> l(m);
                if (producer) {
                    cv.wait(l, [&] { return free_n > 0 || produced == batches; });
                    if (produced == batches) return;
                    ++produced;
                    slot = free_ring[free_head];
                    free_head = (free_head + 1) % slots;
                    --free_n;
                } else {
                    cv.wait(l, [&] { return full_n > 0 || consumed == batches; });
                    if (consumed == batches) return;
                    ++consumed;
                    slot = full_ring[full_head];
                    full_head = (full_head + 1) % slots;
                    --full_n;
                }
            }
            typename H::ref *b = &store[slot * batch];
            if (producer) {
                for (uint64_t i = 0; i < batch; ++i) {
                    b[i] = h.alloc(sizes[i]);
                    touch(h.addr(b[i]), i);
                }
            } else {
                for (uint64_t i = 0; i < batch; ++i) h.release(b[i]);
            }
            {
                std::lock_guard<std::mutex> l(m);
                if (producer) {
                    full_ring[(full_head + full_n) % slots] = slot;
                    ++full_n;
                } else {
                    free_ring[(free_head + free_n) % slots] = slot;
                    ++free_n;
                }
            }
            cv.notify_all();
        }
    });
    const uint64_t ops = batches * batch;
    report("xmalloc", static_cast<double>(wall) / static_cast<double>(ops),
           kv("ops", ops) + " " + kv("threads", producers + consumers));
    return 0;
}

// ---- producer and consumer pairs ------------------------------------------------------

template <class H>
int run_prodcons(const args &a) {
    const uint64_t threads = a.num("threads"), blocks = a.num("blocks");
    const uint64_t pairs = std::max<uint64_t>(threads / 2, 1);
    H h(a);
    constexpr uint64_t ring = 1024;
    struct alignas(64) counter {
        std::atomic<uint64_t> v{0};
    };
    mapped_array<typename H::ref> rings(pairs * ring);
    std::vector<counter> heads(pairs), tails(pairs);
    mapped_array<uint32_t> sizes(4096);
    rng g(fixed_seed);
    for (uint64_t i = 0; i < 4096; ++i) sizes[i] = g.log_uniform(16, 256);
    const int64_t wall = run_parallel(pairs * 2, [&](uint64_t t) {
        const uint64_t p = t / 2;
        typename H::ref *r = &rings[p * ring];
        std::atomic<uint64_t> &head = heads[p].v, &tail = tails[p].v;
        if (t % 2 == 0) {
            for (uint64_t i = 0; i < blocks; ++i) {
                auto b = h.alloc(sizes[i % 4096]);
                touch(h.addr(b), i);
                while (i - tail.load(std::memory_order_acquire) >= ring) std::this_thread::yield();
                r[i % ring] = b;
                head.store(i + 1, std::memory_order_release);
            }
        } else {
            for (uint64_t i = 0; i < blocks; ++i) {
                while (head.load(std::memory_order_acquire) <= i) std::this_thread::yield();
                auto b = r[i % ring];
                tail.store(i + 1, std::memory_order_release);
                h.release(b);
            }
        }
    });
    const uint64_t ops = pairs * blocks;
    report("prodcons", static_cast<double>(wall) / static_cast<double>(ops),
           kv("ops", ops) + " " + kv("threads", pairs * 2));
    return 0;
}

// ---- the scaling curve ------------------------------------------------------------------

template <class H>
int run_scale(const args &a) {
    const uint64_t threads = a.num("threads"), live = a.num("live"), steps = a.num("steps");
    H h(a);
    mapped_array<typename H::ref> slot(threads * live);
    mapped_array<uint32_t> draws(threads * steps * 2);
    prepare_sets(h, slot, live, draws, [](rng &g) { return g.log_uniform(16, 1024); });
    const int64_t wall = run_parallel(threads, [&](uint64_t t) {
        replace_steps(h, &slot[t * live], &draws[t * steps * 2], steps);
    });
    for (uint64_t i = 0; i < threads * live; ++i) h.release(slot[i]);
    const uint64_t ops = threads * steps;
    report("scale", static_cast<double>(wall) / static_cast<double>(ops), kv("ops", ops) + " " + kv("threads", threads));
    return 0;
}

}  // namespace peers
