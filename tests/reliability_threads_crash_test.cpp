// Random kills of processes whose threads share a thread-safe handle, next
// to a thread-safe survivor.  Each round: a survivor and a worker, each of
// three threads, run the shared database's workload (every step under the
// key mutex, the handles thread-safe and the tracker off, so that small
// blocks go through the threads' caches); the worker is killed at a random
// moment (the survivor takes the key mutex over, and rolls back the
// transaction the worker cut short), the survivor then closes, last.  The next open has the database
// to itself: it repairs what the kill cut short and frees what the dead
// worker's caches held.  Then the heap must be sound, every committed block
// must hold its pattern, and nothing but the block of the killed step may
// be in use unrecorded.  MAVREK_THREADED_CRASH_KILLS (default 20) sets the
// rounds, MAVREK_CRASH_SEED the workloads and the delays (not where the
// kills land).
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "reliability_workload.h"

namespace mavrek::test {
namespace {

using namespace rel;

constexpr unsigned threads_each = 3;

class ReliabilityThreadedCrash : public db_test {};

// Runs `threads_each` threads of the workload on one thread-safe handle
// until `stop` is readable (never, when it is -1); exits 4 when a thread
// found a damaged block.
[[noreturn]] void run_threads(const std::string &db, uint64_t seed, int stop) {
    mavrek_handle_s *h = attach_shared_db(db);
    if (h == nullptr || mavrek_set_thread_safe(h, 1) != 0) _exit(3);
    std::atomic<bool> damaged{false}, done{false};
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < threads_each; ++t) {
        ts.emplace_back([&, t] {
            workload w(h, seed * 8 + t, {nullptr, nullptr, nullptr, true});
            while (!done.load(std::memory_order_relaxed)) {
                if (!w.one_step()) damaged = true;
            }
        });
    }
    for (;;) {
        pollfd p{stop, POLLIN, 0};
        if (stop >= 0 && poll(&p, 1, 1) > 0) break;
        if (stop < 0) pause();
    }
    done = true;
    for (std::thread &t : ts) t.join();
    _exit(mavrek_uninit(h) == 0 ? (damaged ? 4 : 0) : 5);
}

struct figures {
    uint64_t damaged_heaps = 0, changed_blocks = 0, unrecorded = 0, most_unrecorded = 0;
};

// What the lone open finds: the heap's soundness, committed blocks whose
// pattern changed, and blocks in use that nothing records (released
// afterwards, as the application's recovery would).
void examine(mavrek_handle_s *h, figures &f, uint64_t &unrecorded) {
    app_root *root = root_of(h);
    micro_vista_check_log(&root->log);
    unrecorded = 0;
    if (!heap_problem(h).empty()) {
        ++f.damaged_heaps;
        return;
    }
    std::set<uint64_t> table;
    for (uint64_t i = 0; i < root->count && i < table_capacity; ++i) {
        const table_slot &s = root->slots[i];
        table.insert(s.mem);
        if (!mavrek_in_range(h, reinterpret_cast<void *>(s.mem)) ||
            first_difference(reinterpret_cast<void *>(s.mem), s.size, s.seed) != s.size) {
            ++f.changed_blocks;
        }
    }
    std::set<uint64_t> own{reinterpret_cast<uint64_t>(h->header->mspace), reinterpret_cast<uint64_t>(root)};
    const auto *m = static_cast<const heap::malloc_state *>(h->header->mspace);
    for (const heap::malloc_segment *s = m->seg.next; s != nullptr; s = s->next) own.insert(reinterpret_cast<uint64_t>(s));
    struct walk {
        const std::set<uint64_t> *own, *table;
        std::vector<void *> strays;
    } w{&own, &table, {}};
    mspace_walk_with_callback(
        h->header->mspace,
        [](void *arg, void *mem, size_t) {
            auto *w = static_cast<walk *>(arg);
            const auto a = reinterpret_cast<uint64_t>(mem);
            if (w->table->count(a) == 0 && w->own->count(a) == 0) w->strays.push_back(mem);
            return 1;
        },
        &w);
    unrecorded = w.strays.size();
    f.unrecorded += unrecorded;
    f.most_unrecorded = std::max(f.most_unrecorded, unrecorded);
    for (void *b : w.strays) file_free(h, b);
    if (!heap_problem(h).empty()) ++f.damaged_heaps;
}

TEST_F(ReliabilityThreadedCrash, ThreadedWorkersKilledBesideAThreadSafeSurvivorLeaveNothingBehind) {
    const uint64_t kills = env_u64("MAVREK_THREADED_CRASH_KILLS", 20);
    const uint64_t seed = env_u64("MAVREK_CRASH_SEED", 20261226);
    ASSERT_TRUE(create_shared_db(db_path(), 1 << 20, false));
    rng r(seed);
    figures f;
    uint64_t survivor_failures = 0;
    for (uint64_t k = 0; k < kills; ++k) {
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        std::fflush(nullptr);
        const uint64_t survivor_seed = r.next(), worker_seed = r.next();
        const pid_t survivor = fork();
        if (survivor == 0) {
            close(stop[1]);
            run_threads(db_path(), survivor_seed, stop[0]);
        }
        close(stop[0]);
        const pid_t worker = fork();
        if (worker == 0) run_threads(db_path(), worker_seed, -1);
        const timespec ts{0, static_cast<long>(1'000'000 + r.below(20'000'000))};
        nanosleep(&ts, nullptr);
        kill(worker, SIGKILL);
        const child_end we = wait_child(worker);
        EXPECT_EQ(we.signal, SIGKILL) << "worker " << k << ": " << we.describe();
        ASSERT_EQ(write(stop[1], "s", 1), 1);
        close(stop[1]);
        const child_end se = wait_child(survivor);
        if (!se.ok()) ++survivor_failures;
        EXPECT_TRUE(se.ok()) << "survivor " << k << ": " << se.describe();

        trace_.clear();
        mavrek_handle_s *h = attach_shared_db(db_path());
        ASSERT_NE(h, nullptr) << "kill " << k << ": " << (trace_.all().empty() ? "" : trace_.all().back().text);
        EXPECT_EQ(h->header->pad1, 0u) << "kill " << k;
        uint64_t unrecorded = 0;
        const figures before = f;
        examine(h, f, unrecorded);
        EXPECT_EQ(f.damaged_heaps, before.damaged_heaps) << "kill " << k;
        EXPECT_EQ(f.changed_blocks, before.changed_blocks) << "kill " << k;
        // The step the worker was killed in may leave its block.
        EXPECT_LE(unrecorded, 1u) << "kill " << k << ": blocks in use that nothing records";
        ASSERT_EQ(mavrek_uninit(h), 0);
        if (f.damaged_heaps != 0) break;
    }
    std::printf("%llu threaded workers killed beside a thread-safe survivor: %llu damaged heaps, %llu committed "
                "blocks changed, %llu blocks in use unrecorded after the lone opens (at most %llu after one "
                "kill), %llu survivors failed\n",
                static_cast<unsigned long long>(kills), static_cast<unsigned long long>(f.damaged_heaps),
                static_cast<unsigned long long>(f.changed_blocks), static_cast<unsigned long long>(f.unrecorded),
                static_cast<unsigned long long>(f.most_unrecorded),
                static_cast<unsigned long long>(survivor_failures));
    expect_nothing_held();
}

}  // namespace
}  // namespace mavrek::test
