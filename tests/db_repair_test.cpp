// mavrek_repair, the repair entry a tool calls: refused while another
// process has the database open (naming it, keeping this open's lock),
// refused through a handle it cannot repair through, and on a database
// this open has to itself: a call cut short mended, the blocks a dead
// process's caches held taken back, the result checked and written back;
// a heap whose chunks do not tile is not mended, and one still damaged
// after the rebuild is not written back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "heap/heap.h"
#include "mavrek_inspect.h"
#include "support.h"

namespace mavrek::test {
namespace {

using namespace mavrek::heap;
using platform::sys::call;
using platform::sys::calls_made;

class RepairEntry : public db_test {
protected:
    // A database with blocks, a free chunk in a small bin between them, and
    // (with `grown`) a second segment.
    mavrek_handle_s *make(bool grown = false) {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 1 << 16);
        if (h == nullptr) return nullptr;
        for (int i = 0; i < 6; ++i) blocks_.push_back(static_cast<char *>(file_malloc(h, 36)));
        file_free(h, blocks_[2]);
        small_free_ = mem2chunk(blocks_[2]);
        if (grown) blocks_.push_back(static_cast<char *>(file_malloc(h, 100 << 10)));
        return h;
    }
    // The same database opened again, shared, by this process.
    mavrek_handle_s *reopen() {
        int created = 0;
        return mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    }

    std::vector<char *> blocks_;
    mchunkptr small_free_ = nullptr;
};

// A process that keeps the database open until told.
struct other_user {
    pid_t pid = -1;
    int ready[2] = {-1, -1}, go[2] = {-1, -1};

    explicit other_user(const std::string &path) {
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid = fork();
        if (pid == 0) {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(path.c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
            const char answer = h != nullptr ? 'r' : 'x';
            if (write(ready[1], &answer, 1) != 1) _exit(2);
            char cmd = 0;
            if (read(go[0], &cmd, 1) != 1) _exit(3);
            _exit(h != nullptr && mavrek_uninit(h) == 0 ? 0 : 4);
        }
        close(ready[1]);
        close(go[0]);
    }
    bool opened() {
        char answer = 0;
        return pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'r';
    }
    int close_and_wait() {
        if (pid <= 0) return -1;
        if (write(go[1], "c", 1) != 1) kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        close_pipes();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void close_pipes() {
        for (int *fd : {&ready[0], &go[1]}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }
    ~other_user() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close_pipes();
    }
};

TEST_F(RepairEntry, RefusesADatabaseAnotherProcessHasOpenAndKeepsItsLock) {
    mavrek_handle_s *h = make();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mavrek_uninit(h), 0);
    // Its own open, not a copy of this process's mapping and lock.
    other_user other(db_path());
    ASSERT_TRUE(other.opened());
    h = reopen();
    ASSERT_NE(h, nullptr);
    // Damage the repair would mend: it must not.
    small_free_->fd = reinterpret_cast<mchunkptr>(0x10);
    const uint32_t mark = call_mark(h->header);

    mavrek_repair_report_s r{};
    EXPECT_EQ(mavrek_repair(h, 0, &r), EBUSY);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(trace_.has(111)) << trace_.text(111);
    const int32_t *begin = r.holders;
    const int32_t *end = begin + std::min<uint32_t>(r.holder_count, std::size(r.holders));
    EXPECT_NE(std::find(begin, end, other.pid), end) << r.holder_count << " holders";
    EXPECT_EQ(std::find(begin, end, getpid()), end) << "this process is named";
    EXPECT_EQ(small_free_->fd, reinterpret_cast<mchunkptr>(0x10)) << "the refused repair changed the heap";
    EXPECT_EQ(call_mark(h->header), mark);

    // The open holds the file's lock shared again: with the other user
    // gone, nobody can take it exclusively while the handle is open.
    EXPECT_EQ(other.close_and_wait(), 0);
    const int fd = ::open(db_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the refused repair left the open without its lock";
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);

    // Alone now: the repair goes through.
    EXPECT_EQ(mavrek_repair(h, 0, &r), 0) << r.what;
    EXPECT_TRUE(check_heap(h).ok());
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

// The lock's own failures: a conversion the kernel refuses for want of
// locks is the call's result, and a shared lock that cannot be taken again
// after a refusal is said.
TEST_F(RepairEntry, ALockThatFailsIsSaidAndChangesNothing) {
    mavrek_handle_s *h = make();
    ASSERT_NE(h, nullptr);
    small_free_->fd = reinterpret_cast<mchunkptr>(0x10);
    platform::sys::inject_fault(call::flock, 1, ENOLCK);
    mavrek_repair_report_s r{};
    EXPECT_EQ(mavrek_repair(h, 0, &r), ENOLCK);
    EXPECT_TRUE(trace_.has(112)) << trace_.text(112);
    EXPECT_EQ(small_free_->fd, reinterpret_cast<mchunkptr>(0x10));
    EXPECT_EQ(mavrek_uninit(h), 0);

    other_user other(db_path());
    ASSERT_TRUE(other.opened());
    h = reopen();
    ASSERT_NE(h, nullptr);
    // The conversion reaches the kernel and is refused; taking the shared
    // lock again fails.
    platform::sys::inject_fault(call::flock, 2, ENOLCK);
    EXPECT_EQ(mavrek_repair(h, 0, &r), EBUSY);
    EXPECT_TRUE(trace_.has(116)) << trace_.text(116);
    EXPECT_EQ(mavrek_uninit(h), 0);
    EXPECT_EQ(other.close_and_wait(), 0);
}

// A call cut short on this very open (its mark set, a chunk taken from its
// bin but not yet unlinked) and a block that the caches of a process now
// gone held: mended, the block free again, the mark clear, written back.
TEST_F(RepairEntry, MendsACallCutShortTakesBackCachedBlocksAndWritesItBack) {
    mavrek_handle_s *h = make();
    ASSERT_NE(h, nullptr);
    auto m = static_cast<mstate>(h->header->mspace);
    put_head(small_free_, chunksize(small_free_) | INUSE_BITS);
    mchunkptr cached = mem2chunk(blocks_[4]);
    reinterpret_cast<uint64_t *>(cached)[3] = cache_mark(blocks_[4], m->cache_key);
    set_call_mark(h->header, CALL_BUSY | CACHES_HELD | (1u << CACHE_OPENS_SHIFT));
    ASSERT_FALSE(check_heap(h).ok());

    const unsigned long syncs = calls_made(call::msync);
    mavrek_repair_report_s r{};
    ASSERT_EQ(mavrek_repair(h, 0, &r), 0) << r.what;
    EXPECT_EQ(call_mark(h->header), 0u);
    EXPECT_EQ(r.reclaimed, 1u);
    EXPECT_FALSE(cinuse(cached)) << "the cached block stayed in use";
    EXPECT_TRUE(cinuse(small_free_)) << "the taken chunk was given back";
    EXPECT_EQ(r.segments, 1u);
    EXPECT_GT(r.chunks, blocks_.size());
    EXPECT_TRUE(check_heap(h).ok());
    EXPECT_EQ(calls_made(call::msync), syncs + 1) << "not written back";
    EXPECT_TRUE(trace_.has(115)) << trace_.text(115);
    EXPECT_EQ(mavrek_uninit(h), 0);

    // A write-back that fails is the call's result.
    h = reopen();
    ASSERT_NE(h, nullptr);
    platform::sys::inject_fault(call::msync, 1, EIO);
    EXPECT_EQ(mavrek_repair(h, 0, &r), EIO);
    EXPECT_TRUE(trace_.has(57));
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

TEST_F(RepairEntry, RefusesAHandleItCannotRepairThrough) {
    mavrek_handle_s *shared = make();
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(mavrek_uninit(shared), 0);
    struct refusal {
        const char *name;
        mavrek_handle_s *(*open)(const std::string &path);
        unsigned flags;
    } cases[] = {
        {"no handle", [](const std::string &) -> mavrek_handle_s * { return nullptr; }, 0},
        {"flags other than 0",
         [](const std::string &p) {
             int c = 0;
             return mavrek_init2(p.c_str(), &c, nullptr, MAVREK_MAP_SHARED, 0);
         },
         1},
        {"an anonymous region",
         [](const std::string &) {
             int c = 0;
             return mavrek_init2(nullptr, &c, nullptr, MAVREK_MAP_SHARED, 1 << 16);
         },
         0},
        {"a private mapping",
         [](const std::string &p) {
             int c = 0;
             return mavrek_init2(p.c_str(), &c, nullptr, MAVREK_MAP_PRIVATE, 0);
         },
         0},
        {"a thread-safe handle",
         [](const std::string &p) {
             int c = 0;
             mavrek_handle_s *h = mavrek_init2(p.c_str(), &c, nullptr, MAVREK_MAP_SHARED, 0);
             return h != nullptr && mavrek_set_thread_safe(h, 1) == 0 ? h : nullptr;
         },
         0},
        {"a snapshot on",
         [](const std::string &p) {
             int c = 0;
             mavrek_handle_s *h = mavrek_init2(p.c_str(), &c, nullptr, MAVREK_MAP_SHARED, 0);
             return h != nullptr && mavrek_snapshot_on(h) == 0 ? h : nullptr;
         },
         0},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        trace_.clear();
        mavrek_handle_s *h = c.open(db_path());
        if (std::string(c.name) != "no handle") {
            ASSERT_NE(h, nullptr);
        }
        const uint32_t mark = h != nullptr ? call_mark(h->header) : 0;
        mavrek_repair_report_s r{};
        r.chunks = 7;
        EXPECT_EQ(mavrek_repair(h, c.flags, &r), EINVAL);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(r.chunks, 0u) << "the report is not filled";
        EXPECT_TRUE(trace_.has(110)) << trace_.text(110);
        if (h == nullptr) continue;
        EXPECT_EQ(call_mark(h->header), mark);
        if (mavrek_is_snapshot_on(h) != 0) mavrek_snapshot_off(h);
        EXPECT_EQ(mavrek_uninit(h), 0);
    }
    expect_nothing_held();
}

// Chunks that do not tile their segment: nothing can be mended, and the
// call mark stays, so that no later open uses the heap.  A damage the
// rebuild leaves (an older segment's flags): checked, not written back.
TEST_F(RepairEntry, LeavesWhatItCannotMend) {
    mavrek_handle_s *h = make(true);
    ASSERT_NE(h, nullptr);
    auto m = static_cast<mstate>(h->header->mspace);
    ASSERT_NE(m->seg.next, nullptr);
    m->seg.sflags = EXTERN_SEGMENT;
    const unsigned long syncs = calls_made(call::msync);
    mavrek_repair_report_s r{};
    EXPECT_EQ(mavrek_repair(h, 0, &r), EUCLEAN);
    EXPECT_EQ(r.violations, 1u);
    EXPECT_STREQ(r.what, "bad segment flags");
    EXPECT_EQ(r.where, &m->seg);
    EXPECT_EQ(calls_made(call::msync), syncs) << "a heap still damaged was written back";
    EXPECT_TRUE(trace_.has(114)) << trace_.text(114);
    m->seg.sflags = 0;

    put_head(mem2chunk(blocks_[1]), (uint64_t{1} << 40) | INUSE_BITS);
    EXPECT_EQ(mavrek_repair(h, 0, &r), EUCLEAN);
    EXPECT_EQ(r.violations, 0u);
    EXPECT_STREQ(r.what, "chunk whose size leaves its segment");
    EXPECT_EQ(r.where, mem2chunk(blocks_[1]));
    EXPECT_TRUE(trace_.has(113)) << trace_.text(113);
    EXPECT_NE(call_phase(h->header), 0u);
    EXPECT_EQ(mavrek_uninit(h), 0);
    EXPECT_EQ(reopen(), nullptr) << "a heap that cannot be mended opened";
    EXPECT_TRUE(trace_.has(92));
}

// The open after a crash of a heap of a few MiB: where the walk writes to
// most pages (small blocks, every third one free) it faults the pages ahead
// in for writing in bulk; where it writes nothing (large blocks, none free)
// it asks for nothing, so that no page it leaves alone is dirtied.  A
// kernel that refuses the advice changes nothing of the repair, and pages
// given back stay holes.
struct bulk_case {
    const char *name;
    uint64_t block;
    int count;
    bool free_every_third;
    bool refused;  // every madvise fails
    int hole_run;  // blocks in a row freed in the middle, their pages given back
};

// The bytes of a file's holes, by SEEK_HOLE and SEEK_DATA.
uint64_t hole_bytes(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    ::fstat(fd, &st);
    uint64_t holes = 0;
    for (off_t at = 0; at < st.st_size;) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || hole >= st.st_size) break;
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0) data = st.st_size;
        holes += static_cast<uint64_t>(data - hole);
        at = data;
    }
    ::close(fd);
    return holes;
}
void PrintTo(const bulk_case &c, std::ostream *os) { *os << c.name; }

class RepairAtOpenInBulk : public db_test, public ::testing::WithParamInterface<bulk_case> {
protected:
    mavrek_handle_s *reopen_db() {
        int created = 0;
        return mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0);
    }
};

TEST_P(RepairAtOpenInBulk, AsksOnlyWhereTheWalkWritesAndMendsEitherWay) {
    const bulk_case &c = GetParam();
    std::vector<uint64_t> offsets;
    {
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 16 << 20);
        ASSERT_NE(h, nullptr);
        std::vector<char *> blocks;
        for (int i = 0; i < c.count; ++i) {
            char *b = static_cast<char *>(file_malloc(h, c.block));
            ASSERT_NE(b, nullptr);
            std::memset(b, i & 0x7f, 8);
            blocks.push_back(b);
        }
        const std::size_t run_from = blocks.size() / 2, run_to = run_from + static_cast<std::size_t>(c.hole_run);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if ((c.free_every_third && i % 3 == 1) || (i >= run_from && i < run_to)) file_free(h, blocks[i]);
            else offsets.push_back(static_cast<uint64_t>(blocks[i] - reinterpret_cast<char *>(h->header)) * 128 + (i & 0x7f));
        }
        set_call_mark(h->header, CALL_BUSY);
        ASSERT_EQ(mavrek_uninit(h), 0);
    }
    const uint64_t holes = hole_bytes(db_path());
    if (c.hole_run != 0) {
        ASSERT_GT(holes, 0u) << "the freed run gave no pages back";
    }
    if (c.refused) platform::sys::inject_fault(call::madvise, 1, EINVAL, true);
    const unsigned long before = calls_made(call::madvise);
    mavrek_handle_s *h = reopen_db();
    const unsigned long asked = calls_made(call::madvise) - before;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->header->pad1, 0u);
    if (c.refused) EXPECT_EQ(asked, 1u) << "asked again after a refusal";
    else if (c.free_every_third) EXPECT_GT(asked, 0u) << "the pages were faulted in one by one";
    else EXPECT_EQ(asked, 0u) << "pages the repair does not change were faulted in for writing";
    EXPECT_EQ(mavrek_check(h, MAVREK_CHECK_HEAP, nullptr, nullptr), 0u);
    EXPECT_EQ(hole_bytes(db_path()), holes) << "the repair gave given-back pages disk blocks again";
    for (const uint64_t o : offsets) {
        const char *b = reinterpret_cast<const char *>(h->header) + o / 128;
        ASSERT_EQ(b[0], static_cast<char>(o % 128)) << "a live block changed";
    }
    EXPECT_EQ(mavrek_uninit(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Heaps, RepairAtOpenInBulk,
                         ::testing::Values(bulk_case{"SmallBlocksEveryThirdFree", 100, 100000, true, false, 0},
                                           bulk_case{"LargeBlocksNoneFree", 3 << 20, 4, false, false, 0},
                                           bulk_case{"SmallBlocksAdviceRefused", 100, 100000, true, true, 0},
                                           bulk_case{"SmallBlocksWithHoles", 100, 150000, true, false, 45000}),
                         [](const ::testing::TestParamInfo<bulk_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mavrek::test
