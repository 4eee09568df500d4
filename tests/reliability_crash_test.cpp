// Crash points: a process working on a shared database is killed with
// SIGKILL at chosen places (inside growth between the file's resize and the
// mapping's, inside trims and page releases, between the steps of an
// undo-log transaction, always while it holds the key mutex) and at
// random times.  After every kill the database is opened again, the key
// mutex taken over, the undo log recovered, and then the heap checker must
// pass, every block the table records must hold its pattern, nothing but
// the killed step's block may be in use unrecorded, and the tracker's counts
// must match.  Each recovered database goes on to the next kill.
// MAVREK_CRASH_SEED and MAVREK_CRASH_KILLS (default 300) choose and
// lengthen the random part: the seed fixes the workloads and the delays
// before the kills, not where the kills land, which follows the machine's
// timing (the every-instruction test kills at exact places).  The same
// kills, growth and trims of the overflow area in particular, run on a
// huge-page database too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "reliability_workload.h"

namespace mavrek::test {
namespace {

using namespace rel;
using platform::sys::call;

// Kills the process at the nth call of the step hook.
unsigned long steps_left = 0;
void counting_step() {
    if (steps_left != 0 && --steps_left == 0) raise(SIGKILL);
}

struct kill_point {
    const char *name;
    bool by_step;     // a step of the workload rather than a system call
    call which;       // for a system call: its kind
    unsigned long nth;
};

// System calls at which the process dies just before the call: growth
// between ftruncate and the reservation of the new tail (zeros written,
// or fallocate), between the reservation and mremap; a trim
// between its mremap and its ftruncate; a page release.
const kill_point points[] = {
    {"growth_before_fallocate", false, call::fallocate, 1},
    {"growth_before_zero_fill", false, call::pwrite, 1},
    {"growth_before_zero_fill_later", false, call::pwrite, 6},
    {"growth_before_fallocate_later", false, call::fallocate, 4},
    {"growth_before_mremap", false, call::mremap, 1},
    {"growth_or_trim_before_mremap", false, call::mremap, 3},
    {"growth_or_trim_before_mremap_later", false, call::mremap, 7},
    {"before_ftruncate", false, call::ftruncate, 2},
    {"before_ftruncate_later", false, call::ftruncate, 5},
    {"before_ftruncate_much_later", false, call::ftruncate, 9},
    {"page_release", false, call::madvise, 1},
    {"page_release_later", false, call::madvise, 3},
    {"undo_step_early", true, call::count_, 3},
    {"undo_step", true, call::count_, 40},
    {"undo_step_late", true, call::count_, 401},
    {"undo_step_later", true, call::count_, 1003},
    {"undo_step_much_later", true, call::count_, 2477},
};

// A shared database (made by create_shared_db) that children work on and
// are killed in, and its recovery as the next process would go about it.
template <class Base>
class crash_test : public Base {
public:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        db_ = choose_db();
        ASSERT_TRUE(create_shared_db(db_));
    }

    // Runs the workload in a child until it dies (or finishes `ops`).
    child_end run_child(uint64_t seed, uint64_t ops, const std::function<void()> &arm) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            mavrek_handle_s *h = attach_shared_db(db_);
            if (h == nullptr) _exit(3);
            workload w(h, seed, {counting_step, nullptr, nullptr});
            arm();
            for (uint64_t i = 0; i < ops; ++i) {
                if (!w.one_step()) _exit(4);  // a damaged block
            }
            _exit(0);
        }
        return wait_child(pid);
    }

    // Opens the database as the next process would after the crash: alone,
    // so the open itself repairs a heap call cut short.
    std::string recover(uint64_t *blocks = nullptr) {
        mavrek_handle_s *h = attach_shared_db(db_);
        if (h == nullptr) return "the database does not open";
        std::string bad = heap::call_phase(h->header) != 0 ? "the open left the call mark set; " : "";
        mavrek_lock_key_mutex(h);  // the dead holder's lock passes to us
        mavrek_remap(h);
        bad += verify_shared_db(h, 1, blocks);
        if (root_of(h)->corruptions != 0) bad += "a process found a damaged block; ";
        mavrek_unlock_key_mutex(h);
        mavrek_uninit(h);
        return bad;
    }

    // A new database in place of one found damaged.
    bool recreate() {
        remove_db();
        return create_shared_db(db_);
    }

    std::string db_;

protected:
    virtual std::string choose_db() = 0;
    virtual void remove_db() { std::filesystem::remove(db_); }
};

class ReliabilityCrash : public crash_test<db_test> {
protected:
    std::string choose_db() override { return db_path(); }
};

TEST_F(ReliabilityCrash, KilledAtChosenPointsTheDatabaseRecovers) {
    unsigned kills = 0, failures = 0;
    uint64_t seed = 1;
    for (const kill_point &p : points) {
        const child_end e = run_child(++seed, 4000, [&] {
            if (p.by_step) {
                steps_left = p.nth;
            } else {
                platform::sys::inject_kill(p.which, p.nth, SIGKILL);
            }
        });
        if (!(e.signal == SIGKILL)) {
            ADD_FAILURE() << p.name << ": the point was never reached (" << e.describe() << ")";
            continue;
        }
        ++kills;
        uint64_t blocks = 0;
        const std::string bad = recover(&blocks);
        if (!bad.empty()) ++failures;
        EXPECT_EQ(bad, "") << "killed " << p.name << " (workload seed " << seed << ")";
        std::printf("killed %s: %llu blocks verified\n", p.name, static_cast<unsigned long long>(blocks));
    }
    std::printf("crash points: %u kills, %u failures\n", kills, failures);
    expect_nothing_held();
}

// A kill that the parent sends at a random time: SIGKILL at once (kills
// land anywhere, inside the heap's calls too), or SIGUSR1, on which the
// child dies at once or, inside a heap call, right after it (kills land
// everywhere else: the undo-log steps, the pattern writes, the locking, the
// catching up with growth).  The printed seed draws each child's workload
// and the delay before its kill; how far the child gets in that delay
// depends on the machine, so the same seed runs the same workloads but
// kills them at other places: a failure is not replayed by its seed, only
// looked for again with more kills (the every-instruction test kills at
// exact places).
volatile sig_atomic_t in_heap_call = 0;
volatile sig_atomic_t kill_pending = 0;
void on_kill_request(int) {
    if (in_heap_call != 0) {
        kill_pending = 1;
    } else {
        raise(SIGKILL);
    }
}
void enter_heap() { in_heap_call = 1; }
void leave_heap() {
    in_heap_call = 0;
    if (kill_pending != 0) raise(SIGKILL);
}

struct random_kills {
    unsigned kills = 0, failures = 0;
};

template <class T>
random_kills kill_at_random(T &t, bool shield_heap_calls, uint64_t default_count = 300) {
    const std::string &db = t.db_;
    const uint64_t seed = env_u64("MAVREK_CRASH_SEED", 20261222);
    const uint64_t count = env_u64("MAVREK_CRASH_KILLS", default_count);
    std::printf("random kills: seed %llu, %llu kills (MAVREK_CRASH_SEED=%llu MAVREK_CRASH_KILLS=%llu give the same "
                "workloads and delays; where each kill lands follows the timing)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count));
    rng r(seed);
    random_kills k;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t workload_seed = r.next();
        // Up to 20 ms of work before the kill.
        const auto delay_ns = static_cast<long>(r.below(20'000'000));
        int ready[2];
        if (pipe(ready) != 0) std::abort();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            mavrek_handle_s *h = attach_shared_db(db);
            if (h == nullptr) _exit(3);
            signal(SIGUSR1, on_kill_request);
            workload w(h, workload_seed,
                       shield_heap_calls ? workload_hooks{nullptr, enter_heap, leave_heap} : workload_hooks{});
            if (write(ready[1], "r", 1) != 1) _exit(5);
            for (;;) {
                if (!w.one_step()) _exit(4);
            }
        }
        close(ready[1]);
        char c;
        const bool started = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        const timespec ts{0, delay_ns};
        nanosleep(&ts, nullptr);
        kill(pid, shield_heap_calls ? SIGUSR1 : SIGKILL);
        const child_end e = wait_child(pid);
        EXPECT_TRUE(started && e.signal == SIGKILL) << "kill " << i << ": " << e.describe();
        ++k.kills;
        const std::string bad = t.recover();
        if (!bad.empty()) ++k.failures;
        EXPECT_EQ(bad, "") << "kill " << i << " after " << delay_ns << " ns (seed " << seed
                           << "; a rerun kills elsewhere)";
        if (!bad.empty() && !shield_heap_calls) {
            // Measured, not repaired: start again from a new database.
            if (!t.recreate()) break;
        }
    }
    std::printf("random kills: %u kills, %u failures\n", k.kills, k.failures);
    return k;
}

TEST_F(ReliabilityCrash, KilledAtRandomTimesOutsideHeapCallsTheDatabaseRecovers) {
    kill_at_random(*this, true);
    expect_nothing_held();
}

// Kills at any moment, inside the heap's calls too: the next process's
// open (nobody else has the database open) repairs a call cut short, and
// the takeover of the key mutex tells it and rebuilds the tracker.
// MAVREK_CRASH_KILLS=10000 is the long form.
TEST_F(ReliabilityCrash, KilledAnywhereTheDatabaseRecovers) {
    const random_kills k = kill_at_random(*this, false);
    EXPECT_EQ(k.failures, 0u);
    expect_nothing_held();
}

// Two processes under the key mutex, the worker killed again and again at
// random moments while the survivor goes on: the survivor is told of every
// death it takes the lock over from (and repairs what the worker left),
// never finds a committed block changed, and never crashes.
// MAVREK_CRASH_SEED sets the workloads and the delays, not where the kills
// land.
TEST_F(ReliabilityCrash, SurvivorOfAWorkerKilledAtRandomIsToldAndGoesOn) {
    const uint64_t kills = env_u64("MAVREK_CRASH_WORKER_KILLS", 40);
    const uint64_t seed = env_u64("MAVREK_CRASH_SEED", 20261224);
    trace_file survivor_log(dir_.file("survivor.log"));
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::fflush(nullptr);
    const pid_t survivor = fork();
    if (survivor == 0) {
        close(stop[1]);
        survivor_log.install();
        mavrek_handle_s *h = attach_shared_db(db_path());
        if (h == nullptr) _exit(3);
        workload w(h, seed);
        for (;;) {
            pollfd p{stop[0], POLLIN, 0};
            if (poll(&p, 1, 0) > 0) break;
            if (!w.one_step()) _exit(4);
        }
        mavrek_uninit(h);
        _exit(0);
    }
    close(stop[0]);
    rng r(seed);
    for (uint64_t i = 0; i < kills; ++i) {
        const pid_t worker = fork();
        if (worker == 0) {
            mavrek_handle_s *h = attach_shared_db(db_path());
            if (h == nullptr) _exit(3);
            workload w(h, r.next());
            for (;;) {
                if (!w.one_step()) _exit(4);
            }
        }
        const timespec ts{0, static_cast<long>(1'000'000 + r.below(20'000'000))};
        nanosleep(&ts, nullptr);
        kill(worker, SIGKILL);
        const child_end e = wait_child(worker);
        EXPECT_EQ(e.signal, SIGKILL) << "worker " << i << ": " << e.describe();
    }
    ASSERT_EQ(write(stop[1], "s", 1), 1);
    close(stop[1]);
    const child_end s = wait_child(survivor);
    EXPECT_TRUE(s.ok()) << "the survivor: " << s.describe();
    unsigned told = 0, repaired = 0;
    for (const auto &l : survivor_log.read()) {
        if (l.unit == MAVREK_UNIT_MAIN && l.index == 89) {
            ++told;
            if (l.text.find("heap repaired") != std::string::npos) ++repaired;
        }
    }
    std::printf("%llu workers killed: the survivor was told %u times, repaired the heap %u times\n",
                static_cast<unsigned long long>(kills), told, repaired);
    EXPECT_GT(told, 0u);
    // Every killed worker may leave the block it was taking or giving back.
    mavrek_handle_s *h = attach_shared_db(db_path());
    ASSERT_NE(h, nullptr);
    mavrek_lock_key_mutex(h);
    EXPECT_EQ(verify_shared_db(h, kills), "");
    EXPECT_EQ(root_of(h)->corruptions, 0u);
    mavrek_unlock_key_mutex(h);
    mavrek_uninit(h);
}


// Regressions: a trim used to truncate the file before shrinking the
// mapping, and to shrink the region before the heap let go of the memory.
// A process killed inside it left a file shorter than the header's end (the
// next open refused it) or a heap reaching past its region.
TEST_F(ReliabilityCrash, RegressionKilledInsideATrimTheDatabaseStillOpensSound) {
    const struct {
        const char *name;
        call which;
    } cases[] = {{"before_the_mapping_shrinks", call::mremap}, {"before_the_file_shrinks", call::ftruncate}};
    for (const auto &c : cases) {
        const std::string path = dir_.file(std::string("trim-") + c.name);
        const child_end e = in_child([&] {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
            if (h == nullptr) return 3;
            void *kept = file_malloc(h, 1000);
            fill(kept, 1000, 5);
            void *big = file_malloc(h, 3 << 20);  // borders the top
            if (big == nullptr) return 3;
            platform::sys::inject_kill(c.which, 1, SIGKILL);
            file_free(h, big);  // the top passes the trim threshold
            return 4;           // the trim never reached the call
        });
        EXPECT_EQ(e.signal, SIGKILL) << c.name << ": " << e.describe();
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        ASSERT_NE(h, nullptr) << c.name << ": the database no longer opens";
        EXPECT_EQ(heap_problem(h), "") << c.name;
        EXPECT_EQ(region_problem(h), "") << c.name;
        EXPECT_NE(file_malloc(h, 100000), nullptr) << c.name;
        EXPECT_EQ(mavrek_uninit(h), 0);
    }
}

// An allocation may leave the top 8 to 24 bytes, smaller than any other
// chunk: a repair (here after a call cut short) takes it as the top rather
// than calling the heap damaged beyond repair.
TEST_F(ReliabilityCrash, RegressionATinyTopIsRepairedNotRefused) {
    for (const uint64_t left : {8, 16, 24}) {
        const std::string path = dir_.file("tiny-top-" + std::to_string(left));
        const child_end e = in_child([&] {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 65536);
            if (h == nullptr) return 3;
            auto *m = static_cast<heap::malloc_state *>(h->header->mspace);
            void *kept = file_malloc(h, 1000);
            fill(kept, 1000, 9);
            set_base_handle(h, kept);
            // A chunk of topsize - left bytes leaves a top of `left` bytes.
            if (mspace_malloc(h, m, m->topsize - left - 8) == nullptr || m->topsize != left) return 4;
            heap::set_call_phase(h->header, heap::CALL_BUSY);  // as if the next call was cut short
            return mavrek_uninit(h) == 0 ? 0 : 5;
        });
        ASSERT_TRUE(e.ok()) << left << ": " << e.describe();
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        ASSERT_NE(h, nullptr) << left << ": refused after the repair";
        EXPECT_EQ(heap_problem(h), "") << left;
        EXPECT_EQ(first_difference(get_base_handle(h), 1000, 9), 1000u) << left;
        EXPECT_NE(file_malloc(h, 100000), nullptr) << left;
        EXPECT_EQ(heap_problem(h), "") << left;
        EXPECT_EQ(mavrek_uninit(h), 0);
    }
}

// The dirty kibibytes of this process's mapping that holds `at`, as
// /proc/self/smaps counts them.
uint64_t dirty_kib_of_mapping(const void *at) {
    std::FILE *f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr) return UINT64_MAX;
    const auto x = reinterpret_cast<uintptr_t>(at);
    char line[512];
    bool inside = false;
    uint64_t dirty = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && std::strchr(line, ':') != nullptr &&
            std::strchr(line, '-') < std::strchr(line, ' ')) {
            inside = x >= lo && x < hi;
            continue;
        }
        unsigned long kib = 0;
        if (inside && (std::sscanf(line, "Shared_Dirty: %lu kB", &kib) == 1 ||
                       std::sscanf(line, "Private_Dirty: %lu kB", &kib) == 1)) {
            dirty += kib;
        }
    }
    std::fclose(f);
    return dirty;
}

// The repair after a call cut short rebuilds what it must from the chunks:
// the heads it leaves as they were are not written again, so that the
// pages of a large heap are only read (a write would fault each one again
// and dirty the whole file for writeback).
TEST_F(ReliabilityCrash, ARepairAtOpenWritesOnlyThePagesItChanges) {
    const std::string path = dir_.file("repair-dirty");
    const child_end e = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        if (h == nullptr) return 3;
        for (int i = 0; i < 8192; ++i) {
            if (file_malloc(h, 1000) == nullptr) return 4;
        }
        heap::set_call_phase(h->header, heap::CALL_BUSY);  // as if the next call was cut short
        return mavrek_uninit(h) == 0 ? 0 : 5;
    });
    ASSERT_TRUE(e.ok()) << e.describe();
    // The file's pages clean in the page cache before the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    {
        // A file system that keeps its pages dirty (tmpfs) cannot show it.
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        const auto len = static_cast<std::size_t>(st.st_size);
        void *p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(p, MAP_FAILED);
        for (std::size_t i = 0; i < len; i += 4096) (void)static_cast<volatile const char *>(p)[i];
        const uint64_t before = dirty_kib_of_mapping(p);
        ::munmap(p, len);
        if (before > 256) {
            ::close(fd);
            GTEST_SKIP() << "the file's pages stay dirty after fsync on this file system";
        }
    }
    ::close(fd);
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(heap_problem(h), "");
    const std::vector<int> said = trace_.main_indexes();
    EXPECT_NE(std::find(said.begin(), said.end(), static_cast<int>(msg::main::repaired_at_open)), said.end());
    // 8 MiB of in-use chunks: the repair and the open write the header, the
    // state and a few pages besides.
    EXPECT_LE(dirty_kib_of_mapping(h->header), 256u) << "of a heap of " << h->state->heap_len / 1024 << " KiB";
    EXPECT_EQ(mavrek_uninit(h), 0);
}

// The same on a huge-page database with an overflow file, which takes all
// growth: the overflow file and its mapping are what growth and trims
// resize.
class ReliabilityCrashHugetlb : public crash_test<hugetlb_test> {
protected:
    std::string choose_db() override {
        with_overflow();
        return huge_db();
    }
    void remove_db() override { remove_huge_db(); }

    // A child that takes the key mutex, grows the region by more than the
    // top holds and gives it back (a growth of the overflow area, then a
    // trim), killed just before the nth call of `which` from there.
    child_end grow_and_trim_killed(call which, unsigned long nth) {
        return in_child([&] {
            mavrek_handle_s *h = attach_shared_db(db_);
            if (h == nullptr) return 3;
            mavrek_lock_key_mutex(h);
            mavrek_remap(h);
            const uint64_t top = static_cast<heap::mstate>(h->header->mspace)->topsize;
            platform::sys::inject_kill(which, nth, SIGKILL);
            void *big = file_malloc(h, top + (3 << 20));
            if (big != nullptr) file_free(h, big);
            return 4;  // never killed
        });
    }
};

// Each system call of one growth and of one trim of the overflow area.  A
// trim used to shorten the overflow file before its mapping and `end`
// followed: killed in between, the file was shorter than the header said
// and every later open refused the database (message 38).
const struct {
    const char *name;
    call which;
    unsigned long nth;
} growth_and_trim[] = {
    {"the growth's resize of the file", call::ftruncate, 1},
    {"the growth's resize of the mapping", call::mremap, 1},
    {"the trim's resize of the mapping", call::mremap, 2},
    {"the trim's resize of the file", call::ftruncate, 2},
};

TEST_F(ReliabilityCrashHugetlb, KilledInsideAGrowthOrATrimTheNextOpenRepairsASoundDatabase) {
    ASSERT_TRUE(run_child(7, 300, [] {}).ok());  // a table of committed blocks
    for (const auto &c : growth_and_trim) {
        const child_end e = grow_and_trim_killed(c.which, c.nth);
        EXPECT_EQ(e.signal, SIGKILL) << c.name << ": " << e.describe();
        EXPECT_EQ(recover(), "") << "killed before " << c.name;
    }
    expect_nothing_held();
}

// The holder of the key mutex killed inside a heap call's growth or trim
// while another process has the database open (so no open is alone): that
// process's next lock takes the database over, repairs the heap, and finds
// its whole region backed by the overflow file.
TEST_F(ReliabilityCrashHugetlb, TheKeyMutexTakeoverRepairsAHolderKilledInsideAGrowthOrATrim) {
    ASSERT_TRUE(run_child(8, 300, [] {}).ok());
    for (const auto &c : growth_and_trim) {
        SCOPED_TRACE(std::string("killed before ") + c.name);
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        std::fflush(nullptr);
        const int before = failures_so_far();
        const pid_t survivor = fork();
        if (survivor == 0) {
            close(ready[0]);
            close(go[1]);
            trace_capture told;
            mavrek_handle_s *h = attach_shared_db(db_);
            char x = h != nullptr ? 'r' : 'x';
            if (write(ready[1], &x, 1) != 1 || h == nullptr || read(go[0], &x, 1) != 1) _exit(3);
            mavrek_lock_key_mutex(h);
            EXPECT_NE(told.text(89).find("died inside a heap call; heap repaired"), std::string::npos) << told.text(89);
            EXPECT_EQ(verify_shared_db(h, 1), "");
            // Every page of the region is the file's: the whole top taken
            // and written.
            auto *m = static_cast<heap::mstate>(h->header->mspace);
            void *rest = file_malloc(h, m->topsize - 64);
            EXPECT_NE(rest, nullptr);
            if (rest != nullptr) {
                std::memset(rest, 0x5A, heap::chunksize(heap::mem2chunk(rest)) - 16);
                file_free(h, rest);
            }
            EXPECT_EQ(heap_problem(h), "");
            mavrek_unlock_key_mutex(h);
            mavrek_uninit(h);
            std::fflush(nullptr);
            _exit(failures_so_far() != before ? 1 : 0);
        }
        close(ready[1]);
        close(go[0]);
        char x = 0;
        ASSERT_EQ(read(ready[0], &x, 1), 1);
        ASSERT_EQ(x, 'r');
        const child_end e = grow_and_trim_killed(c.which, c.nth);
        EXPECT_EQ(e.signal, SIGKILL) << e.describe();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        const child_end s = wait_child(survivor);
        EXPECT_TRUE(s.ok()) << "the survivor: " << s.describe();
        close(ready[0]);
        close(go[1]);
        EXPECT_EQ(recover(), "");
    }
    expect_nothing_held();
}

// Kills at random moments of the only user, inside heap calls too, on a
// huge-page database: the next open is alone and repairs a call cut short
// (its lock says so), and the database is sound.
TEST_F(ReliabilityCrashHugetlb, KilledAnywhereTheDatabaseRecovers) {
    const random_kills k = kill_at_random(*this, false, 100);
    EXPECT_EQ(k.failures, 0u);
    expect_nothing_held();
}

}  // namespace
}  // namespace mavrek::test
