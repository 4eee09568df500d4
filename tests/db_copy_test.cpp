// Copies of a live database (mavrek_copy): each one a moment of the source,
// opened without repair and checked; refusals that leave nothing behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "heap/heap.h"
#include "region/region.h"
#include "reliability_workload.h"

namespace mavrek::test {
namespace {

using namespace rel;

mavrek_header_s header_of_file(const std::string &path) {
    mavrek_header_s hdr{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        EXPECT_EQ(pread(fd, &hdr, sizeof hdr, 0), static_cast<ssize_t>(sizeof hdr));
        ::close(fd);
    }
    return hdr;
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// In a child: the source's mapping out of the way, the copy opened
// privately at its base, `body` on it.  The child's exit status: 0 when all
// held.
template <class F>
child_end with_copy(mavrek_handle_s *source, const std::string &copy, F body) {
    return in_child([&] {
        void *base = source->header->base;
        munmap(source->header, source->state->heap_len + region::header_page);
        region::forget_open(source);
        trace_capture said;
        int created = -1;
        mavrek_handle_s *h = mavrek_init2(copy.c_str(), &created, base, MAVREK_MAP_PRIVATE, 0);
        if (h == nullptr) return 2;
        EXPECT_EQ(created, 0);
        EXPECT_FALSE(said.has(90)) << "the copy's open repaired it: " << said.text(90);
        EXPECT_FALSE(said.has(91)) << "the copy's key mutex was left held";
        body(h);
        return 0;
    });
}

// The moment is the key mutex's: the copy holds exactly the table's blocks
// as some moment had them (nothing in flight), and nothing else in use.
std::string committed_blocks_of(mavrek_handle_s *h) {
    if (h->state->heap_len == 0) return "empty";
    mavrek_set_micro_vista(h, &root_of(h)->log);
    if (micro_vista_is_transaction_pending(&root_of(h)->log) != 0) return "a transaction was running";
    if (root_of(h)->tracker != nullptr) mavrek_set_callsite_tree(h, &root_of(h)->tracker);
    return verify_shared_db(h, 0);
}

// A writer process: it attaches to the database at `path` and runs the
// workload (seeded with `seed`) until the pipe's write end is closed.  Exit
// status 0 when every step held and the close succeeded.
pid_t fork_writer(const std::string &path, uint64_t seed, const int (&stop)[2]) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(stop[1]);
    mavrek_handle_s *h = attach_shared_db(path);
    if (h == nullptr) _exit(3);
    workload w(h, seed);
    int rc = 0;
    for (;;) {
        pollfd pf{stop[0], POLLIN, 0};
        if (poll(&pf, 1, 0) > 0) break;
        if (!w.one_step()) rc = 4;
    }
    _exit(mavrek_uninit(h) == 0 ? rc : 5);
}

// A second database beside the default one's base, made and closed; its
// path.
std::string make_second_database(const temp_dir &dir) {
    const std::string path = dir.file("other");
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, reinterpret_cast<void *>(0x50000000), MAVREK_MAP_SHARED, 1 << 20);
    EXPECT_NE(h, nullptr);
    if (h != nullptr) {
        EXPECT_EQ(mavrek_uninit(h), 0);
    }
    return path;
}

mavrek_handle_s *open_shared(const std::string &path) {
    int created = 0;
    return mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
}

class DbCopy : public db_test {};

TEST_F(DbCopy, CopiesTakenWhileProcessesWorkEachHoldACommittedMoment) {
    const uint64_t copies = env_u64("MAVREK_COPY_COUNT", 200);
    const uint64_t processes = env_u64("MAVREK_COPY_PROCESSES", 3);
    ASSERT_TRUE(create_shared_db(db_path()));
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::fflush(nullptr);
    std::vector<pid_t> writers;
    for (uint64_t p = 0; p < processes; ++p) writers.push_back(fork_writer(db_path(), 31 + p, stop));
    close(stop[0]);
    mavrek_handle_s *h = attach_shared_db(db_path());
    ASSERT_NE(h, nullptr);
    uint64_t last_ops = 0, moments = 0;
    for (uint64_t i = 0; i < copies && !HasFailure(); ++i) {
        const std::string copy = dir_.file("copy");
        mavrek_copy_report_s r{};
        trace_.clear();
        ASSERT_EQ(mavrek_copy(h, copy.c_str(), 0, &r), 0) << "copy " << i << ": " << std::strerror(errno);
        // Without a clone the writers were held back only at the end.
        if (r.cloned == 0) {
            EXPECT_TRUE(trace_.has(136)) << "copy " << i << ": " << trace_.text(137);
        }
        EXPECT_EQ(r.key_mutex, 1);
        const mavrek_header_s hdr = header_of_file(copy);
        EXPECT_EQ(hdr.key_mutex.__data.__lock, 0) << "copy " << i << ": its key mutex is held";
        EXPECT_EQ(heap::call_mark(&hdr), 0u) << "copy " << i;
        // Written only by this child, read by the parent: the copy's count.
        auto *ops = static_cast<uint64_t *>(mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        const child_end e = with_copy(h, copy, [&](mavrek_handle_s *c) {
            EXPECT_EQ(mavrek_check(c, MAVREK_CHECK_ALL, nullptr, nullptr), 0u);
            EXPECT_EQ(committed_blocks_of(c), "") << "copy " << i;
            *ops = root_of(c)->ops_done;
        });
        EXPECT_TRUE(e.ok()) << "copy " << i << ": " << e.describe();
        EXPECT_GE(*ops, last_ops) << "copy " << i << " is older than the one before it";
        if (*ops != last_ops) ++moments;
        last_ops = *ops;
        munmap(ops, 8);
        std::filesystem::remove(copy);
    }
    close(stop[1]);
    for (pid_t pid : writers) {
        const child_end e = wait_child(pid);
        EXPECT_TRUE(e.ok()) << "a writer ended with " << e.describe();
    }
    std::printf("copy: %llu copies of %llu moments, %llu steps done\n", static_cast<unsigned long long>(copies),
                static_cast<unsigned long long>(moments), static_cast<unsigned long long>(root_of(h)->ops_done));
    EXPECT_GT(moments, copies / 2) << "the writers hardly ran between copies";
    mavrek_remap(h);
    EXPECT_EQ(verify_shared_db(h, 0), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

// Copies begun while the writers are still opening the database: one that
// opened the file before the copy began and maps it after the copy looked
// for the processes that do must still be found.
TEST_F(DbCopy, ACopyBegunWhileWritersOpenTheDatabaseIsAMoment) {
    ASSERT_TRUE(create_shared_db(db_path()));
    for (int round = 0; round < 40 && !HasFailure(); ++round) {
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        std::fflush(nullptr);
        std::vector<pid_t> writers;
        for (int p = 0; p < 2; ++p) writers.push_back(fork_writer(db_path(), 200 + 2 * round + p, stop));
        close(stop[0]);
        mavrek_handle_s *h = attach_shared_db(db_path());
        ASSERT_NE(h, nullptr);
        // Begun at a different point of the writers' opens each round.
        std::this_thread::sleep_for(std::chrono::microseconds(40 * round));
        const std::string copy = dir_.file("copy");
        EXPECT_EQ(mavrek_copy(h, copy.c_str(), 0, nullptr), 0) << "round " << round << ": " << std::strerror(errno);
        const child_end e = with_copy(h, copy, [&](mavrek_handle_s *c) {
            EXPECT_EQ(mavrek_check(c, MAVREK_CHECK_ALL, nullptr, nullptr), 0u) << "round " << round;
            EXPECT_EQ(committed_blocks_of(c), "") << "round " << round;
        });
        EXPECT_TRUE(e.ok()) << "round " << round << ": " << e.describe();
        std::filesystem::remove(copy);
        close(stop[1]);
        for (pid_t pid : writers) EXPECT_TRUE(wait_child(pid).ok());
        mavrek_remap(h);
        EXPECT_EQ(verify_shared_db(h, 0), "");
        EXPECT_EQ(mavrek_uninit(h), 0);
    }
}

// Without a key mutex the copy's moment is this open having the file to
// itself: its own threads, held back by the handle's lock, may go on.
TEST_F(DbCopy, WithoutAKeyMutexAnOpenAloneCopiesWhileItsThreadsWork) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_set_thread_safe(h, 1), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            rng r(70 + t);
            std::vector<void *> mine;
            while (!stop.load()) {
                if (mine.size() < 200 && (mine.empty() || r.below(100) < 55)) {
                    const uint64_t size = r.below(100) < 97 ? 16 + r.below(4000) : (1 << 20) + r.below(3 << 20);
                    if (void *p = file_malloc(h, size)) mine.push_back(p);
                } else {
                    const uint64_t i = r.below(mine.size());
                    file_free(h, mine[i]);
                    mine[i] = mine.back();
                    mine.pop_back();
                }
            }
            for (void *p : mine) file_free(h, p);
        });
    }
    for (int i = 0; i < 20 && !HasFailure(); ++i) {
        const std::string copy = dir_.file("copy");
        mavrek_copy_report_s r{};
        ASSERT_EQ(mavrek_copy(h, copy.c_str(), 0, &r), 0) << "copy " << i << ": " << std::strerror(errno);
        EXPECT_EQ(r.key_mutex, 0);
        const child_end e = with_copy(h, copy, [&](mavrek_handle_s *c) {
            EXPECT_EQ(mavrek_check(c, MAVREK_CHECK_HEAP, nullptr, nullptr), 0u) << "copy " << i;
        });
        EXPECT_TRUE(e.ok()) << "copy " << i << ": " << e.describe();
        std::filesystem::remove(copy);
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

// Another process has the database open and no key mutex orders its heap
// calls: no moment can be had, and the call says so.
TEST_F(DbCopy, WithoutAKeyMutexAnotherOpenMakesTheCopyBusy) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_uninit(h), 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(done[1]);
        close(ready[0]);
        int c = 0;
        mavrek_handle_s *other = mavrek_init2(db_path().c_str(), &c, nullptr, MAVREK_MAP_SHARED, 0);
        char byte = other != nullptr ? 1 : 0;
        (void)!write(ready[1], &byte, 1);
        (void)!read(done[0], &byte, 1);
        _exit(other != nullptr && mavrek_uninit(other) == 0 ? 0 : 3);
    }
    close(ready[1]);
    close(done[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    ASSERT_NE(h, nullptr);
    const std::string copy = dir_.file("copy");
    EXPECT_EQ(mavrek_copy(h, copy.c_str(), 0, nullptr), EBUSY);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(trace_.has(131));
    EXPECT_FALSE(std::filesystem::exists(copy));
    close(done[1]);
    EXPECT_TRUE(wait_child(pid).ok());
    close(ready[0]);
    // Alone now: copied, and the open's lock is shared again, so that
    // others still open the database.
    EXPECT_EQ(mavrek_copy(h, copy.c_str(), 0, nullptr), 0);
    std::fflush(nullptr);
    const pid_t opener = fork();
    if (opener == 0) {
        munmap(h->header, h->state->heap_len + region::header_page);
        region::forget_open(h);
        int c = 0;
        _exit(mavrek_init2(db_path().c_str(), &c, nullptr, MAVREK_MAP_SHARED, 0) != nullptr ? 0 : 4);
    }
    const child_end e = wait_child(opener);
    EXPECT_TRUE(e.ok()) << e.describe();
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

// Every shared open of the process is watched by the process's one watch
// descriptor, kept from the first open on (an open that made and closed a
// descriptor of its own paid for both); a forked child watches what it
// inherited with a descriptor of its own, never its parent's.
TEST_F(DbCopy, TheProcessKeepsOneWatchDescriptorAndAForkedChildItsOwn) {
    ASSERT_TRUE(create_shared_db(db_path()));
    const std::string other = make_second_database(dir_);
    ASSERT_FALSE(HasFailure());
    mavrek_handle_s *h = attach_shared_db(db_path());
    ASSERT_NE(h, nullptr);
    const int watch = region::state_of(h)->write_watch;
    if (watch < 0) {
        mavrek_uninit(h);
        GTEST_SKIP() << "this kernel cannot watch a mapping's writes";
    }
    for (int i = 0; i < 8; ++i) {
        mavrek_handle_s *o = open_shared(other);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(region::state_of(o)->write_watch, watch);
        EXPECT_EQ(mavrek_uninit(o), 0);
    }
    EXPECT_EQ(open_fd_count(descriptors::watches), 1);
    struct stat parent {};
    ASSERT_EQ(fstat(watch, &parent), 0);
    const child_end e = in_child([&] {
        const int mine = region::state_of(h)->write_watch;
        struct stat st {};
        EXPECT_GE(mine, 0);
        EXPECT_EQ(fstat(mine, &st), 0);
        EXPECT_NE(st.st_ino, parent.st_ino) << "the child watches with its parent's descriptor";
        EXPECT_EQ(open_fd_count(descriptors::watches), 1) << "the parent's descriptor stays open in the child";
        mavrek_handle_s *o = open_shared(other);
        EXPECT_NE(o, nullptr);
        if (o != nullptr) {
            EXPECT_EQ(region::state_of(o)->write_watch, mine);
        }
        return 0;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
    EXPECT_EQ(mavrek_uninit(h), 0);
    EXPECT_EQ(open_fd_count(descriptors::watches), 1);
}

// A program that closes the watch descriptor behind the library's back and
// gets its number for a file of its own: that file is never closed nor
// asked to watch anything, in the process or in a child forked then, and
// the next open is watched by a new descriptor.
TEST_F(DbCopy, AWatchDescriptorTheProgramClosedIsMadeAgainAndItsNumberLeftAlone) {
    ASSERT_TRUE(create_shared_db(db_path()));
    const std::string other = make_second_database(dir_);
    ASSERT_FALSE(HasFailure());
    mavrek_handle_s *h = attach_shared_db(db_path());
    ASSERT_NE(h, nullptr);
    const int watch = region::state_of(h)->write_watch;
    if (watch < 0) {
        mavrek_uninit(h);
        GTEST_SKIP() << "this kernel cannot watch a mapping's writes";
    }
    const std::string mine_path = dir_.file("mine");
    const int mine = ::open(mine_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(mine, 0);
    ASSERT_EQ(close(watch), 0);
    ASSERT_EQ(dup2(mine, watch), watch);
    const struct stat file = stat_of(mine_path);
    const auto still_mine = [&] {
        struct stat st {};
        return fstat(watch, &st) == 0 && st.st_ino == file.st_ino && st.st_dev == file.st_dev;
    };
    const auto open_other_watched = [&] {
        mavrek_handle_s *o = open_shared(other);
        EXPECT_NE(o, nullptr);
        if (o == nullptr) return;
        const int w = region::state_of(o)->write_watch;
        EXPECT_GE(w, 0) << "the open is not watched";
        EXPECT_NE(w, watch);
        EXPECT_EQ(open_fd_count(descriptors::watches), 1);
        EXPECT_EQ(mavrek_uninit(o), 0);
    };
    const child_end e = in_child([&] {
        EXPECT_TRUE(still_mine()) << "the child closed the program's file";
        open_other_watched();
        EXPECT_TRUE(still_mine());
        return 0;
    });
    EXPECT_TRUE(e.ok()) << e.describe();
    EXPECT_TRUE(still_mine());
    open_other_watched();
    EXPECT_TRUE(still_mine()) << "the process closed the program's file";
    EXPECT_EQ(mavrek_uninit(h), 0);
    close(watch);
    close(mine);
}

// Processes that write the file while it is copied, each in its own way:
// the copy follows the writes of those whose mappings are watched
// (message 136) and holds every heap call back for the whole copy when
// one is not (137); either way each copy is a sound moment.
struct writer_case {
    const char *name;
    int message;
};

void PrintTo(const writer_case &c, std::ostream *os) { *os << c.name; }

class DbCopyWriter : public db_test, public ::testing::WithParamInterface<writer_case> {};

TEST_P(DbCopyWriter, EveryCopyIsAMomentWhoeverWrites) {
    const std::string name = GetParam().name;
    ASSERT_TRUE(create_shared_db(db_path()));
    mavrek_handle_s *h = attach_shared_db(db_path());
    ASSERT_NE(h, nullptr);
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(stop[1]);
        if (name == "private open") {
            // Mapped privately at the base: the inherited mapping goes first.
            munmap(h->header, h->state->heap_len + region::header_page);
            region::forget_open(h);
            int created = 0;
            if (mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_PRIVATE, 0) == nullptr) _exit(3);
            (void)!write(ready[1], "x", 1);
            char b = 0;
            (void)!read(stop[0], &b, 1);
            _exit(0);
        }
        // A forked child writes through the open it inherited.
        if (name == "unwatched mapping") {
            // The file also mapped, writable, by a mapping that is not the
            // library's (it writes nothing, but could).
            const int fd = ::open(db_path().c_str(), O_RDWR | O_CLOEXEC);
            if (mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(3);
        }
        workload wl(h, 91);
        (void)!write(ready[1], "x", 1);
        int rc = 0;
        for (;;) {
            pollfd pf{stop[0], POLLIN, 0};
            if (poll(&pf, 1, 0) > 0) break;
            if (!wl.one_step()) rc = 4;
        }
        _exit(rc);
    }
    close(ready[1]);
    close(stop[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    for (int i = 0; i < 10 && !HasFailure(); ++i) {
        const std::string copy = dir_.file("copy");
        mavrek_copy_report_s r{};
        trace_.clear();
        ASSERT_EQ(mavrek_copy(h, copy.c_str(), 0, &r), 0) << "copy " << i << ": " << std::strerror(errno);
        EXPECT_TRUE(trace_.has(GetParam().message)) << "copy " << i << ": " << trace_.text(137);
        const child_end e = with_copy(h, copy, [&](mavrek_handle_s *c) {
            EXPECT_EQ(mavrek_check(c, MAVREK_CHECK_ALL, nullptr, nullptr), 0u) << "copy " << i;
            EXPECT_EQ(committed_blocks_of(c), "") << "copy " << i;
        });
        EXPECT_TRUE(e.ok()) << "copy " << i << ": " << e.describe();
        std::filesystem::remove(copy);
    }
    close(stop[1]);
    const child_end e = wait_child(pid);
    EXPECT_TRUE(e.ok()) << e.describe();
    close(ready[0]);
    mavrek_remap(h);
    EXPECT_EQ(verify_shared_db(h, 0), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DbCopyWriter,
                         ::testing::Values(writer_case{"forked child", 136}, writer_case{"unwatched mapping", 137},
                                           writer_case{"private open", 137}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) ch = ch == ' ' ? '_' : ch;
                             return n;
                         });

// While a copy runs the file keeps its length: a trim shrinks the region
// but not the file, and a growth into the room the file kept writes none
// of it (what is there is what the copy has); once the copy is done the
// next trim shrinks the file again.
TEST_F(DbCopy, WhileACopyRunsTheFileNeitherShrinksNorIsWrittenButThroughTheMapping) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
    ASSERT_NE(h, nullptr);
    const uint64_t big = 8 << 20;
    auto *b = static_cast<unsigned char *>(file_malloc(h, big));
    ASSERT_NE(b, nullptr);
    std::memset(b, 0xa5, big);
    const off_t grown = stat_of(db_path()).st_size;
    // The copier's guard, as a copy holds it.
    const int guard = ::open(db_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(guard, 0);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = region::copy_guard_offset;
    l.l_len = 1;
    ASSERT_EQ(fcntl(guard, F_OFD_SETLK, &l), 0);
    file_free(h, b);
    mavrek_consolidate(h);
    EXPECT_LT(static_cast<char *>(h->header->end) - static_cast<char *>(h->header->base), grown) << "the region did not shrink";
    EXPECT_EQ(stat_of(db_path()).st_size, grown) << "the file shrank while a copy ran";
    b = static_cast<unsigned char *>(file_malloc(h, big));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[big / 2], 0xa5) << "the growth wrote the room the file kept";
    l.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(guard, F_OFD_SETLK, &l), 0);
    ::close(guard);
    file_free(h, b);
    mavrek_consolidate(h);
    EXPECT_LT(stat_of(db_path()).st_size, grown) << "the file kept its length after the copy";
    EXPECT_EQ(heap_problem(h), "");
    EXPECT_EQ(mavrek_uninit(h), 0);
}

struct refusal_case {
    const char *name;
    int err;
    int message;
};

class DbCopyRefusal : public db_test, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(DbCopyRefusal, NothingIsCopiedAndNothingLeftBehind) {
    const refusal_case &c = GetParam();
    const std::string name = c.name;
    const bool anonymous = name == "anonymous";
    int created = 0;
    const int flags = name == "private" ? MAVREK_MAP_PRIVATE : MAVREK_MAP_SHARED;
    mavrek_handle_s *h = anonymous ? mavrek_init2(nullptr, &created, nullptr, MAVREK_MAP_SHARED, 1 << 16)
                                   : mavrek_init2(db_path().c_str(), &created, nullptr, flags, 1 << 16);
    ASSERT_NE(h, nullptr);
    std::string copy = dir_.file("copy");
    unsigned copy_flags = 0;
    mavrek_handle_s *handle = h;
    if (name == "existing") {
        std::FILE *f = std::fopen(copy.c_str(), "w");
        std::fputs("mine", f);
        std::fclose(f);
    }
    if (name == "unknown flags") copy_flags = 2;
    if (name == "no path") copy = "";
    if (name == "no handle") handle = nullptr;
    if (name == "snapshot on") {
        ASSERT_EQ(mavrek_snapshot_on(h), 0);
    }
    EXPECT_EQ(mavrek_copy(handle, copy.c_str(), copy_flags, nullptr), c.err);
    EXPECT_EQ(errno, c.err);
    EXPECT_TRUE(trace_.has(c.message)) << "message " << c.message;
    if (name == "existing") {
        EXPECT_EQ(stat_of(copy).st_size, 4) << "the file at the path was changed";
    } else {
        EXPECT_FALSE(std::filesystem::exists(dir_.file("copy")));
    }
    if (name == "snapshot on") {
        EXPECT_EQ(mavrek_snapshot_off(h), 0);
    }
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Cases, DbCopyRefusal,
                         ::testing::Values(refusal_case{"no handle", EINVAL, 130}, refusal_case{"no path", EINVAL, 130},
                                           refusal_case{"unknown flags", EINVAL, 130},
                                           refusal_case{"anonymous", EINVAL, 130},
                                           refusal_case{"private", EINVAL, 130},
                                           refusal_case{"snapshot on", EINVAL, 130},
                                           refusal_case{"existing", EEXIST, 130}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) ch = ch == ' ' ? '_' : ch;
                             return n;
                         });

// Holes the heap punched stay holes in the copy, and compaction trims the
// free top a large release left: the file ends with the heap.
TEST_F(DbCopy, HolesStayHolesAndCompactionTrimsTheTop) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 16);
    ASSERT_NE(h, nullptr);
    rel::block_set blocks;
    ASSERT_NE(blocks.add(h, 100, 1), nullptr);
    void *hole = file_malloc(h, 8 << 20);  // its pages go back when it is freed
    ASSERT_NE(hole, nullptr);
    std::memset(hole, 0x5a, 8 << 20);
    ASSERT_NE(blocks.add(h, 100000, 2), nullptr);  // carved after it, from the top
    void *top = file_malloc(h, 1 << 20);  // freed into the top, below the trim threshold
    ASSERT_NE(top, nullptr);
    std::memset(top, 0x5a, 1 << 20);
    file_free(h, hole);
    file_free(h, top);
    mavrek_msync(h);
    const std::string plain = dir_.file("plain"), compact = dir_.file("compact");
    mavrek_copy_report_s r{};
    ASSERT_EQ(mavrek_copy(h, plain.c_str(), 0, &r), 0);
    const struct stat src = stat_of(db_path()), cp = stat_of(plain);
    EXPECT_EQ(cp.st_size, src.st_size);
    EXPECT_EQ(r.file_size, static_cast<uint64_t>(src.st_size));
    EXPECT_LT(cp.st_blocks * 512, (6 << 20)) << "the freed block's pages were copied";
    ASSERT_EQ(mavrek_copy(h, compact.c_str(), MAVREK_COPY_COMPACT, &r), 0);
    EXPECT_LT(stat_of(compact).st_size, src.st_size - (512 << 10)) << "the top was not trimmed";
    EXPECT_EQ(r.file_size, static_cast<uint64_t>(stat_of(compact).st_size));
    for (const std::string &c : {plain, compact}) {
        const child_end e = with_copy(h, c, [&](mavrek_handle_s *ch) {
            EXPECT_EQ(mavrek_check(ch, MAVREK_CHECK_HEAP, nullptr, nullptr), 0u);
            EXPECT_EQ(blocks.damage(), "");
        });
        EXPECT_TRUE(e.ok()) << c << ": " << e.describe();
    }
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

// A copier killed in the middle of the copy leaves a file whose header is
// still zeros: no open takes it for a database.
TEST_F(DbCopy, ACopyCutShortIsRefusedByEveryOpen) {
    const std::string copy = dir_.file("copy");
    const child_end e = in_child([&] {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
        if (h == nullptr) return 2;
        rel::block_set blocks;
        for (uint64_t i = 0; i < 20; ++i) blocks.add(h, 3000, i);
        void *hole = file_malloc(h, 2 << 20);  // freed: the file's data in two ranges
        blocks.add(h, 3000, 99);
        file_free(h, hole);
        // Killed as it copies the second range.
        platform::sys::inject_kill(platform::sys::call::copy_range, 2, SIGKILL);
        mavrek_copy(h, copy.c_str(), 0, nullptr);
        return 3;
    });
    ASSERT_FALSE(e.exited) << "the copy was not cut short: " << e.describe();
    ASSERT_TRUE(std::filesystem::exists(copy));
    const child_end open = in_child([&] {
        int created = 0;
        return mavrek_init2(copy.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0) == nullptr ? 0 : 4;
    });
    EXPECT_TRUE(open.ok()) << "a copy cut short opened: " << open.describe();
}

// On a file system that shares blocks the copy is a clone: the same
// blocks, and a copy that checks sound.  Needs root's mounts and mkfs.xfs.
TEST_F(DbCopy, OnAFileSystemWithReflinksTheCopyIsAClone) {
    const std::string img = dir_.file("xfs.img"), mnt = dir_.file("mnt");
    std::filesystem::create_directory(mnt);
    std::string why;
    const child_end e = in_arranged_child(
        [&]() -> std::string {
            if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0) return "mkfs.xfs is not installed";
            if (std::string w = own_mount_namespace(); !w.empty()) return w;
            const std::string make = "truncate -s 512M '" + img + "' && mkfs.xfs -q -m reflink=1 '" + img + "'";
            if (std::system(make.c_str()) != 0) return "mkfs.xfs -m reflink=1 failed";
            if (std::system(("mount -o loop '" + img + "' '" + mnt + "'").c_str()) != 0) return "no loop mount";
            return {};
        },
        [&] {
            const std::string db = mnt + "/db", copy = mnt + "/copy";
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(db.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 20);
            if (h == nullptr) return 2;
            mavrek_init_key_mutex(h);
            rel::block_set blocks;
            for (uint64_t i = 0; i < 50; ++i) EXPECT_NE(blocks.add(h, 1000 + i * 7919, i), nullptr);
            mavrek_copy_report_s r{};
            EXPECT_EQ(mavrek_copy(h, copy.c_str(), 0, &r), 0) << std::strerror(errno);
            EXPECT_EQ(r.cloned, 1);
            EXPECT_EQ(r.key_mutex, 1);
            const child_end c = with_copy(h, copy, [&](mavrek_handle_s *ch) {
                EXPECT_EQ(mavrek_check(ch, MAVREK_CHECK_HEAP, nullptr, nullptr), 0u);
                EXPECT_EQ(blocks.damage(), "");
            });
            EXPECT_TRUE(c.ok()) << c.describe();
            EXPECT_EQ(mavrek_uninit(h), 0);
            EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0);
            return 0;
        },
        why);
    if (e.exited && e.code == skipped_code) GTEST_SKIP() << why;
    EXPECT_TRUE(e.ok()) << e.describe();
}

}  // namespace
}  // namespace mavrek::test
