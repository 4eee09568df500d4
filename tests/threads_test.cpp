// Thread-safe handles: many threads of one process allocating, resizing
// and releasing their own and each other's blocks on one handle, with the
// tracker counting, the walk and the statistics running in between; then
// every block still holds its pattern, the checker passes and the tracker's
// counts match.  Several processes, each with several threads, share one
// database through the key mutex.  These tests also run under
// ThreadSanitizer (the tsan preset).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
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

}  // namespace
}  // namespace mavrek::test
