// Thread-safe handles: many threads of one process allocating, resizing
// and releasing their own and each other's blocks on one handle, with the
// tracker counting, the walk and the statistics running in between; then
// every block still holds its pattern, the checker passes and the tracker's
// counts match.  Several processes, each with several threads, share one
// database through the key mutex.  These tests also run under
// ThreadSanitizer (the tsan preset).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "diag/tracker.h"
#include "heap/threads.h"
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
        } else if (what < 99 || r.below(8) != 0) {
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

// The blocks in use that the walk reports, less the heap's own records
// (its state and the records of older segments), and their chunk bytes.
struct in_use {
    uint64_t blocks = 0, bytes = 0;
};
in_use blocks_walked(mavrek_handle_s *h) {
    struct acc {
        std::set<const void *> records;
        in_use seen;
    } a;
    const auto *m = static_cast<const heap::malloc_state *>(h->header->mspace);
    a.records.insert(m);
    for (const heap::malloc_segment *sg = m->seg.next; sg != nullptr; sg = sg->next) a.records.insert(sg);
    mspace_walk_with_callback(
        h->header->mspace,
        [](void *arg, void *mem, size_t size) {
            auto *a = static_cast<acc *>(arg);
            if (a->records.count(mem) != 0) return 1;
            ++a->seen.blocks;
            a->seen.bytes += size;
            return 1;
        },
        &a);
    return a.seen;
}

// With the tracker counting every call takes the handle's lock; without it
// small blocks go through the threads' caches.  Either way the walk and the
// statistics see exactly the blocks the program holds (cached chunks count
// as free), and the tracker counts them.
class ThreadsModel : public Threads, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadsModel, ManyThreadsOnOneHandleKeepEveryBlockAndTheHeapSound) {
    const bool tracking = GetParam();
    const uint64_t threads = env_u64("MAVREK_THREADS", 8);
    const uint64_t ops = env_u64("MAVREK_THREAD_OPS", 10000);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    memory_tracker_s *slot = nullptr;
    if (tracking) {
        mavrek_set_callsite_tree(h, &slot);
        mavrek_memory_tracker(h, MT_OP_START, 0);
        ASSERT_NE(h->tracker, nullptr);
    }
    const uint64_t own_blocks = blocks_walked(h).blocks;  // the tracker's record and area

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
    EXPECT_EQ(blocks_walked(h).blocks, own_blocks + p.blocks.size());
    if (tracking) {
        EXPECT_EQ(tracker_live_blocks(h->tracker), p.blocks.size());
    }

    // The leak scan from a thread of its own: pool blocks are unreferenced
    // from the heap (the pool lives outside it); it reports as many as its
    // time budget lets it, and never a cached chunk.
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
    EXPECT_LE(reported, p.blocks.size() + own_blocks);

    for (const pool::entry &e : p.blocks) {
        EXPECT_EQ(first_difference(e.mem, e.size, e.seed), e.size);
        file_free(h, e.mem);
    }
    if (tracking) {
        EXPECT_EQ(tracker_live_blocks(h->tracker), 0u);
    }
    const in_use left = blocks_walked(h);
    EXPECT_EQ(left.blocks, own_blocks);
    // The statistics agree with the walk: cached chunks count as free.
    mavrek_mallinfo_s mi{};
    ASSERT_EQ(mavrek_stats(h, &mi), 0);
    const auto records = static_cast<uint64_t>(mi.uordblks) - left.bytes;
    EXPECT_EQ(heap_problem(h), "");
    // Back to the default: the cached chunks return to the heap.
    EXPECT_EQ(mavrek_set_thread_safe(h, 0), 0);
    ASSERT_EQ(mavrek_stats(h, &mi), 0);
    EXPECT_EQ(static_cast<uint64_t>(mi.uordblks), records + blocks_walked(h).bytes);
    EXPECT_EQ(blocks_walked(h).blocks, own_blocks);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Tracker, ThreadsModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Counting" : "Off"; });

// A thread's cache outlives neither the thread nor the handle: blocks a
// finished thread had cached go back to the heap with the next call, and a
// close of a handle whose threads still run returns theirs.
TEST_F(Threads, CachesOfEndedThreadsAndOfAClosedHandleGoBackToTheHeap) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    auto churn = [&h] {
        std::vector<void *> v;
        for (int i = 0; i < 2000; ++i) v.push_back(file_malloc(h, 16 + (i % 50) * 16));
        for (void *b : v) file_free(h, b);
    };
    std::thread(churn).join();
    std::thread(churn).join();
    file_free(h, file_malloc(h, 100));  // takes the ended threads' chunks back
    EXPECT_EQ(blocks_walked(h).blocks, 0u);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);

    // A thread that is still alive, its cache full, when the handle closes.
    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    std::atomic<int> stage{0};
    std::thread t([&] {
        churn();
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_EQ(mavrek_uninit(h), 0);
    stage = 2;
    t.join();
    // Reopened without threads: nothing is in use.
    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(blocks_walked(h).blocks, 0u);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// Blocks freed in the order they were made, the last of them cached just
// below the top: the region keeps its length until a trim, which gives the
// cached chunks back first, and then it is no longer than the default
// handle's, without a "malloc trim failed".
TEST_F(Threads, ATrimGivesBackWhatCachedChunksHeld) {
    uint64_t length[2] = {};
    for (const bool thread_safe : {false, true}) {
        SCOPED_TRACE(thread_safe ? "thread-safe" : "default");
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        ASSERT_NE(h, nullptr);
        if (thread_safe) {
            ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
        }
        std::vector<void *> v(100000);
        for (void *&b : v) ASSERT_NE(b = file_malloc(h, 64), nullptr);
        const auto region_length = [h] {
            return static_cast<uint64_t>(static_cast<char *>(h->header->end) - static_cast<char *>(h->header->base));
        };
        const uint64_t full = region_length();
        for (void *b : v) file_free(h, b);
        if (thread_safe) {
            EXPECT_EQ(region_length(), full);
        }
        const trace_capture trace;
        mavrek_consolidate(h);
        length[thread_safe] = region_length();
        if (thread_safe) {
            EXPECT_FALSE(trace.has(63)) << trace.text(63);
        }
        EXPECT_EQ(heap_problem(h), "");
        EXPECT_EQ(mavrek_uninit(h), 0);
        std::remove(db_path().c_str());
    }
    EXPECT_LE(length[1], length[0]);
}

// A process killed while its threads' caches held blocks: the header's call
// mark says caches held blocks, and the next open that has the database to
// itself frees them (each carries its cache's mark).  A clean close of the
// last user leaves the mark as a database at rest has it: zero.
TEST_F(Threads, BlocksCachedByAKilledProcessAreFreedByTheNextOpenAlone) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    void *kept = file_malloc(h, 300);
    file_free(h, file_malloc(h, 100));
    EXPECT_NE(h->header->pad1 & heap::CACHES_HELD, 0u);
    set_base_handle(h, kept);
    ASSERT_EQ(mavrek_uninit(h), 0);
    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->header->pad1, 0u) << "a clean close of the last user clears the mark";
    const in_use before = blocks_walked(h);  // the kept block
    ASSERT_EQ(mavrek_uninit(h), 0);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        mavrek_handle_s *c = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (c == nullptr || mavrek_set_thread_safe(c, 1) != 0) _exit(3);
        std::vector<void *> v;
        for (int i = 0; i < 500; ++i) v.push_back(file_malloc(c, 40 + i % 7 * 24));
        for (void *b : v) file_free(c, b);  // into this thread's cache
        kill(getpid(), SIGKILL);
    }
    ASSERT_TRUE(wait_child(pid).signal == SIGKILL);
    trace_.clear();
    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(trace_.text(99).find("cached blocks freed"), std::string::npos) << trace_.text(99);
    EXPECT_EQ(h->header->pad1, 0u);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(blocks_walked(h).blocks, before.blocks);
    EXPECT_EQ(get_base_handle(h), kept);
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// Processes of four threads each, allocating and releasing through their
// caches, killed at random moments (inside refills, span cuts, overflows
// and depot trades too): every next open, alone, finds a sound heap whose
// blocks in use are at most those the threads held, and takes back what
// the caches held.  MAVREK_THREAD_KILLS changes the count; MAVREK_CRASH_SEED
// the delays before the kills, not where they land.
TEST_F(Threads, ProcessesKilledAtRandomLeaveASoundHeap) {
    const uint64_t kills = env_u64("MAVREK_THREAD_KILLS", 40);
    constexpr uint64_t threads = 4, live = 64;
    rng r(env_u64("MAVREK_CRASH_SEED", 20261224));
    {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mavrek_uninit(h), 0);
    }
    for (uint64_t k = 0; k < kills; ++k) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            int created = 0;
            mavrek_handle_s *c = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
            if (c == nullptr || mavrek_set_thread_safe(c, 1) != 0) _exit(3);
            std::vector<std::thread> ts;
            for (uint64_t t = 0; t < threads; ++t) {
                ts.emplace_back([c, t, k] {
                    rng g(k * 100 + t);
                    void *held[live] = {};
                    for (;;) {
                        const uint64_t i = g.below(live);
                        file_free(c, held[i]);
                        held[i] = file_malloc(c, g.below(100) < 3 ? 2000 + g.below(50000) : 1 + g.below(1000));
                    }
                });
            }
            for (std::thread &t : ts) t.join();
            _exit(0);
        }
        const timespec ts{0, static_cast<long>(r.below(env_u64("MAVREK_THREAD_KILL_NS", 21'000'000)))};
        nanosleep(&ts, nullptr);
        kill(pid, SIGKILL);
        ASSERT_EQ(wait_child(pid).signal, SIGKILL);
        int created = 0;
        trace_.clear();
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        ASSERT_NE(h, nullptr) << "kill " << k << ": " << (trace_.all().empty() ? "" : trace_.all().back().text);
        ASSERT_EQ(heap_problem(h), "") << "kill " << k;
        EXPECT_EQ(h->header->pad1, 0u);
        struct strays_of {
            std::vector<void *> v;
            const void *state;
        } st{{}, h->header->mspace};
        mspace_walk_with_callback(
            h->header->mspace,
            [](void *arg, void *mem, size_t) {
                auto *s = static_cast<strays_of *>(arg);
                if (mem != s->state) s->v.push_back(mem);
                return 1;
            },
            &st);
        const auto *m = static_cast<const heap::malloc_state *>(h->header->mspace);
        uint64_t records = 0;
        for (const heap::malloc_segment *sg = m->seg.next; sg != nullptr; sg = sg->next) ++records;
        // Each thread may have had one block on its way to its array and
        // one on its way from its cache back to the heap.
        EXPECT_LE(st.v.size(), threads * (live + 2) + records) << "kill " << k << ": blocks in use beyond the threads' own";
        std::set<const void *> recs;
        for (const heap::malloc_segment *sg = m->seg.next; sg != nullptr; sg = sg->next) recs.insert(sg);
        for (void *b : st.v) {
            if (recs.count(b) == 0) file_free(h, b);  // what the threads held: the application lets it go
        }
        ASSERT_EQ(heap_problem(h), "") << "kill " << k;
        ASSERT_EQ(mavrek_uninit(h), 0);
    }
}

// A process of eight threads on a thread-safe handle, killed at a random
// moment, and the database opened again right after waitpid by a process
// that was waiting for it.  The kernel lets go of a killed multi-threaded
// process's file lock some time after waitpid returned; the open must not
// take that lock for a live user.  It finds the database to itself: the
// call mark is clear after it (a call cut short repaired, the blocks that
// the dead threads' caches held taken back), the checker finds nothing, and
// every committed block holds its pattern.  Once with the process table
// (/proc) and once with every read of it failing, as where it is not
// mounted.  MAVREK_RESTART_KILLS changes the count (the second case makes
// an eighth of them); MAVREK_CRASH_SEED the workloads and the delays, not
// where the kills land.
class ThreadsRestart : public Threads, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadsRestart, OpenedRightAfterAKilledThreadedProcessTheDatabaseIsTakenOver) {
    const bool process_table = GetParam();
    const uint64_t kills = env_u64("MAVREK_RESTART_KILLS", 200) / (process_table ? 1 : 8);
    constexpr uint64_t threads = 8, scratch = 4;
    rng r(env_u64("MAVREK_CRASH_SEED", 20261226));
    ASSERT_TRUE(create_shared_db(db_path(), 1 << 20, false));
    const char *const why[] = {"", "", "", "the database does not open", "a committed block was damaged",
                               "a block changed under its thread", "", "", "", "",
                               "the call mark is still set after the open: it did not take the database over",
                               "the checker finds the heap damaged after the open", "the database's contents"};
    unsigned failures = 0;
    for (uint64_t k = 0; k < kills && failures < 5; ++k) {
        const uint64_t seed = r.next();
        const timespec delay{0, static_cast<long>(1'000'000 + r.below(20'000'000))};
        int go[2], ready[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(ready), 0);
        std::fflush(nullptr);
        // The next process, waiting to open the database.
        const pid_t next = fork();
        if (next == 0) {
            close(go[1]);
            close(ready[0]);
            close(ready[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(6);
            if (!process_table) platform::sys::inject_fault(platform::sys::call::proc, 1, ENOENT, true);
            mavrek_handle_s *h = attach_shared_db(db_path());
            platform::sys::clear_faults();
            if (h == nullptr) _exit(3);
            if (h->header->pad1 != 0) _exit(10);
            if (mavrek_check(h, MAVREK_CHECK_HEAP, nullptr, nullptr) != 0) _exit(11);
            mavrek_lock_key_mutex(h);  // a dead holder's lock passes to us
            mavrek_remap(h);
            const std::string bad = verify_shared_db(h, threads * (scratch + 2));
            mavrek_unlock_key_mutex(h);
            mavrek_uninit(h);
            if (!bad.empty()) {
                std::fprintf(stderr, "%s\n", bad.c_str());
                _exit(12);
            }
            _exit(0);
        }
        close(go[0]);
        const pid_t worker = fork();
        if (worker == 0) {
            close(go[1]);
            close(ready[0]);
            mavrek_handle_s *h = attach_shared_db(db_path());
            if (h == nullptr || mavrek_set_thread_safe(h, 1) != 0) _exit(3);
            std::vector<std::thread> ts;
            for (uint64_t t = 0; t < threads; ++t) {
                ts.emplace_back([h, t, seed] {
                    // Steps on the committed table under the key mutex, and
                    // between them blocks of the thread's own resized,
                    // released and taken again without it.
                    workload w(h, seed + t);
                    rng g(seed * 31 + t);
                    struct {
                        void *mem;
                        uint64_t size, seed;
                    } mine[scratch] = {};
                    for (;;) {
                        if (!w.one_step()) _exit(4);
                        auto &b = mine[g.below(scratch)];
                        if (b.mem != nullptr && first_difference(b.mem, b.size, b.seed) != b.size) _exit(5);
                        if (g.below(10) < 2) {
                            file_free(h, b.mem);
                            b = {};
                            continue;
                        }
                        const uint64_t size = thread_request_size(g), s = g.next();
                        if (void *m = file_realloc(h, b.mem, size); m != nullptr) {
                            fill(m, size, s);
                            b = {m, size, s};
                        }
                    }
                });
            }
            if (write(ready[1], "r", 1) != 1) _exit(7);
            for (std::thread &t : ts) t.join();
            _exit(0);
        }
        close(ready[1]);
        char c;
        const bool started = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        nanosleep(&delay, nullptr);
        kill(worker, SIGKILL);
        const child_end w = wait_child(worker);
        EXPECT_TRUE(started && w.signal == SIGKILL) << "kill " << k << ": the worker ended with " << w.describe();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        const child_end n = wait_child(next);
        if (!n.ok()) {
            ++failures;
            ADD_FAILURE() << "kill " << k << ": "
                          << (n.exited && n.code < static_cast<int>(std::size(why)) && why[n.code][0] != '\0'
                                  ? why[n.code]
                                  : n.describe());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kills, ThreadsRestart, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Readable" : "Missing"; });

// A bad release on a thread-safe handle ends the process with the heap's
// message, as on any handle: the cache takes nothing it has not checked.
struct bad_release {
    const char *name;
    void (*run)(mavrek_handle_s *h);
};
void PrintTo(const bad_release &c, std::ostream *os) { *os << c.name; }
class ThreadsBadRelease : public Threads, public ::testing::WithParamInterface<bad_release> {};

TEST_P(ThreadsBadRelease, EndsTheProcessWithAMessage) {
    EXPECT_EXIT(
        {
            mavrek_trace_set_sink(nullptr, nullptr);
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(nullptr, &created, nullptr, MAVREK_MAP_PRIVATE, 1 << 20);
            if (h == nullptr || mavrek_set_thread_safe(h, 1) != 0) std::exit(3);
            GetParam().run(h);
            std::exit(4);
        },
        ::testing::KilledBySignal(SIGABRT), "\\[0\\] mavrek: heap corruption: .* at 0x");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadsBadRelease,
    ::testing::Values(
        bad_release{"DoubleFreeIntoTheCache",
                    [](mavrek_handle_s *h) {
                        void *a = file_malloc(h, 100);
                        file_free(h, a);
                        file_free(h, a);
                    }},
        bad_release{"WriteIntoACachedBlock",
                    [](mavrek_handle_s *h) {
                        auto *a = static_cast<uint64_t *>(file_malloc(h, 100));
                        file_free(h, a);
                        a[1] = 42;  // after its release
                        file_malloc(h, 100);
                    }},
        bad_release{"InteriorPointer",
                    [](mavrek_handle_s *h) {
                        auto *a = static_cast<char *>(file_malloc(h, 200));
                        file_malloc(h, 16);
                        file_free(h, a + 64);
                    }},
        bad_release{"Misaligned",
                    [](mavrek_handle_s *h) { file_free(h, static_cast<char *>(file_malloc(h, 100)) + 4); }},
        bad_release{"TheHeapsState", [](mavrek_handle_s *h) { file_free(h, h->header->mspace); }},
        bad_release{"ProgramMemory",
                    [](mavrek_handle_s *h) {
                        static uint64_t words[64] = {0, 0x73};
                        file_free(h, &words[2]);
                    }}));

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


// ---- the release without the lock takes only what the locked one would ----

// What a bad or unusual release starts from, built on a handle that is not
// thread-safe yet: the address released, and a block that stays live and
// that no later block may overlap.
struct release_shape {
    void *released;
    const char *live;
    uint64_t live_len;
};
struct shaped_release {
    const char *name;
    const char *refusal;  // what the locked release ends the process with; null: it releases
    release_shape (*build)(mavrek_handle_s *h);
};
void PrintTo(const shaped_release &c, std::ostream *os) { *os << c.name; }

// A shape that did not come out as meant ends the child with 7.
void *must_be(void *got, const void *want) {
    if (got != want) std::exit(7);
    return got;
}

const shaped_release shaped_releases[] = {
    // b released again after the heap merged it into a and handed the
    // merged chunk out: b's head still says in use, its predecessor free.
    {"MergedBlockReleasedAgain", "free chunk before the block does not match its footer",
     [](mavrek_handle_s *h) -> release_shape {
         void *a = file_malloc(h, 100), *b = file_malloc(h, 100);
         file_malloc(h, 100);
         file_free(h, a);
         file_free(h, b);
         auto *live = static_cast<const char *>(must_be(file_malloc(h, 212), a));
         return {b, live, 212};
     }},
    // a1, a2 and a3 merged into one chunk, live again: a3's stale head says
    // in use with a free predecessor, its successor knows it in use.
    {"StaleHeadsOfEarlierChunks", "free chunk before the block does not match its footer",
     [](mavrek_handle_s *h) -> release_shape {
         void *a1 = file_malloc(h, 50), *a2 = file_malloc(h, 50), *a3 = file_malloc(h, 50);
         file_malloc(h, 50);
         file_free(h, a2);
         file_free(h, a1);
         file_free(h, a3);
         auto *live = static_cast<const char *>(must_be(file_malloc(h, 180), a1));
         return {a3, live, 180};
     }},
    // Bytes inside a live block written to look like an in-use chunk with a
    // free predecessor and an in-use successor.
    {"CraftedChunkAfterAFreeOne", "free chunk before the block does not match its footer",
     [](mavrek_handle_s *h) -> release_shape {
         auto *live = static_cast<char *>(file_malloc(h, 400));
         fill(live, 400, 77);
         auto *w = reinterpret_cast<uint64_t *>(live + 64);
         w[0] = 32;                                    // a footer naming a free predecessor
         w[1] = 96 | heap::CINUSE;                     // in use, predecessor free
         w[13] = 64 | heap::CINUSE | heap::PINUSE;     // the successor's head
         return {live + 80, live, 400};
     }},
    // The same with an in-use predecessor and a successor that looks free.
    {"CraftedChunkBeforeAFreeOne", "small bin links do not match",
     [](mavrek_handle_s *h) -> release_shape {
         auto *live = static_cast<char *>(file_malloc(h, 400));
         fill(live, 400, 78);
         auto *w = reinterpret_cast<uint64_t *>(live + 64);
         w[1] = 96 | heap::INUSE_BITS;
         w[13] = 64 | heap::PINUSE;  // the successor, free to look at, linked to itself
         w[14] = w[15] = reinterpret_cast<uint64_t>(live + 160);
         return {live + 80, live, 400};
     }},
    // Sound releases that merge: with a free predecessor, and into the top.
    {"BlockAfterAFreeChunk", nullptr,
     [](mavrek_handle_s *h) -> release_shape {
         void *a = file_malloc(h, 100), *b = file_malloc(h, 100);
         auto *live = static_cast<char *>(file_malloc(h, 100));
         file_free(h, a);
         return {b, live, 100};
     }},
    {"BlockBeforeTheTop", nullptr,
     [](mavrek_handle_s *h) -> release_shape {
         auto *live = static_cast<char *>(file_malloc(h, 100));
         return {file_malloc(h, 100), live, 100};
     }},
};

// The release of each shape on a thread-safe handle ends as the locked
// release of the same shape does: the same message, or a sound heap in
// which no block handed out afterwards overlaps the live one.
class ThreadsShapedRelease : public Threads,
                             public ::testing::WithParamInterface<std::tuple<shaped_release, bool>> {};

TEST_P(ThreadsShapedRelease, EndsAsTheLockedReleaseEnds) {
    const shaped_release &c = std::get<0>(GetParam());
    const bool thread_safe = std::get<1>(GetParam());
    auto run = [&] {
        mavrek_trace_set_sink(nullptr, nullptr);
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(nullptr, &created, nullptr, MAVREK_MAP_PRIVATE, 8 << 20);
        if (h == nullptr) std::exit(3);
        const release_shape s = c.build(h);
        if (thread_safe && mavrek_set_thread_safe(h, 1) != 0) std::exit(3);
        file_free(h, s.released);
        // Every chunk size the caches keep, many times: none may lie over
        // the live block.
        for (uint64_t i = 0; i < 2000; ++i) {
            auto *b = static_cast<const char *>(file_malloc(h, 8 * (i % 126)));
            if (b == nullptr) std::exit(3);
            const uint64_t len = heap::chunksize(heap::mem2chunk(b)) - 8;
            if (b < s.live + s.live_len && s.live < b + len) std::exit(5);
        }
        std::exit(heap_problem(h).empty() ? 0 : 6);
    };
    if (c.refusal != nullptr) {
        EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGABRT),
                    std::string("\\[0\\] mavrek: heap corruption: ") + c.refusal + " at 0x");
    } else {
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadsShapedRelease,
                         ::testing::Combine(::testing::ValuesIn(shaped_releases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<shaped_release, bool>> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "ThreadSafe" : "Locked");
                         });

// Blocks of an older segment (the one a database is created with, before
// its first growth started another) are cached like the newest segment's:
// the release checks them against the older segments as the lock's holder
// read them.  An older segment's record chunk, released, still ends as the
// locked release ends.
TEST_F(Threads, BlocksOfAnOlderSegmentAreCachedAndItsRecordRefused) {
    auto run = [&](bool release_record) {
        mavrek_trace_set_sink(nullptr, nullptr);
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        if (h == nullptr) std::exit(3);
        std::vector<char *> old;
        for (int i = 0; i < 64; ++i) old.push_back(static_cast<char *>(file_malloc(h, 100)));
        auto *m = static_cast<heap::malloc_state *>(h->header->mspace);
        const uintptr_t first_base = reinterpret_cast<uintptr_t>(m->seg.base);
        if (file_malloc(h, 2 << 20) == nullptr || m->seg.next == nullptr) std::exit(4);  // a second segment
        if (mavrek_set_thread_safe(h, 1) != 0) std::exit(3);
        if (release_record) file_free(h, m->seg.next);
        // Every other block of the first segment released: each lies between
        // two live ones, so the cache keeps it, in use to the file.
        int cached = 0;
        for (int i = 1; i < 63; i += 2) {
            if (reinterpret_cast<uintptr_t>(old[i]) < first_base) std::exit(4);
            file_free(h, old[i]);
            cached += heap::cinuse(heap::mem2chunk(old[i]));
        }
        if (cached != 31) std::exit(5);
        // Handed out again from the cache, then everything back to the heap.
        for (int i = 1; i < 63; i += 2) {
            void *b = file_malloc(h, 100);
            if (std::find(old.begin(), old.end(), b) == old.end()) std::exit(6);
        }
        if (mavrek_set_thread_safe(h, 0) != 0) std::exit(3);
        std::exit(heap_problem(h).empty() && mavrek_uninit(h) == 0 ? 0 : 7);
    };
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run(true), ::testing::KilledBySignal(SIGABRT),
                "\\[0\\] mavrek: heap corruption: free of one of the heap's own records at 0x");
}

// ---- marks, dead processes' caches ------------------------------------------------

// The second word an older build wrote into a cached chunk: a formula of the
// chunk's address alone, which any block may hold.
uint64_t address_only_mark(const void *mem) {
    return 0x6D6176726B636163ull ^ (reinterpret_cast<uintptr_t>(mem) * 0x9E3779B97F4A7C15ull);
}

// Some blocks of several small sizes through the calling thread's cache.
void churn_small(mavrek_handle_s *h, int n) {
    std::vector<void *> v;
    for (int i = 0; i < n; ++i) v.push_back(file_malloc(h, 16 + (i % 40) * 24));
    for (void *b : v) file_free(h, b);
}

// The blocks in use that the walk reports, the heap's own records aside.
std::set<const void *> blocks_in_use(mavrek_handle_s *h) {
    struct acc {
        std::set<const void *> records, seen;
    } a;
    const auto *m = static_cast<const heap::malloc_state *>(h->header->mspace);
    a.records.insert(m);
    for (const heap::malloc_segment *sg = m->seg.next; sg != nullptr; sg = sg->next) a.records.insert(sg);
    mspace_walk_with_callback(
        h->header->mspace,
        [](void *arg, void *mem, size_t) {
            auto *a = static_cast<acc *>(arg);
            if (a->records.count(mem) == 0) a->seen.insert(mem);
            return 1;
        },
        &a);
    return a.seen;
}

// A live block whose second word holds what a mark of the older formula
// would be: the killed process's caches held blocks, and the next open,
// alone, frees those, but not the live block, which keeps every byte.
TEST_F(Threads, ALiveBlockHoldingAnAddressOnlyMarkSurvivesAKillAndTheRepair) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_uninit(h), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        mavrek_handle_s *c = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (c == nullptr || mavrek_set_thread_safe(c, 1) != 0) _exit(3);
        churn_small(c, 300);
        auto *live = static_cast<uint64_t *>(file_malloc(c, 100));
        fill(live, 100, 5);
        live[1] = address_only_mark(live);
        set_base_handle(c, live);
        churn_small(c, 300);
        kill(getpid(), SIGKILL);
    }
    ASSERT_EQ(wait_child(pid).signal, SIGKILL);
    trace_.clear();
    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(trace_.text(99).find("cached blocks freed"), std::string::npos) << trace_.text(99);
    auto *live = static_cast<uint64_t *>(get_base_handle(h));
    uint64_t want[13];
    fill(want, 100, 5);
    want[1] = address_only_mark(live);
    EXPECT_EQ(std::memcmp(live, want, 100), 0) << "the live block changed";
    EXPECT_EQ(blocks_in_use(h), std::set<const void *>{live}) << "the live block was freed, or a cached one kept";
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// A thread-safe process whose caches hold blocks is killed while another
// process stays attached; that survivor, thread-safe itself or not, closes
// last.  The next open then frees what the dead process's caches held:
// nothing is in use but the committed block.
class ThreadsSurvivor : public Threads, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadsSurvivor, BlocksCachedByAKilledProcessAreFreedAfterTheSurvivorClosesLast) {
    const bool survivor_thread_safe = GetParam();
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    void *committed = file_malloc(h, 500);
    set_base_handle(h, committed);
    ASSERT_EQ(mavrek_uninit(h), 0);

    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t survivor = fork();
    if (survivor == 0) {
        mavrek_handle_s *c = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (c == nullptr || (survivor_thread_safe && mavrek_set_thread_safe(c, 1) != 0)) _exit(3);
        churn_small(c, 400);
        char x = 'r';
        if (write(ready[1], &x, 1) != 1 || read(go[0], &x, 1) != 1) _exit(4);
        _exit(mavrek_uninit(c) == 0 ? 0 : 5);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    const pid_t worker = fork();
    if (worker == 0) {
        mavrek_handle_s *c = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (c == nullptr || mavrek_set_thread_safe(c, 1) != 0) _exit(3);
        churn_small(c, 800);
        x = 'r';
        if (write(ready[1], &x, 1) != 1) _exit(4);
        for (;;) pause();
    }
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    kill(worker, SIGKILL);
    ASSERT_EQ(wait_child(worker).signal, SIGKILL);
    ASSERT_EQ(write(go[1], "c", 1), 1);
    const child_end e = wait_child(survivor);
    EXPECT_TRUE(e.ok()) << e.describe();
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(blocks_in_use(h), std::set<const void *>{committed});
    EXPECT_EQ(h->header->pad1, 0u);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadsSurvivor, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ThreadSafe" : "Plain"; });

// ---- fork --------------------------------------------------------------------

// Whether a child ends within `limit`; one that does not is killed.
bool ends_within(pid_t pid, std::chrono::milliseconds limit, child_end &out) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            out.exited = WIFEXITED(status);
            out.code = out.exited ? WEXITSTATUS(status) : -1;
            out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            wait_child(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A child forked from a process with a thread-safe handle allocates and
// releases on the handle it inherited and closes it, while the parent goes
// on with the same sizes: the parent's cached blocks are its own, so the
// parent never finds one changed and keeps every block's pattern; the
// child's close leaves the parent's mark that its caches hold blocks.  On a
// shared database both order their calls with the key mutex.
class ThreadsFork : public Threads, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ThreadsFork, AChildUsesAndClosesTheInheritedHandleAndTheParentGoesOn) {
    const uint32_t flags = GetParam();
    const bool shared = flags == MAVREK_MAP_SHARED;
    {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        ASSERT_NE(h, nullptr);
        mavrek_init_key_mutex(h);
        ASSERT_EQ(mavrek_uninit(h), 0);
    }
    const child_end e = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, flags, 0);
        if (h == nullptr || mavrek_set_thread_safe(h, 1) != 0) return 3;
        auto locked = [&](auto f) {
            if (shared) mavrek_lock_key_mutex(h);
            f();
            if (shared) mavrek_unlock_key_mutex(h);
        };
        block_set kept;
        locked([&] {
            for (uint64_t i = 0; i < 200; ++i) kept.add(h, 16 + (i % 40) * 24, 900 + i);
            churn_small(h, 600);  // the parent's caches hold blocks of every size used
        });
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            int bad = 0;
            for (int round = 0; round < 20; ++round) {
                locked([&] {
                    block_set mine;
                    for (uint64_t i = 0; i < 100; ++i) mine.add(h, 16 + (i % 40) * 24, 7000 + i);
                    if (!mine.damage().empty()) bad = 1;
                    for (const block &b : mine.blocks) file_free(h, b.mem);
                });
            }
            if (shared) mavrek_lock_key_mutex(h);
            if (!heap_problem(h).empty()) bad = 1;
            if (shared) mavrek_unlock_key_mutex(h);
            _exit(mavrek_uninit(h) == 0 ? 4 * bad : 5);
        }
        for (int round = 0; round < 20; ++round) {
            locked([&] {
                block_set mine;
                for (uint64_t i = 0; i < 100; ++i) mine.add(h, 16 + (i % 40) * 24, 5000 + i);
                EXPECT_EQ(mine.damage(), "");
                for (const block &b : mine.blocks) file_free(h, b.mem);
            });
        }
        child_end c;
        EXPECT_TRUE(ends_within(child, std::chrono::seconds(60), c)) << "the child hung";
        EXPECT_TRUE(c.ok()) << "the child: " << c.describe();
        EXPECT_NE(h->header->pad1 & heap::CACHES_HELD, 0u) << "the child's close took the parent's mark";
        locked([&] {
            churn_small(h, 2000);  // every cached block of the parent, and more
            EXPECT_EQ(kept.damage(), "");
            for (const block &b : kept.blocks) file_free(h, b.mem);
            EXPECT_EQ(heap_problem(h), "");
        });
        return mavrek_uninit(h) == 0 ? 0 : 6;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
    if (shared) {
        // Both closed: nothing is in use and the mark is gone.
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->header->pad1, 0u);
        EXPECT_EQ(blocks_in_use(h).size(), 0u);
        EXPECT_EQ(heap_problem(h), "");
        EXPECT_EQ(mavrek_uninit(h), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Mappings, ThreadsFork, ::testing::Values(MAVREK_MAP_SHARED, MAVREK_MAP_PRIVATE),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return i.param == MAVREK_MAP_SHARED ? "Shared" : "Private";
                         });

// Children forked while four threads are inside calls on the handle (the
// locked calls and the caches' trades): no child inherits a lock or a
// guard that another thread held, so each completes its calls, on the
// locked path and through its caches, and closes.  MAVREK_FORK_ROUNDS
// changes the number of children.
TEST_F(Threads, AChildForkedWhileOtherThreadsAreInsideCallsCompletesItsCalls) {
    const uint64_t rounds = env_u64("MAVREK_FORK_ROUNDS", 40);
    const child_end e = in_child([&] {
        int created = 0;
        // Room for every block the threads' caches and the depot may hold
        // (a child never gets the parent's cached blocks back), without
        // growth: the kernel places this region where nothing after it
        // need be free.
        mavrek_handle_s *h = mavrek_init2(nullptr, &created, nullptr, MAVREK_MAP_PRIVATE, 64 << 20);
        if (h == nullptr || mavrek_set_thread_safe(h, 1) != 0) return 3;
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        for (uint64_t t = 0; t < 4; ++t) {
            ts.emplace_back([&, t] {
                rng r(t);
                void *held[32] = {};
                while (!stop.load(std::memory_order_relaxed)) {
                    const uint64_t i = r.below(32);
                    if (r.below(8) == 0) {
                        held[i] = file_realloc(h, held[i], 1 + r.below(6000));
                    } else {
                        file_free(h, held[i]);
                        held[i] = file_malloc(h, r.below(4) == 0 ? 2000 + r.below(4000) : 1 + r.below(1000));
                    }
                    if (r.below(64) == 0) {
                        mavrek_mallinfo_s mi{};
                        mavrek_stats(h, &mi);
                    }
                }
                for (void *b : held) file_free(h, b);
            });
        }
        uint64_t hung = 0, failed = 0;
        for (uint64_t k = 0; k < rounds; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * (k % 20)));
            const pid_t child = fork();
            if (child == 0) {
                void *big = file_malloc(h, 5000);
                void *small = file_malloc(h, 100);
                mavrek_mallinfo_s mi{};
                const bool ok = big != nullptr && small != nullptr && mavrek_stats(h, &mi) == 0;
                file_free(h, small);
                file_free(h, big);
                churn_small(h, 200);
                const bool sound = heap_problem(h).empty();
                _exit(ok && sound && mavrek_uninit(h) == 0 ? 0 : 4);
            }
            child_end c;
            if (!ends_within(child, std::chrono::seconds(20), c)) {
                ++hung;
            } else if (!c.ok()) {
                ++failed;
            }
        }
        stop = true;
        for (std::thread &t : ts) t.join();
        EXPECT_EQ(hung, 0u) << "of " << rounds << " children";
        EXPECT_EQ(failed, 0u) << "of " << rounds << " children";
        EXPECT_EQ(heap_problem(h), "");
        return mavrek_uninit(h) == 0 ? 0 : 5;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
}

// ---- crashes with partly written blocks --------------------------------------

// Each thread of a killed process owns a range of the slots of a table in
// the database: a slot is committed once its live word is 1 (written
// last), and uncommitted (live 0, written first) before its block is
// released.  The blocks are written only in part, often not past their
// first 16 bytes, as a program that fills a block later would leave them.
struct part_slot {
    uint64_t mem, size, seed, written, live;
};
constexpr uint64_t part_threads = 4, part_slots_each = 48;
struct part_table {
    part_slot slots[part_threads * part_slots_each];
};

// Processes of four threads killed at random moments, one of them often
// while a thread writes a fresh block: after the next open's repair every
// committed block is in use and keeps what was written of it, no two
// overlap, and nothing else is in use but the blocks the threads were
// taking or giving back.  MAVREK_THREAD_PART_KILLS changes the count.
TEST_F(Threads, KilledWhileBlocksArePartlyWrittenEveryCommittedBlockKeepsItsBytes) {
    const uint64_t kills = env_u64("MAVREK_THREAD_PART_KILLS", 30);
    rng r(env_u64("MAVREK_CRASH_SEED", 20261225));
    {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        ASSERT_NE(h, nullptr);
        auto *t = static_cast<part_table *>(file_malloc(h, sizeof(part_table)));
        ASSERT_NE(t, nullptr);
        std::memset(t, 0, sizeof *t);
        set_base_handle(h, t);
        ASSERT_EQ(mavrek_uninit(h), 0);
    }
    for (uint64_t k = 0; k < kills; ++k) {
        const uint64_t seed = r.next();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            int created = 0;
            mavrek_handle_s *c = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            if (c == nullptr || mavrek_set_thread_safe(c, 1) != 0) _exit(3);
            auto *t = static_cast<part_table *>(get_base_handle(c));
            std::vector<std::thread> ts;
            for (uint64_t th = 0; th < part_threads; ++th) {
                ts.emplace_back([c, t, th, seed] {
                    rng g(seed + th);
                    // The first thread kills the process halfway through
                    // writing one of its blocks.
                    const uint64_t kill_at = th == 0 ? 50 + g.below(2000) : ~uint64_t{0};
                    for (uint64_t n = 0;; ++n) {
                        part_slot &s = t->slots[th * part_slots_each + g.below(part_slots_each)];
                        std::atomic_ref<uint64_t> live(s.live);
                        if (live.load(std::memory_order_acquire) != 0) {
                            live.store(0, std::memory_order_release);
                            file_free(c, reinterpret_cast<void *>(s.mem));
                            continue;
                        }
                        const uint64_t size = g.below(100) < 3 ? 2000 + g.below(20000) : 1 + g.below(1000);
                        auto *mem = static_cast<char *>(file_malloc(c, size));
                        if (mem == nullptr) continue;
                        const uint64_t written = g.below(3) == 0 ? g.below(std::min<uint64_t>(size, 16) + 1)
                                                                 : g.below(size + 1);
                        const uint64_t bseed = g.next();
                        if (n >= kill_at) {
                            fill(mem, written / 2, bseed);
                            raise(SIGKILL);
                        }
                        fill(mem, written, bseed);
                        s.mem = reinterpret_cast<uint64_t>(mem);
                        s.size = size;
                        s.seed = bseed;
                        s.written = written;
                        live.store(1, std::memory_order_release);
                    }
                });
            }
            for (std::thread &x : ts) x.join();
            _exit(0);
        }
        const timespec ts{0, static_cast<long>(r.below(15'000'000))};
        nanosleep(&ts, nullptr);
        kill(pid, SIGKILL);
        ASSERT_EQ(wait_child(pid).signal, SIGKILL) << "kill " << k;

        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        ASSERT_NE(h, nullptr) << "kill " << k;
        ASSERT_EQ(heap_problem(h), "") << "kill " << k;
        auto *t = static_cast<part_table *>(get_base_handle(h));
        std::set<const void *> in_use = blocks_in_use(h);
        std::map<uint64_t, uint64_t> committed;  // start -> end
        for (const part_slot &s : t->slots) {
            if (s.live == 0) continue;
            const auto *mem = reinterpret_cast<const void *>(s.mem);
            EXPECT_EQ(in_use.count(mem), 1u) << "kill " << k << ": a committed block is not in use";
            EXPECT_EQ(first_difference(mem, s.written, s.seed), s.written) << "kill " << k << ": a committed block changed";
            committed[s.mem] = s.mem + s.size;
            in_use.erase(mem);
        }
        uint64_t end = 0;
        for (const auto &[start, stop] : committed) {
            EXPECT_GE(start, end) << "kill " << k << ": committed blocks overlap";
            end = stop;
        }
        in_use.erase(t);
        EXPECT_LE(in_use.size(), part_threads) << "kill " << k << ": blocks in use beyond those in flight";
        for (const void *b : in_use) file_free(h, const_cast<void *>(b));  // what the threads had in hand
        ASSERT_EQ(heap_problem(h), "") << "kill " << k;
        ASSERT_EQ(mavrek_uninit(h), 0);
        if (HasFailure()) break;
    }
}

// ---- the caches at their limits --------------------------------------------------

// Chunks of the largest size the caches keep: cached, they are neither
// walked nor counted in use; left cached by a killed process, the next
// open frees every one of them.
TEST_F(Threads, TheLargestCachedChunksAreLeftOutOfTheWalkAndFreedAfterAKill) {
    constexpr uint64_t length = heap::CACHED_CHUNK_MAX - 16;  // the longest request the caches serve
    ASSERT_EQ(heap::request2size(length + heap::TRAILER_SIZE), heap::CACHED_CHUNK_MAX);
    // As many as fit the database's first 4 MiB, so that the heap does not grow.
    constexpr int count = std::min<int>(300, (2 << 20) / heap::CACHED_CHUNK_MAX);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 4 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_uninit(h), 0);
    const child_end e = in_child([&] {
        const int before = failures_so_far();
        mavrek_handle_s *c = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        if (c == nullptr || mavrek_set_thread_safe(c, 1) != 0) return 3;
        mavrek_mallinfo_s empty{}, full{}, after{};
        EXPECT_EQ(mavrek_stats(c, &empty), 0);
        std::vector<void *> v;
        for (int i = 0; i < count; ++i) {
            v.push_back(file_malloc(c, length));
            EXPECT_EQ(heap::chunksize(heap::mem2chunk(v.back())), heap::CACHED_CHUNK_MAX);
        }
        EXPECT_EQ(mavrek_stats(c, &full), 0);
        EXPECT_EQ(blocks_in_use(c).size(), static_cast<size_t>(count));
        EXPECT_GE(static_cast<uint64_t>(full.uordblks), static_cast<uint64_t>(empty.uordblks) + count * heap::CACHED_CHUNK_MAX);
        for (void *b : v) file_free(c, b);
        EXPECT_GT(heap::cached_chunks(heap::sync_of(c)).size(), 0u);
        EXPECT_EQ(blocks_in_use(c).size(), 0u);
        EXPECT_EQ(mavrek_stats(c, &after), 0);
        EXPECT_EQ(after.uordblks, empty.uordblks) << "cached chunks count as free";
        EXPECT_EQ(heap_problem(c), "");
        if (failures_so_far() != before) return 1;
        raise(SIGKILL);
        return 4;
    });
    ASSERT_EQ(e.signal, SIGKILL) << e.describe();
    trace_.clear();
    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(trace_.text(99).find("cached blocks freed"), std::string::npos) << trace_.text(99);
    EXPECT_EQ(blocks_in_use(h).size(), 0u);
    EXPECT_EQ(h->header->pad1, 0u);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// One thread allocates, another releases what it allocated: the releasing
// thread's cache overflows into the depot until the depot is full, and the
// allocating one takes batches from it.  The close gives everything back:
// reopened, the database has nothing in use.
TEST_F(Threads, ADepotFilledByAProducerAndAConsumerIsGivenBackAtTheClose) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    std::mutex m;
    std::deque<void *> q;
    std::atomic<bool> done{false};
    uint64_t most_cached = 0;
    std::thread consumer([&] {
        for (;;) {
            void *b = nullptr;
            {
                std::lock_guard<std::mutex> g(m);
                if (!q.empty()) {
                    b = q.front();
                    q.pop_front();
                }
            }
            if (b != nullptr) {
                file_free(h, b);
            } else if (done.load()) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int burst = 0; burst < 6; ++burst) {
        // A burst of allocations handed over whole, then wait until the
        // consumer released them: its cache overflows into the depot
        // whatever the two threads' speeds.
        std::vector<void *> burst_blocks;
        for (int i = 0; i < 30000; ++i) {
            void *b = file_malloc(h, 48 + (i % 4) * 64);
            ASSERT_NE(b, nullptr);
            burst_blocks.push_back(b);
        }
        {
            std::lock_guard<std::mutex> g(m);
            q.insert(q.end(), burst_blocks.begin(), burst_blocks.end());
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> g(m);
                if (q.empty()) break;
            }
            std::this_thread::yield();
        }
        mavrek_mallinfo_s mi{};
        ASSERT_EQ(mavrek_stats(h, &mi), 0);  // under the lock: the consumer's last release is done
        {
            const region::serialised g(h);
            most_cached = std::max<uint64_t>(most_cached, heap::cached_chunks(heap::sync_of(h)).size());
        }
    }
    done = true;
    consumer.join();
    // More than two threads' caches hold (each keeps about 16 KiB of a
    // chunk size, 16 to 128 chunks): the depot held batches.
    uint64_t two_caches = 0;
    for (uint64_t k = 0; k < 4; ++k) {
        two_caches += 2 * std::clamp<uint64_t>(16384 / heap::request2size(48 + k * 64 + heap::TRAILER_SIZE), 16, 128);
    }
    EXPECT_GT(most_cached, two_caches);
    EXPECT_EQ(blocks_in_use(h).size(), 0u);
    EXPECT_EQ(heap_problem(h), "");
    ASSERT_EQ(mavrek_uninit(h), 0);
    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->header->pad1, 0u);
    EXPECT_EQ(blocks_in_use(h).size(), 0u);
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// A leak scan while blocks sit in caches: a block that only cached chunks
// point to is reported (what a released block holds refers to nothing),
// no cached chunk is reported, and a block a live one points to is not.
TEST_F(Threads, ALeakScanNeitherReportsCachedChunksNorLetsThemProtectBlocks) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    void *orphan = file_malloc(h, 300);
    auto *holder = static_cast<void **>(file_malloc(h, 100));
    void *held = file_malloc(h, 300);
    std::memset(holder, 0, 100);
    holder[4] = held;
    std::vector<void *> cached;
    for (int i = 0; i < 40; ++i) {
        const uint64_t words = 3 + (i % 10) * 5;
        auto *b = static_cast<void **>(file_malloc(h, words * 8));
        for (uint64_t w = 2; w < words; ++w) b[w] = orphan;  // past the cache's link and mark
        cached.push_back(b);
    }
    for (void *b : cached) file_free(h, b);
    std::set<const void *> reported;
    ASSERT_EQ(file_leak_detect(
                  h, nullptr,
                  [](void *arg, void *mem, size_t, int) {
                      static_cast<std::set<const void *> *>(arg)->insert(mem);
                      return 1;
                  },
                  &reported),
              0);
    EXPECT_EQ(reported.count(orphan), 1u) << "cached chunks protected a block";
    EXPECT_EQ(reported.count(held), 0u);
    for (void *b : cached) EXPECT_EQ(reported.count(b), 0u) << "a cached chunk was reported";
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}
}  // namespace
}  // namespace mavrek::test
