// The key mutex in the header, shared by every process that maps the database.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "heap/heap.h"
#include "reliability_support.h"

namespace mavrek::test {
namespace {

class KeyMutex : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 8192);
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(mavrek_init_key_mutex(h_), 0);
    }
    void TearDown() override {
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }
    // A second process with its own open of the same database.
    pid_t spawn(const std::function<void(mavrek_handle_s *)> &body, int ready_fd) {
        pid_t pid = fork();
        if (pid == 0) {
            mavrek_uninit(h_);  // drop the inherited mapping, open our own
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
            if (h == nullptr) _exit(3);
            body(h);
            if (ready_fd >= 0 && write(ready_fd, "x", 1) != 1) _exit(4);
            _exit(0);
        }
        return pid;
    }
    mavrek_handle_s *h_ = nullptr;
};

// A copy of the file taken while the lock was held (a machine that crashed
// after writing its pages back looks the same): no live process can unlock
// it, and nobody has the copy open, so its first open resets the lock.
TEST_F(KeyMutex, CopyTakenWhileTheLockWasHeldOpensAndLocks) {
    ASSERT_EQ(mavrek_lock_key_mutex(h_), 0);
    mavrek_msync(h_);
    const std::string copy = dir_.file("copy");
    std::filesystem::copy_file(db_path(), copy);
    ASSERT_EQ(mavrek_unlock_key_mutex(h_), 0);
    mavrek_uninit(h_);
    h_ = nullptr;
    trace_.clear();
    // In a child with an alarm: a lock that never comes ends it.
    const int rc = run_in_child([&] {
        alarm(10);
        trace_capture t;
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(copy.c_str(), &created, nullptr, 1, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(t.has(91)) << "the stale lock was not reset";
        EXPECT_EQ(mavrek_lock_key_mutex(h), 0);
        EXPECT_EQ(mavrek_unlock_key_mutex(h), 0);
        mavrek_uninit(h);
    });
    EXPECT_EQ(rc, 0);
}

// A held lock is never reset while someone else has the database open.
TEST_F(KeyMutex, AHeldLockIsLeftAloneWhileTheDatabaseIsOpen) {
    ASSERT_EQ(mavrek_lock_key_mutex(h_), 0);
    const int rc = run_in_child([&] {
        mavrek_uninit(h_);  // drop the inherited open; the parent keeps its own
        trace_capture t;
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(t.has(91));
        uint32_t lock_word;
        std::memcpy(&lock_word, &h->header->key_mutex, sizeof lock_word);
        EXPECT_NE(lock_word, 0u) << "the parent's lock was reset";
        mavrek_uninit(h);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
}

TEST_F(KeyMutex, LockUnlockLockAgain) {
    EXPECT_EQ(mavrek_lock_key_mutex(h_), 0);
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
    EXPECT_EQ(mavrek_lock_key_mutex(h_), 0);
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
    EXPECT_TRUE(trace_.main_indexes() == std::vector<int>{43});
}

TEST_F(KeyMutex, SecondProcessBlocksUntilTheFirstUnlocks) {
    ASSERT_EQ(mavrek_lock_key_mutex(h_), 0);
    auto *flag = reinterpret_cast<volatile uint64_t *>(static_cast<char *>(h_->header->data_start) + 64);
    *flag = 0;
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = spawn(
        [&](mavrek_handle_s *h) {
            mavrek_lock_key_mutex(h);
            // Only after the parent's unlock: it set the flag first.
            if (*reinterpret_cast<volatile uint64_t *>(static_cast<char *>(h->header->data_start) + 64) != 1) _exit(5);
            mavrek_unlock_key_mutex(h);
        },
        done[1]);
    close(done[1]);
    // The child must still be waiting on the lock a while later.
    usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    *flag = 1;
    ASSERT_EQ(mavrek_unlock_key_mutex(h_), 0);
    char c;
    EXPECT_EQ(read(done[0], &c, 1), 1);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(done[0]);
}

TEST_F(KeyMutex, HolderKilledWhileHoldingItHandsTheLockOver) {
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t pid = spawn(
        [&](mavrek_handle_s *h) {
            mavrek_lock_key_mutex(h);
            if (write(held[1], "x", 1) != 1) _exit(4);
            pause();
        },
        -1);
    close(held[1]);
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    trace_.clear();
    EXPECT_EQ(mavrek_lock_key_mutex(h_), 0);
    // The new holder is told, at info level, what the takeover found.
    ASSERT_EQ(trace_.main_indexes(), std::vector<int>{89});
    EXPECT_EQ(trace_.all()[0].level, 6);
    EXPECT_EQ(trace_.text(89), "the previous holder of the key mutex died outside any heap call; nothing to repair");
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
    EXPECT_EQ(mavrek_lock_key_mutex(h_), 0);  // consistent again
    EXPECT_EQ(mavrek_unlock_key_mutex(h_), 0);
    close(held[0]);
}

// Initialisations between the locks of other threads: an initialisation
// that finds the mutex free claims it before it writes, so that a locker
// that comes in meanwhile waits for the new mutex instead of having its
// lock written over (which would let a second locker in, and end the first
// one's unlock).  Never two holders at once, every lock and unlock 0, and
// some initialisations get through.  In a child with an alarm.
TEST_F(KeyMutex, InitialisationsBetweenLocksNeverLetTwoHoldIt) {
    const int rc = run_in_child([&] {
        alarm(60);
        constexpr int lockers = 4, rounds = 20000;
        std::atomic<int> inside{0}, done{0};
        std::atomic<bool> overlap{false}, refused{false};
        std::vector<std::thread> ts;
        for (int t = 0; t < lockers; ++t) {
            ts.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    if (mavrek_lock_key_mutex(h_) != 0) refused = true;
                    if (inside.fetch_add(1) != 0) overlap = true;
                    for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                    inside.fetch_sub(1);
                    if (mavrek_unlock_key_mutex(h_) != 0) refused = true;
                }
                ++done;
            });
        }
        uint64_t set_up = 0, busy = 0;
        while (done.load() != lockers) {
            const int r = mavrek_init_key_mutex(h_);
            if (r == 0) ++set_up;
            else if (r == EBUSY) ++busy;
            else refused = true;
        }
        for (std::thread &t : ts) t.join();
        EXPECT_FALSE(overlap.load()) << "two threads held the key mutex at once";
        EXPECT_FALSE(refused.load());
        EXPECT_GT(set_up, 0u);
        std::printf("%llu initialisations, %llu refused as busy\n", static_cast<unsigned long long>(set_up),
                    static_cast<unsigned long long>(busy));
        std::fflush(stdout);
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(KeyMutex, UnlockByANonHolderEndsTheProcess) {
    EXPECT_DEATH(
        {
            mavrek_trace_set_sink(nullptr, nullptr);
            std::thread t([&] { mavrek_lock_key_mutex(h_); });
            t.join();
            mavrek_unlock_key_mutex(h_);
        },
        "pthread_mutex_unlock failed:1");  // EPERM
}


// ---- the calls' results, in the order a program makes them -------------------

enum class caller { this_thread, other_thread, other_process, dying_holder };

struct key_call {
    const char *what;
    caller by;
    int (*call)(mavrek_handle_s *);
    int result;   // and errno, when not 0
    int message;  // the main-unit message the call logs (level 3), -1 for none
};

// On a database created without MAVREK_INIT_KEY_MUTEX: 40 zero bytes.
const key_call call_sequence[] = {
    {"lock before init", caller::this_thread, mavrek_lock_key_mutex, EINVAL, 104},
    {"unlock before init", caller::this_thread, mavrek_unlock_key_mutex, EINVAL, 104},
    {"init", caller::this_thread, mavrek_init_key_mutex, 0, -1},
    {"init again, nobody holding it", caller::this_thread, mavrek_init_key_mutex, 0, -1},
    {"lock", caller::this_thread, mavrek_lock_key_mutex, 0, -1},
    {"init while held, from another thread", caller::other_thread, mavrek_init_key_mutex, EBUSY, 105},
    {"init while held, from another process", caller::other_process, mavrek_init_key_mutex, EBUSY, 105},
    {"unlock", caller::this_thread, mavrek_unlock_key_mutex, 0, -1},
    {"init from another process, nobody holding it", caller::other_process, mavrek_init_key_mutex, 0, -1},
    {"lock by another process that is then killed", caller::dying_holder, mavrek_lock_key_mutex, 0, -1},
    {"init after the holder died", caller::this_thread, mavrek_init_key_mutex, EBUSY, 106},
    {"lock, taking the dead holder's lock over", caller::this_thread, mavrek_lock_key_mutex, 0, 89},
    {"unlock", caller::this_thread, mavrek_unlock_key_mutex, 0, -1},
    {"init once more", caller::this_thread, mavrek_init_key_mutex, 0, -1},
    {"lock from another thread", caller::other_thread, mavrek_lock_key_mutex, 0, -1},
};

struct call_outcome {
    int result = -1, err = -1, message = -1, level = -1;
};

class KeyMutexCalls : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 8192);
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override {
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }

    static call_outcome make(mavrek_handle_s *h, const key_call &c, trace_capture &t) {
        t.clear();
        errno = 0;
        call_outcome o;
        o.result = c.call(h);
        o.err = errno;
        if (!t.all().empty()) {
            o.message = t.all().back().unit == MAVREK_UNIT_MAIN ? t.all().back().index : -2;
            o.level = t.all().back().level;
        }
        return o;
    }

    // In a process of its own with its own open; `stay` keeps it alive,
    // holding whatever it took, until it is killed.
    call_outcome in_process(const key_call &c, bool stay, pid_t &pid) {
        int out[2];
        if (pipe(out) != 0) return {};
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            mavrek_uninit(h_);
            trace_capture t;
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            call_outcome o;
            if (h != nullptr) o = make(h, c, t);
            if (write(out[1], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) _exit(4);
            if (stay) pause();
            _exit(0);
        }
        close(out[1]);
        call_outcome o;
        if (read(out[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = {};
        close(out[0]);
        return o;
    }

    mavrek_handle_s *h_ = nullptr;
};

// Each call's result, errno and message, from this thread, another thread
// and another process, before and after initialisation, while held, and
// after a holder died.  Run in a child with an alarm: a call that waits
// for ever ends it.
TEST_F(KeyMutexCalls, EachCallInTurnGivesItsResultErrnoAndMessage) {
    const int rc = run_in_child([&] {
        alarm(20);
        for (const key_call &c : call_sequence) {
            SCOPED_TRACE(c.what);
            call_outcome o;
            switch (c.by) {
            case caller::this_thread: o = make(h_, c, trace_); break;
            case caller::other_thread: {
                std::thread t([&] { o = make(h_, c, trace_); });
                t.join();
                break;
            }
            case caller::other_process:
            case caller::dying_holder: {
                pid_t pid = -1;
                o = in_process(c, c.by == caller::dying_holder, pid);
                if (c.by == caller::dying_holder) kill(pid, SIGKILL);
                int status = 0;
                waitpid(pid, &status, 0);
                break;
            }
            }
            EXPECT_EQ(o.result, c.result);
            if (c.result != 0) {
                EXPECT_EQ(o.err, c.result);
            }
            EXPECT_EQ(o.message, c.message);
            if (c.message >= 0) {
                EXPECT_EQ(o.level, c.message == 89 ? 6 : 3);
            }
        }
    });
    EXPECT_EQ(rc, 0);
}

// A live holder that takes no file lock: a process of this library that
// locked the key mutex and then dropped its flock, or a program of its own
// on the file format (it maps the file, puts its thread id in the lock word
// and takes no lock at all).  The open that gets the file's lock
// exclusively finds the holder alive (or, without the process table, cannot
// examine it): it is not alone, resets nothing and repairs nothing under the
// holder (message 103).  Once the holder is gone, the next open is alone:
// it repairs, and the key mutex locks again.
struct lockless_holder {
    const char *name;
    bool library;       // locked through the library, robust (else a bare id in the lock word)
    bool process_table; // whether the open can read /proc
};
void PrintTo(const lockless_holder &c, std::ostream *os) { *os << c.name; }

class KeyMutexLocklessHolder : public db_test, public ::testing::WithParamInterface<lockless_holder> {};

TEST_P(KeyMutexLocklessHolder, IsNeitherResetNorRepairedUnder) {
    const lockless_holder &c = GetParam();
    {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr,
                                          MAVREK_MAP_SHARED | MAVREK_INIT_KEY_MUTEX, 1 << 20);
        ASSERT_NE(h, nullptr);
        set_base_handle(h, file_malloc(h, 1000));
        ASSERT_EQ(mavrek_uninit(h), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (c.library) {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            if (h == nullptr || mavrek_lock_key_mutex(h) != 0) _exit(3);
            heap::set_call_phase(h->header, heap::CALL_BUSY);  // as if inside a heap call
            if (flock(h->state->fd, LOCK_UN) != 0) _exit(4);
        } else {
            const int fd = ::open(db_path().c_str(), O_RDWR | O_CLOEXEC);
            auto *hdr = static_cast<mavrek_header_s *>(
                mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (hdr == MAP_FAILED) _exit(3);
            int free_word = 0;
            if (!__atomic_compare_exchange_n(&hdr->key_mutex.__data.__lock, &free_word, static_cast<int>(gettid()),
                                             false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                _exit(4);
            }
            hdr->pad1 = heap::CALL_BUSY;
        }
        if (write(ready[1], "r", 1) != 1) _exit(5);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);

    const int rc = run_in_child([&] {
        alarm(20);
        trace_capture t;
        if (!c.process_table) platform::sys::inject_fault(platform::sys::call::proc, 1, EACCES, true);
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        platform::sys::clear_faults();
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(t.has(103)) << "the open did not see the holder";
        EXPECT_EQ(t.find(103)->level, 4);
        EXPECT_NE(t.text(103).find(c.process_table ? "(alive)" : "(cannot be examined)"), std::string::npos)
            << t.text(103);
        EXPECT_FALSE(t.has(91)) << "the live holder's lock was reset";
        EXPECT_FALSE(t.has(90)) << "the heap was repaired under the live holder";
        EXPECT_EQ(h->header->pad1, heap::CALL_BUSY);
        EXPECT_EQ(static_cast<uint32_t>(h->header->key_mutex.__data.__lock) & 0x3FFFFFFF,
                  static_cast<uint32_t>(holder) & 0x3FFFFFFF);
        EXPECT_EQ(pthread_mutex_trylock(&h->header->key_mutex), EBUSY);
        // The open went on shared: another open's exclusive try fails.
        const int fd = ::open(db_path().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
        mavrek_uninit(h);
    });
    EXPECT_EQ(rc, 0);

    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    const int after = run_in_child([&] {
        alarm(20);
        trace_capture t;
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(t.has(90)) << "the next open alone did not repair";
        EXPECT_EQ(h->header->pad1, 0u);
        // A bare id is reset by the open; a robust holder's death is marked
        // by the kernel, and the lock takes it over.
        EXPECT_EQ(t.has(91), !c.library);
        EXPECT_EQ(mavrek_lock_key_mutex(h), 0);
        EXPECT_EQ(t.has(89), c.library);
        EXPECT_EQ(mavrek_unlock_key_mutex(h), 0);
        EXPECT_EQ(mavrek_check(h, MAVREK_CHECK_HEAP, nullptr, nullptr), 0u);
        mavrek_uninit(h);
    });
    EXPECT_EQ(after, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, KeyMutexLocklessHolder,
    ::testing::Values(lockless_holder{"LibraryHolderThatDroppedItsFileLock", true, true},
                      lockless_holder{"ProgramOfItsOwnOnTheFileFormat", false, true},
                      lockless_holder{"ProgramOfItsOwnWithoutTheProcessTable", false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Twelve processes started at once on a database that does not exist yet,
// each creating or opening it with MAVREK_INIT_KEY_MUTEX, then locking it,
// adding its entry to a list under the lock and unlocking: in every round
// none waits for ever, none ends abnormally, no lock is refused and no entry
// is lost.  MAVREK_KEY_MUTEX_ROUNDS changes the number of rounds.
TEST_F(KeyMutex, TwelveProcessesStartedAtOnceOnANewDatabaseKeepEveryEntry) {
    constexpr int processes = 12;
    struct book {
        uint64_t count;
        uint64_t entry[processes];
    };
    const uint64_t rounds = rel::env_u64("MAVREK_KEY_MUTEX_ROUNDS", 40);
    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = db_path("new-" + std::to_string(round));
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::fflush(nullptr);
        std::vector<pid_t> pids;
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                mavrek_uninit(h_);
                mavrek_trace_set_sink([](void *, int, int, int, const char *) {}, nullptr);
                close(start[1]);
                char c;
                if (read(start[0], &c, 1) != 0) _exit(5);  // all at once, when the pipe closes
                int created = 0;
                mavrek_handle_s *h =
                    mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED | MAVREK_INIT_KEY_MUTEX, 1 << 16);
                if (h == nullptr) _exit(2);
                if (mavrek_lock_key_mutex(h) != 0) _exit(3);
                mavrek_remap(h);
                auto *b = static_cast<book *>(get_base_handle(h));
                if (b == nullptr) {
                    b = static_cast<book *>(file_malloc(h, sizeof(book)));
                    if (b == nullptr) _exit(6);
                    std::memset(b, 0, sizeof *b);
                    set_base_handle(h, b);
                }
                if (b->count < processes) b->entry[b->count] = static_cast<uint64_t>(i) + 1;
                ++b->count;
                if (mavrek_unlock_key_mutex(h) != 0) _exit(4);
                _exit(mavrek_uninit(h) == 0 ? 0 : 7);
            }
            pids.push_back(pid);
        }
        close(start[0]);
        close(start[1]);
        // A generous bound: a process that never ends is killed and counted.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const pid_t pid : pids) {
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    ADD_FAILURE() << "a process hung";
                    break;
                }
                usleep(1000);
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "a process ended with status " << status << " (exit " << WEXITSTATUS(status) << ")";
        }
        const int rc = run_in_child([&] {
            mavrek_uninit(h_);
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            ASSERT_NE(h, nullptr);
            const auto *b = static_cast<const book *>(get_base_handle(h));
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->count, static_cast<uint64_t>(processes));
            std::set<uint64_t> seen(b->entry, b->entry + processes);
            EXPECT_EQ(seen.size(), static_cast<size_t>(processes)) << "an entry was lost";
            mavrek_uninit(h);
        });
        ASSERT_EQ(rc, 0);
        std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace mavrek::test
