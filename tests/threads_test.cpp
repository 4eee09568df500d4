// Thread-safe handles: many threads of one process allocating, resizing
// and releasing their own and each other's blocks on one handle, with the
// tracker counting, the walk and the statistics running in between; then
// every block still holds its pattern, the checker passes and the tracker's
// counts match.  Several processes, each with several threads, share one
// database through the key mutex.  These tests also run under
// ThreadSanitizer (the tsan preset).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "diag/tracker.h"
#include "reliability_workload.h"

namespace mavrek::test {
namespace {

using namespace rel;

class Threads : public db_test {};

// Blocks any thread may take next: the pool's mutex hands a block (and the
// pattern written into it) from one thread to another.
struct pool {
    struct entry {
        void *mem;
        uint64_t size;
        uint64_t seed;
    };
    std::mutex m;
    std::vector<entry> blocks;
    bool take(rng &r, entry &out) {
        std::lock_guard<std::mutex> g(m);
        if (blocks.empty()) return false;
        const uint64_t i = r.below(blocks.size());
        out = blocks[i];
        blocks[i] = blocks.back();
        blocks.pop_back();
        return true;
    }
    void put(const entry &e) {
        std::lock_guard<std::mutex> g(m);
        blocks.push_back(e);
    }
};

struct run_counts {
    uint64_t damaged = 0;
    uint64_t failed = 0;
    uint64_t diag_errors = 0;
};

uint64_t thread_request_size(rng &r) {
    const uint64_t x = r.below(1000);
    if (x < 700) return 1 + r.below(256);
    if (x < 970) return 256 + r.below(8 << 10);
    if (x < 998) return (8 << 10) + r.below(128 << 10);
    return (1 << 20) + r.below(2 << 20);  // grows the region, and trims it when freed
}

void model_thread(mavrek_handle_s *h, pool &p, uint64_t seed, uint64_t ops, run_counts &c) {
    rng r(seed);
    callsite_tag_set(0x7E57000 + seed % 8);
    for (uint64_t i = 0; i < ops; ++i) {
        const uint64_t what = r.below(100);
        pool::entry e{};
        if (what < 42 || !p.take(r, e)) {
            const uint64_t size = thread_request_size(r);
            void *mem = file_malloc(h, size);
            if (mem == nullptr) {
                ++c.failed;
                continue;
            }
            const uint64_t s = r.next();
            fill(mem, size, s);
            p.put({mem, size, size == 0 ? 0 : s});
            continue;
        }
        if (first_difference(e.mem, e.size, e.seed) != e.size) ++c.damaged;
        if (what < 80) {
            file_free(h, e.mem);
        } else if (what < 97) {
            const uint64_t size = thread_request_size(r);
            void *mem = file_realloc(h, e.mem, size);
            if (mem == nullptr) {
                ++c.failed;
                p.put(e);
                continue;
            }
            if (first_difference(mem, std::min(size, e.size), e.seed) != std::min(size, e.size)) ++c.damaged;
            const uint64_t s = r.next();
            fill(mem, size, s);
            p.put({mem, size, s});
        } else {
            p.put(e);
            mavrek_mallinfo_s mi{};
            if (mavrek_stats(h, &mi) != 0) ++c.diag_errors;
            uint64_t seen = 0;
            if (mspace_walk_with_callback(
                    h->header->mspace,
                    [](void *arg, void *, size_t) {
                        ++*static_cast<uint64_t *>(arg);
                        return 1;
                    },
                    &seen) != 0 ||
                seen == 0) {
                ++c.diag_errors;
            }
        }
    }
}

uint64_t tracker_live_blocks(const memory_tracker_s *t) {
    uint64_t live = 0;
    for (uint32_t i = 0; i < t->entry_count && i < diag::TRACKER_MAX_ENTRIES; ++i) {
        const uint64_t cs = t->entries[i].callsite;
        if (cs >= 0x7E57000 && cs < 0x7E57008) live += t->entries[i].allocs;
    }
    return live;
}

TEST_F(Threads, ManyThreadsOnOneHandleKeepEveryBlockAndTheHeapSound) {
    const uint64_t threads = env_u64("MAVREK_THREADS", 8);
    const uint64_t ops = env_u64("MAVREK_THREAD_OPS", 10000);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    memory_tracker_s *slot = nullptr;
    mavrek_set_callsite_tree(h, &slot);
    mavrek_memory_tracker(h, MT_OP_START, 0);
    ASSERT_NE(h->tracker, nullptr);

    pool p;
    std::vector<run_counts> counts(threads);
    std::vector<std::thread> ts;
    for (uint64_t t = 0; t < threads; ++t) {
        ts.emplace_back(model_thread, h, std::ref(p), 1000 + t, ops, std::ref(counts[t]));
    }
    for (std::thread &t : ts) t.join();
    for (const run_counts &c : counts) {
        EXPECT_EQ(c.damaged, 0u);
        EXPECT_EQ(c.failed, 0u);
        EXPECT_EQ(c.diag_errors, 0u);
    }
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(tracker_live_blocks(h->tracker), p.blocks.size());

    // The leak scan from a thread of its own: pool blocks are unreferenced
    // from the heap (the pool lives outside it); it reports as many as its
    // time budget lets it.
    uint64_t reported = 0;
    std::thread([&] {
        file_leak_detect(
            h, nullptr,
            [](void *arg, void *, size_t, int) {
                ++*static_cast<uint64_t *>(arg);
                return 1;
            },
            &reported);
    }).join();
    EXPECT_GT(reported, 0u);
    EXPECT_LE(reported, p.blocks.size() + 2);  // the pool blocks, the tracker's record and area

    for (const pool::entry &e : p.blocks) {
        EXPECT_EQ(first_difference(e.mem, e.size, e.seed), e.size);
        file_free(h, e.mem);
    }
    EXPECT_EQ(tracker_live_blocks(h->tracker), 0u);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// A call from inside a call on the same thread (a walk's callback that
// allocates) does not wait for itself; the switch refuses to change
// there, and refuses a handle that is not open.
TEST_F(Threads, ACallbackCallsTheHandleAgainAndTheSwitchIsRefusedInside) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(nullptr, &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mavrek_set_thread_safe(nullptr, 1), EINVAL);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);  // again: no change
    void *keep = file_malloc(h, 100);
    ASSERT_NE(keep, nullptr);
    struct inside {
        mavrek_handle_s *h;
        void *got = nullptr;
        int switched = -1;
    } in{h};
    EXPECT_EQ(mspace_walk_with_callback(
                  h->header->mspace,
                  [](void *arg, void *, size_t) {
                      auto *in = static_cast<inside *>(arg);
                      if (in->got == nullptr) in->got = file_malloc(in->h, 64);
                      in->switched = mavrek_set_thread_safe(in->h, 0);
                      return 0;
                  },
                  &in),
              0);
    EXPECT_NE(in.got, nullptr);
    EXPECT_EQ(in.switched, EBUSY);
    file_free(h, in.got);
    file_free(h, keep);
    EXPECT_EQ(mavrek_set_thread_safe(h, 0), 0);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// Three processes with four threads each on one database: every step runs
// under the key mutex (processes exclude each other only through it), the
// handle of each process is thread-safe, and the threads of a process share
// it.  The table in the database, the undo log and the tracker come out
// exact.
TEST_F(Threads, ProcessesWithSeveralThreadsEachShareOneDatabase) {
    const uint64_t processes = 3, threads = 4;
    const uint64_t ops = env_u64("MAVREK_THREAD_PROCESS_OPS", 600);
    ASSERT_TRUE(create_shared_db(db_path()));
    std::vector<pid_t> pids;
    std::fflush(nullptr);
    for (uint64_t p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            mavrek_handle_s *h = attach_shared_db(db_path());
            if (h == nullptr || mavrek_set_thread_safe(h, 1) != 0) _exit(3);
            std::vector<int> bad(threads, 0);
            std::vector<std::thread> ts;
            for (uint64_t t = 0; t < threads; ++t) {
                ts.emplace_back([&, t] {
                    workload w(h, 500 + p * 10 + t);
                    for (uint64_t i = 0; i < ops; ++i) {
                        if (!w.one_step()) bad[t] = 1;
                    }
                });
            }
            for (std::thread &t : ts) t.join();
            int rc = 0;
            for (int b : bad) rc |= b;
            _exit(mavrek_uninit(h) == 0 ? 4 * rc : 5);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        const child_end e = wait_child(pid);
        EXPECT_TRUE(e.ok()) << "a process ended with " << e.describe();
    }
    mavrek_handle_s *h = attach_shared_db(db_path());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(root_of(h)->ops_done, processes * threads * ops);
    EXPECT_EQ(root_of(h)->corruptions, 0u);
    EXPECT_EQ(verify_shared_db(h, 0), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

}  // namespace
}  // namespace mavrek::test
