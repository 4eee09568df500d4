// Snapshots: the file frozen while the process keeps writing, growth into
// anonymous pages, and every write found in the file after the end.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/snapshot_driver.h"
#include "support.h"

namespace mavrek::test {
namespace {

using platform::sys::call;
using platform::sys::calls_made;
using platform::sys::inject_fault;

// Growth that fails returns this value rather than null, so results of file_sbrk are compared with
// it.
void *const failed = MAVREK_SBRK_FAILED;

// Holds one open database per test. A test opens it, switches the snapshot on and off, and
// compares the mapping (data, end) with the file as read through its own descriptor (file_bytes).
// Messages gather in trace_, and calls_made gives running totals, so tests take a baseline and
// compare differences.
class Snapshot : public db_test {
protected:
    // The handle goes before the base fixture is torn down. A test that closes the database itself
    // must set h_ to null, or it would be released twice here.
    void TearDown() override {
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }
    // The length includes the header page: with 3 * 4096, data starts at file offset 4096 and two
    // pages are left for it. Clearing the trace last drops the messages of the opening, so the
    // index lists in the tests hold just what the test itself caused.
    void open(uint64_t len, uint32_t flags = MAVREK_MAP_SHARED) {
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, flags, len);
        ASSERT_NE(h_, nullptr);
        trace_.clear();
    }
    char *data() { return static_cast<char *>(h_->header->data_start); }
    char *end() { return static_cast<char *>(h_->header->end); }
    // Reads through a fresh descriptor, not the mapping, so pages that are private to this process
    // don't show up. A short read gives a shorter string and a failed open or read an empty one,
    // so a comparison with the wanted text then fails.
    std::string file_bytes(uint64_t offset, size_t n) {
        std::string s(n, '\0');
        int fd = ::open(db_path().c_str(), O_RDONLY);
        ssize_t got = pread(fd, s.data(), n, static_cast<off_t>(offset));
        close(fd);
        s.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return s;
    }
    mavrek_handle_s *h_ = nullptr;
};

TEST_F(Snapshot, FileIsFrozenDuringTheSnapshotAndHoldsEveryWriteAfterIt) {
    open(3 * 4096);
    std::memcpy(data(), "before", 6);
    ASSERT_EQ(mavrek_snapshot_on(h_), 0);
    EXPECT_EQ(mavrek_is_snapshot_on(h_), 1);
    std::memcpy(data(), "during", 6);
    // One page past the data start, which is itself one page into the file: offset 2 * 4096 + 10 =
    // 8202, where the bytes are looked for after the end.
    std::memcpy(data() + 4096 + 10, "second page", 11);
    EXPECT_EQ(file_bytes(4096, 6), "before");  // the file does not see it
    // Growth during the snapshot leaves the file's length alone.
    char *old_end = end();
    ASSERT_EQ(file_sbrk(h_, 2 * 4096), old_end);
    EXPECT_EQ(file_length(h_->state->fd), 3u * 4096);
    // The second of the two grown pages. The old end is at 3 * 4096, so this lands at file offset
    // 4 * 4096 + 100 = 16484, beyond the file's length until the snapshot ends.
    std::memcpy(old_end + 4096 + 100, "grown page", 10);
    ASSERT_EQ(mavrek_snapshot_off(h_), 0);
    EXPECT_EQ(mavrek_is_snapshot_on(h_), 0);

    EXPECT_EQ(file_length(h_->state->fd), 5u * 4096);
    EXPECT_EQ(file_bytes(4096, 6), "during");
    EXPECT_EQ(file_bytes(2 * 4096 + 10, 11), "second page");
    EXPECT_EQ(file_bytes(4 * 4096 + 100, 10), "grown page");
    // The header's new end reached the file too, and the mapping is shared
    // again: a write now reaches the file at once.
    uint64_t end_in_file = 0;
    std::string e = file_bytes(24, 8);
    std::memcpy(&end_in_file, e.data(), 8);
    // The header stores its end as an address, not as a length, so the eight bytes are compared
    // with the pointer.
    EXPECT_EQ(end_in_file, reinterpret_cast<uint64_t>(end()));
    std::memcpy(data(), "after!", 6);
    EXPECT_EQ(file_bytes(4096, 6), "after!");
    // Just the growth message: a start and an end that each do their work log nothing here.
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{6});
}

// Without the page map the end writes the whole region back: whether the
// map cannot be opened or one of its reads fails (the second read covers
// the pages after the first 512), every page written during the snapshot,
// in the file's part and in the grown part, reaches the file.
TEST_F(Snapshot, EndWithoutThePageMapStillBringsEveryWrittenPageToTheFile) {
    struct {
        const char *name;
        unsigned long nth;  // page-map call to fail: 1 opens it, 2 and 3 read it
        int err;
    } cases[] = {{"open_refused", 1, EACCES}, {"first_read_fails", 2, EIO}, {"second_read_fails", 3, EIO}};
    // More than 512, so that reading the map takes a second read. Pages 511, 512 and 513 lie on
    // both sides of that split, 599 is the file's last page and 601 the second grown one.
    constexpr uint64_t pages = 600;
    // Pages of the file's part (0 is the header) and one grown page.
    const uint64_t written[] = {1, 2, 300, 511, 512, 513, pages - 1, pages + 1};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open(pages * 4096);
        char *base = static_cast<char *>(h_->header->base);
        ASSERT_EQ(mavrek_snapshot_on(h_), 0);
        ASSERT_EQ(file_sbrk(h_, 2 * 4096), base + pages * 4096);
        // The text names both case and page, so a page written back to the wrong offset, or left
        // over from an earlier case, can't match.
        auto mark = [&](uint64_t page) {
            return std::string(c.name) + " page " + std::to_string(page);
        };
        for (uint64_t page : written) std::memcpy(base + page * 4096 + 8, mark(page).c_str(), mark(page).size());
        // Taken before the fault is set, so that the check after the end can show the failing call
        // was reached. Otherwise a case could pass without having tested its fault.
        const unsigned long before = calls_made(call::page_map);
        inject_fault(call::page_map, c.nth, c.err);
        ASSERT_EQ(mavrek_snapshot_off(h_), 0);
        // A fault that did not fire must not carry over into the checks below or the next case.
        platform::sys::clear_faults();
        EXPECT_GE(calls_made(call::page_map) - before, c.nth) << "the page map was not reached";
        EXPECT_EQ(file_length(h_->state->fd), (pages + 2) * 4096);
        for (uint64_t page : written) EXPECT_EQ(file_bytes(page * 4096 + 8, mark(page).size()), mark(page));
        const char *want_end = base + (pages + 2) * 4096;
        EXPECT_EQ(file_bytes(24, 8), std::string(reinterpret_cast<const char *>(&want_end), 8)) << "the header's end";
        ASSERT_EQ(mavrek_uninit(h_), 0);
        // Keeps TearDown from releasing the handle again should the unlink below fail and end the
        // test.
        h_ = nullptr;
        // The next case needs a new file of 600 pages at this path; this one has grown to 602.
        ASSERT_EQ(::unlink(db_path().c_str()), 0);
    }
}

TEST_F(Snapshot, AnotherProcessSeesTheFileFrozenAndThenComplete) {
    open(2 * 4096);
    // Three bytes, to include the terminator that strcmp in the child relies on.
    std::memcpy(data(), "v1", 3);
    ASSERT_EQ(mavrek_snapshot_on(h_), 0);
    std::memcpy(data(), "v2", 3);
    // Gives the child's exit code: 0 when the text matches, 3 when the database can't be opened, 4
    // when the text differs. The child must read through a mapping of its own, since the inherited
    // one would show this process's private "v2" even while the file still holds "v1".
    auto child_reads = [&](const char *want) {
        return run_in_child([&] {
            mavrek_uninit(h_);  // the inherited mapping goes; open our own
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
            if (h == nullptr) _exit(3);
            _exit(std::strcmp(static_cast<char *>(h->header->data_start), want) == 0 ? 0 : 4);
        });
    };
    EXPECT_EQ(child_reads("v1"), 0);
    ASSERT_EQ(mavrek_snapshot_off(h_), 0);
    EXPECT_EQ(child_reads("v2"), 0);
}

TEST_F(Snapshot, StartTwiceSendsOneRequestAndEndWhenOffSendsNone) {
    open(8192);
    unsigned long requests = calls_made(call::ioctl);
    EXPECT_EQ(mavrek_snapshot_on(h_), 0);
    EXPECT_EQ(mavrek_snapshot_on(h_), 0);
    EXPECT_EQ(calls_made(call::ioctl), requests + 1);
    // The second start logs 77; the first logs nothing. In the same way 80 below comes from the
    // second end.
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{77});
    EXPECT_EQ(mavrek_snapshot_off(h_), 0);
    EXPECT_EQ(mavrek_snapshot_off(h_), 0);
    EXPECT_EQ(calls_made(call::ioctl), requests + 2);
    EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{77, 80}));
}

TEST_F(Snapshot, PrivateDatabaseSendsRequestsButIsNeverRemapped) {
    open(8192, MAVREK_MAP_PRIVATE);
    // Counted after the open, so its own mapping calls don't enter the comparison.
    unsigned long maps = calls_made(call::mmap);
    unsigned long requests = calls_made(call::ioctl);
    EXPECT_EQ(mavrek_snapshot_on(h_), 0);
    EXPECT_EQ(mavrek_snapshot_off(h_), 0);
    EXPECT_EQ(calls_made(call::mmap), maps);
    EXPECT_EQ(calls_made(call::ioctl), requests + 2);
}

TEST_F(Snapshot, RefusedStartLeavesTheRegionShared) {
    open(8192);
    platform::snapshot_driver_refuse_next(EACCES);
    EXPECT_EQ(mavrek_snapshot_on(h_), -1);
    EXPECT_EQ(mavrek_is_snapshot_on(h_), 0);
    EXPECT_EQ(trace_.text(78), std::string("snapshot on failed (") + std::strerror(EACCES) + ")!");
    std::memcpy(data(), "shared", 6);
    // A write that reaches the file at once shows that the mapping is shared again after the
    // refusal.
    EXPECT_EQ(file_bytes(4096, 6), "shared");
}

// The statement runs in a child process, which the abort ends, so the handle needs no release
// here. The refusal is set after the start, so it meets the request that ends the snapshot.
TEST(SnapshotDeathTest, RefusedEndAborts) {
    temp_dir dir;
    EXPECT_DEATH(
        {
            int created = 0;
            mavrek_handle_s *h = mavrek_init2(dir.file("db").c_str(), &created, nullptr, 1, 8192);
            mavrek_snapshot_on(h);
            platform::snapshot_driver_refuse_next(EIO);
            mavrek_snapshot_off(h);
        },
        "snapshot off failed \\(");
}

TEST(SnapshotDeathTest, FailedRemapsAndALostWriteBackAbort) {
    struct {
        const char *name;
        call which;
        unsigned long nth;  // counted from the call of mavrek_snapshot_on
        // Faults for the end are set after the start has returned, so the start's own mmap does
        // not use up the count. The byte written in between gives the end a changed page to write
        // back.
        bool at_end;
    } cases[] = {{"private_remap", call::mmap, 1, false},
                 {"shared_remap_at_end", call::mmap, 1, true},
                 {"write_back", call::pwrite, 1, true}};
    for (const auto &c : cases) {
        temp_dir dir;
        // All three cases must die with the same message. The pattern stops before the error text,
        // because the injected error is ENOMEM in one case and ENOSPC in the others.
        EXPECT_DEATH(
            {
                int created = 0;
                mavrek_handle_s *h = mavrek_init2(dir.file("db").c_str(), &created, nullptr, 1, 8192);
                if (!c.at_end) inject_fault(c.which, c.nth, ENOMEM);
                mavrek_snapshot_on(h);
                static_cast<char *>(h->header->data_start)[0] = 1;
                if (c.at_end) inject_fault(c.which, c.nth, ENOSPC);
                mavrek_snapshot_off(h);
            },
            "mapping segment of length 8192 at base\\(0x40000000\\) failed: ")
            << c.name;
    }
}

// A start refused, whether by the library (no file of the region's own to
// remap: an anonymous region, a huge-page one) or by the driver: -1, errno
// saying why, the region neither remapped nor changed.
TEST_F(Snapshot, RefusedStartReturnsMinusOneWithErrno) {
    const struct {
        const char *name;
        bool file;
        bool huge_pages;
        int driver_refuses;  // 0: the driver would accept
        int err;
        bool remaps;  // remapped private and back before the refusal
    } cases[] = {{"anonymous", false, false, 0, EOPNOTSUPP, false},
                 {"huge_pages", true, true, 0, EOPNOTSUPP, false},
                 {"driver_refuses", true, false, EACCES, EACCES, true},
                 {"driver_busy", true, false, EBUSY, EBUSY, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int created = 0;
        h_ = mavrek_init2(c.file ? db_path().c_str() : nullptr, &created, nullptr, 1, 8192);
        ASSERT_NE(h_, nullptr);
        // The region is really an ordinary mapping; the flag alone makes the start take it for a
        // huge-page one. It is reset before the release below, so that the region is closed as
        // what it is.
        h_->state->hugetlb = c.huge_pages ? 1 : 0;
        std::memcpy(data(), "kept", 5);
        if (c.driver_refuses != 0) platform::snapshot_driver_refuse_next(c.driver_refuses);
        trace_.clear();
        const unsigned long maps = calls_made(call::mmap);
        // Cleared so that a value left by an earlier call can't pass for the one the start must
        // set.
        errno = 0;
        EXPECT_EQ(mavrek_snapshot_on(h_), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(mavrek_is_snapshot_on(h_), 0);
        EXPECT_EQ(trace_.text(78), std::string("snapshot on failed (") + std::strerror(c.err) + ")!");
        EXPECT_EQ(trace_.find(78)->level, 3);
        // Two mappings when the driver refuses, one to private and one back to shared; none when
        // the library refuses first.
        EXPECT_EQ(calls_made(call::mmap), maps + (c.remaps ? 2 : 0));
        EXPECT_STREQ(data(), "kept");
        h_->state->hugetlb = 0;
        mavrek_uninit(h_);
        h_ = nullptr;
        std::remove(db_path().c_str());
    }
}

// ---- growth while a snapshot is on -----------------------------------------

TEST_F(Snapshot, GrowthMapsAnonymousPagesAndShrinkUnmapsThem) {
    open(8192);
    ASSERT_EQ(mavrek_snapshot_on(h_), 0);
    char *base = static_cast<char *>(h_->header->base);
    unsigned long maps = calls_made(call::mmap);
    ASSERT_EQ(file_sbrk(h_, 3 * 4096), base + 8192);
    EXPECT_EQ(calls_made(call::mmap), maps + 1);
    EXPECT_TRUE(mapped(base, 5 * 4096));
    // The heap length leaves out the header page: 2 pages at the open plus 3 grown, less 1, is 4.
    EXPECT_EQ(h_->state->heap_len, 4u * 4096);
    EXPECT_EQ(file_length(h_->state->fd), 8192u);
    // Touches the last byte of the growth, to show that the new pages are writable to their very
    // end.
    base[5 * 4096 - 1] = 7;
    // Like sbrk, a shrink returns the end before the change, here page 5; the new end is page 3.
    ASSERT_EQ(file_sbrk(h_, -2 * 4096), base + 5 * 4096);
    EXPECT_FALSE(mapped(base + 3 * 4096, 4096));
    EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{6, 8}));
    char want[100];
    snprintf(want, sizeof want, "extend snapshot with anonymous memory: addr: %p, lenght: %zu",
             static_cast<void *>(base + 8192), size_t{3 * 4096});
    EXPECT_EQ(trace_.text(6), want);
    // Within the last page: nothing is mapped or unmapped, the end still moves.
    ASSERT_EQ(file_sbrk(h_, 100), base + 3 * 4096);  // maps the page it starts
    trace_.clear();
    maps = calls_made(call::mmap);
    unsigned long unmaps = calls_made(call::munmap);
    // From 100 to 300 bytes into the page and back again, so no page boundary is crossed either
    // way.
    ASSERT_EQ(file_sbrk(h_, 200), base + 3 * 4096 + 100);
    ASSERT_EQ(file_sbrk(h_, -200), base + 3 * 4096 + 300);
    EXPECT_EQ(calls_made(call::mmap), maps);
    EXPECT_EQ(calls_made(call::munmap), unmaps);
    EXPECT_TRUE(trace_.all().empty());
    EXPECT_EQ(end(), base + 3 * 4096 + 100);
    ASSERT_EQ(mavrek_snapshot_off(h_), 0);
}

TEST_F(Snapshot, GrowthIntoATakenRangeFailsAndLeavesTheNeighbourIntact) {
    open(8192);
    char *base = static_cast<char *>(h_->header->base);
    char *next = base + 8192;
    // MAP_FIXED_NOREPLACE gives exactly this address or fails, so the neighbour is known to start
    // right where the region ends.
    ASSERT_EQ(mmap(next, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
              next);
    std::memcpy(next, "neighbour", 10);
    ASSERT_EQ(mavrek_snapshot_on(h_), 0);
    EXPECT_EQ(file_sbrk(h_, 4096), failed);
    EXPECT_EQ(end(), base + 8192);
    EXPECT_EQ(h_->state->heap_len, 4096u);
    EXPECT_STREQ(next, "neighbour");
    char want[100];
    // EEXIST in the message shows that the growth was refused because the range was taken, and did
    // not map over it.
    snprintf(want, sizeof want, "failed to extend anon mapping (%d). addr: %p, length: %zu", EEXIST,
             static_cast<void *>(next), size_t{4096});
    EXPECT_EQ(trace_.text(7), want);
    ASSERT_EQ(mavrek_snapshot_off(h_), 0);
    munmap(next, 4096);
}

TEST_F(Snapshot, FailedTailUnmapIsOnlyLogged) {
    open(8192);
    ASSERT_EQ(mavrek_snapshot_on(h_), 0);
    ASSERT_NE(file_sbrk(h_, 4096), failed);
    // Set after the growth, so the first munmap counted is the one made by the shrink.
    inject_fault(call::munmap, 1, EINVAL);
    char *e = end();
    EXPECT_EQ(file_sbrk(h_, -4096), e);
    EXPECT_TRUE(trace_.has(9));
    // The end moves down although the unmap failed, and the shrink still returns the old end as on
    // success.
    EXPECT_EQ(end(), e - 4096);
    ASSERT_EQ(mavrek_snapshot_off(h_), 0);
}

}  // namespace
}  // namespace mavrek::test
