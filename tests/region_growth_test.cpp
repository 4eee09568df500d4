// Growing and shrinking a region in place through file_sbrk.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/snapshot_driver.h"
#include "region/region.h"
#include "support.h"

namespace mavrek::test {
namespace {

using platform::sys::call;
using platform::sys::calls_made;
using platform::sys::inject_fault;

void *const failed = MAVREK_SBRK_FAILED;

char *end_of(mavrek_handle_s *h) { return static_cast<char *>(h->header->end); }
uint64_t length_of(mavrek_handle_s *h) {
    return static_cast<uint64_t>(end_of(h) - static_cast<char *>(h->header->base));
}
uint64_t rounded(uint64_t x) { return (x + 4095) & ~uint64_t{4095}; }

class FileGrowthShrink : public db_test {};

class Growth : public db_test, public ::testing::WithParamInterface<bool> {
protected:
    // A file-backed or an anonymous database of `len` bytes.  The anonymous
    // one asks for an address with room above it: where the system chooses,
    // the next mapping usually sits right after the region.
    mavrek_handle_s *open(uint64_t len) {
        int created = 0;
        const bool file = GetParam();
        mavrek_handle_s *h = mavrek_init2(file ? db_path().c_str() : nullptr, &created,
                                          reinterpret_cast<void *>(0x60000000), MAVREK_MAP_SHARED, len);
        EXPECT_NE(h, nullptr);
        return h;
    }
    // The file, the mapping, `end` and `heap_len` all agree on the length.
    void expect_length(mavrek_handle_s *h, uint64_t len) {
        char *base = static_cast<char *>(h->header->base);
        EXPECT_EQ(length_of(h), len);
        EXPECT_EQ(h->state->heap_len, len - 4096);
        EXPECT_TRUE(mapped(base, rounded(len)));
        EXPECT_FALSE(mapped(base + rounded(len), 4096));
        if (h->state->fd >= 0) {
            EXPECT_EQ(file_length(h->state->fd), rounded(len));
        }
    }
};

TEST_P(Growth, GrowsAndShrinksInPlace) {
    mavrek_handle_s *h = open(8192);
    ASSERT_NE(h, nullptr);
    void *base = h->header->base;
    struct step {
        int64_t increment;
        uint64_t length;  // region length afterwards
    } steps[] = {
        {4096, 3 * 4096},       {-4096, 2 * 4096},  // by pages
        {100, 8192 + 100},      {5000, 8192 + 5100}, // by odd amounts
        {4096, 8192 + 9196},    {-9196, 8192},       // by pages again from an odd end
        {-4096, 4096},                               // down to the header page
        {0x100000, 4096 + 0x100000},
    };
    for (const step &s : steps) {
        char *old_end = end_of(h);
        EXPECT_EQ(file_sbrk(h, s.increment), old_end) << s.increment;
        EXPECT_EQ(h->header->base, base);
        expect_length(h, s.length);
        // Every byte below the new end is usable.
        static_cast<volatile char *>(base)[s.length - 1] = 1;
    }
    EXPECT_TRUE(trace_.all().empty() || trace_.main_indexes() == std::vector<int>{43});
    EXPECT_EQ(mavrek_uninit(h), 0);
    expect_nothing_held();
}

TEST_P(Growth, ZeroIncrementReportsTheEndAndLeavesHeapLenAlone) {
    mavrek_handle_s *h = open(8192);
    ASSERT_NE(h, nullptr);
    h->state->heap_len = 12345;  // stale on purpose
    unsigned long remaps = calls_made(call::mremap);
    EXPECT_EQ(file_sbrk(h, 0), h->header->end);
    EXPECT_EQ(h->state->heap_len, 12345u);
    EXPECT_EQ(calls_made(call::mremap), remaps);
    h->state->heap_len = 4096;
    mavrek_uninit(h);
}

// Every size file_sbrk derives comes from the header's base and end: when
// they are not this process's mapping (another process moved the end, or
// the file says anything), nothing is resized.
TEST_P(Growth, AHeaderThatIsNotThisMappingIsRefused) {
    mavrek_handle_s *h = open(8192);
    ASSERT_NE(h, nullptr);
    struct {
        const char *name;
        void (*damage)(mavrek_header_s *);
    } cases[] = {
        {"end moved by another process", [](mavrek_header_s *hdr) { hdr->end = static_cast<char *>(hdr->end) + 4096; }},
        {"end far away", [](mavrek_header_s *hdr) { hdr->end = reinterpret_cast<void *>(0x7f0000000000); }},
        {"base elsewhere", [](mavrek_header_s *hdr) { hdr->base = reinterpret_cast<void *>(0x10000000); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const mavrek_header_s saved = *h->header;
        c.damage(h->header);
        trace_.clear();
        const unsigned long remaps = calls_made(call::mremap), truncates = calls_made(call::ftruncate);
        for (int64_t inc : {int64_t{4096}, int64_t{-4096}}) {
            errno = 0;
            EXPECT_EQ(file_sbrk(h, inc), MAVREK_SBRK_FAILED);
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{88, 88}));
        EXPECT_EQ(calls_made(call::mremap), remaps);
        EXPECT_EQ(calls_made(call::ftruncate), truncates);
        std::memcpy(static_cast<void *>(h->header), &saved, sizeof saved);
        expect_length(h, 8192);
    }
    EXPECT_EQ(mavrek_uninit(h), 0);
}

TEST_P(Growth, ShrinkBelowTheHeaderPageIsRefused) {
    mavrek_handle_s *h = open(8192);
    ASSERT_NE(h, nullptr);
    char *end = end_of(h);
    EXPECT_EQ(file_sbrk(h, -8193), failed);
    EXPECT_EQ(end_of(h), end);
    EXPECT_TRUE(trace_.has(10));
    expect_length(h, 8192);
    mavrek_uninit(h);
}

TEST_P(Growth, FailedResizeLeavesEverythingAsItWas) {
    mavrek_handle_s *h = open(8192);
    ASSERT_NE(h, nullptr);
    const bool file = GetParam();
    // A file's mapping is resized; shared anonymous memory gets a further mapping.
    inject_fault(file ? call::mremap : call::mmap, 1, ENOMEM);
    EXPECT_EQ(file_sbrk(h, 4096), failed);
    EXPECT_EQ(length_of(h), 8192u);
    EXPECT_EQ(h->state->heap_len, 4096u);
    char want[200];
    if (file) {
        snprintf(want, sizeof want, "mremap at %p from 8192 to 12288 failed and returned %p - %s",
                 h->header->base, failed, std::strerror(ENOMEM));
        EXPECT_EQ(trace_.text(10), want);
    } else {
        snprintf(want, sizeof want, "failed to extend anon mapping (%d). addr: %p, length: %zu", ENOMEM,
                 static_cast<void *>(end_of(h)), size_t{4096});
        EXPECT_EQ(trace_.text(7), want);
    }
    mavrek_uninit(h);
}

TEST_F(FileGrowthShrink, FailedShrinkGivesTheFileItsLengthBack) {
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 4 * 4096);
    ASSERT_NE(h, nullptr);
    inject_fault(call::mremap, 1, ENOMEM);
    EXPECT_EQ(file_sbrk(h, -8192), failed);
    EXPECT_EQ(file_length(h->state->fd), 4u * 4096);
    static_cast<volatile char *>(h->header->base)[4 * 4096 - 1] = 1;  // no fault past the file's end
    EXPECT_EQ(length_of(h), 4u * 4096);
    mavrek_uninit(h);
}

TEST_P(Growth, ChildForkedAfterGrowthSeesTheWholeRegion) {
    mavrek_handle_s *h = open(8192);
    ASSERT_NE(h, nullptr);
    char *old_end = end_of(h);
    ASSERT_EQ(file_sbrk(h, 0x10000), old_end);
    EXPECT_EQ(run_in_child([&] { std::memcpy(old_end + 0xfff0, "child", 6); }), 0);
    EXPECT_STREQ(old_end + 0xfff0, "child");
    mavrek_uninit(h);
}

INSTANTIATE_TEST_SUITE_P(Backing, Growth, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "file" : "anonymous"; });

class FileGrowth : public db_test {
protected:
    mavrek_handle_s *open_file(uint64_t len) {
        int created = 0;
        return mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, len);
    }
};

// A growth unit is reserved by writing zeros, a larger growth by fallocate:
// either way a full disk fails the growth before the mapping changes.
struct full_disk_case {
    const char *name;
    int64_t increment;
    call reserve;
};

TEST_F(FileGrowth, FullDiskFailsTheGrowthAndLeavesTheFileAsItWas) {
    for (const full_disk_case c : {full_disk_case{"unit", 0x10000, call::pwrite},
                                   full_disk_case{"large", 0x200000, call::fallocate}}) {
        SCOPED_TRACE(c.name);
        mavrek_handle_s *h = open_file(8192);
        ASSERT_NE(h, nullptr);
        trace_.clear();
        inject_fault(c.reserve, 1, ENOSPC);
        EXPECT_EQ(file_sbrk(h, c.increment), failed);
        EXPECT_EQ(file_length(h->state->fd), 8192u);
        EXPECT_EQ(length_of(h), 8192u);
        EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{11, 13}));
        EXPECT_EQ(trace_.text(11), "ftruncate for " + std::to_string(8192 + c.increment) + " bytes failed (" +
                                       std::string(std::strerror(ENOSPC)) +
                                       ")! Attempted size change: " + std::to_string(c.increment));
        EXPECT_EQ(trace_.text(13), "snapshot status: OFF, pending snapshots: 0");
        // A file system without reservations still grows.
        inject_fault(call::fallocate, 1, EOPNOTSUPP);
        EXPECT_NE(file_sbrk(h, 0x200000), failed);
        EXPECT_EQ(file_length(h->state->fd), 8192u + 0x200000);
        // The unit's zeros are data: the pages read back as zeros.
        ASSERT_NE(file_sbrk(h, 0x10000), failed);
        const char *fresh = static_cast<const char *>(h->header->base) + 8192 + 0x200000;
        EXPECT_EQ(std::count(fresh, fresh + 0x10000, 0), 0x10000);
        mavrek_uninit(h);
        std::remove(db_path().c_str());
    }
}

TEST_F(FileGrowth, ChildGrowthIsSeenAfterRemap) {
    mavrek_handle_s *h = open_file(8192);
    ASSERT_NE(h, nullptr);
    char *old_end = end_of(h);
    // The child inherits the mapping and grows the shared region itself.
    int rc = run_in_child([&] {
        if (file_sbrk(h, 0x20000) != old_end) _exit(2);
        std::memcpy(old_end + 0x1fff0, "from the child", 15);
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(end_of(h), old_end + 0x20000);  // the shared header moved
    EXPECT_EQ(h->state->heap_len, 4096u);     // this process has not caught up
    mavrek_remap(h);
    EXPECT_EQ(h->state->heap_len, 4096u + 0x20000);
    EXPECT_STREQ(old_end + 0x1fff0, "from the child");
    // Growth goes on from the shared end.
    EXPECT_EQ(file_sbrk(h, 4096), old_end + 0x20000);
    mavrek_uninit(h);
}

// Growth touches each new piece of the heap before it writes there, so
// that a kill lands in a fault rather than between two stores: the touch
// must fault a fresh page once, for writing (a read first would fault it
// twice, and on a shared file twice as slowly).  Blocks of 1 KiB grown
// over 48 MiB: at most about one fault per new page, with room for the
// pages of the header and the process's own.
TEST_F(FileGrowth, GrowthFaultsEachNewPageAtMostOnce) {
#ifdef MAVREK_EXPENSIVE_CHECKS
    GTEST_SKIP() << "the checked build's after-operation checks read chunks and the top's foot, "
                    "which the optimised build never reads first: counted there";
#endif
    mavrek_handle_s *h = open_file(1 << 20);
    ASSERT_NE(h, nullptr);
    constexpr uint64_t grown = 48u << 20, pages = grown / 4096;
    rusage before{}, after{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
    for (uint64_t i = 0; i < grown / 1024; ++i) {
        auto *p = static_cast<uint64_t *>(file_malloc(h, 1024));
        ASSERT_NE(p, nullptr) << i;
        *p = i;
    }
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
    const long faults = after.ru_minflt - before.ru_minflt + (after.ru_majflt - before.ru_majflt);
    EXPECT_LE(faults, static_cast<long>(pages + pages / 32 + 64)) << "over " << pages << " new pages";
    mavrek_uninit(h);
}

// ---- a database file whose size cannot change ------------------------------

// A database image in a sealable memory file, opened through its
// /proc/self/fd path: ftruncate on it fails with EPERM once sealed.
class SealedFile : public db_test {
protected:
    void SetUp() override {
        db_test::SetUp();
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 8192);
        ASSERT_NE(h, nullptr);
        memfd_ = memfd_create("mavrek-sealed", MFD_ALLOW_SEALING | MFD_CLOEXEC);
        ASSERT_GE(memfd_, 0);
        ASSERT_EQ(write(memfd_, h->header, 8192), 8192);
        mavrek_uninit(h);
        path_ = "/proc/self/fd/" + std::to_string(memfd_);
    }
    void TearDown() override {
        close(memfd_);
        db_test::TearDown();
    }
    mavrek_handle_s *open_sealed(uint64_t file_len, int seals) {
        EXPECT_EQ(ftruncate(memfd_, static_cast<off_t>(file_len)), 0);
        EXPECT_EQ(fcntl(memfd_, F_ADD_SEALS, seals), 0);
        int created = 0;
        mavrek_handle_s *h = mavrek_init2(path_.c_str(), &created, nullptr, 1, 0);
        EXPECT_NE(h, nullptr);
        trace_.clear();
        return h;
    }
    int memfd_ = -1;
    std::string path_;
};

TEST_F(SealedFile, ShrinkKeepsTheFileAndShrinksTheMapping) {
    mavrek_handle_s *h = open_sealed(8192, F_SEAL_SHRINK);
    ASSERT_NE(h, nullptr);
    char *end = end_of(h);
    EXPECT_EQ(file_sbrk(h, -4096), end);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{82});
    EXPECT_EQ(trace_.text(82), "shrinking file is not required 8192 -> 4096");
    EXPECT_EQ(file_length(memfd_), 8192u);
    EXPECT_FALSE(mapped(h->header->data_start, 4096));
    mavrek_uninit(h);
}

TEST_F(SealedFile, GrowthIntoRoomTheFileHas) {
    mavrek_handle_s *h = open_sealed(0x10000, F_SEAL_GROW | F_SEAL_SHRINK);
    ASSERT_NE(h, nullptr);
    char *end = end_of(h);
    EXPECT_EQ(file_sbrk(h, 4096), end);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{84});
    EXPECT_EQ(trace_.text(84), "enough room in the file, no need to grow 8192(65536) -> 12288");
    EXPECT_EQ(length_of(h), 12288u);
    mavrek_uninit(h);
}

TEST_F(SealedFile, GrowthBeyondTheFileFailsWithTheDriverStatus) {
    struct {
        const char *name;
        void (*arrange)(int fd);
        std::vector<int> messages;
    } cases[] = {
        {"status_read", [](int) {}, {11, 13}},
        {"status_refused", [](int) { platform::snapshot_driver_refuse_next(EIO); }, {11, 12}},
        // The first look is the check that the descriptor is the database's.
        {"stat_failed", [](int) { inject_fault(call::fstat, 2, EIO); }, {83, 11, 13}},
        {"descriptor_unexaminable", [](int) { inject_fault(call::fstat, 1, EIO); }, {98}},
    };
    mavrek_handle_s *h = open_sealed(8192, F_SEAL_GROW | F_SEAL_SHRINK);
    ASSERT_NE(h, nullptr);
    for (auto &c : cases) {
        trace_.clear();
        c.arrange(memfd_);
        EXPECT_EQ(file_sbrk(h, 4096), failed) << c.name;
        EXPECT_EQ(trace_.main_indexes(), c.messages) << c.name;
        EXPECT_EQ(length_of(h), 8192u);
    }
    mavrek_uninit(h);
}

TEST_F(SealedFile, DriverStatusContradictingTheProcessAborts) {
    mavrek_handle_s *h = open_sealed(8192, F_SEAL_GROW);
    ASSERT_NE(h, nullptr);
    EXPECT_DEATH(
        {
            mavrek_trace_set_sink(nullptr, nullptr);  // fatal messages to standard error
            platform::snapshot_request(h->state->fd, platform::SNAPSHOT_ON, nullptr);
            file_sbrk(h, 4096);
        },
        "snapshot state mismatch\\. Expected \\(0\\), found \\(1\\)!");
    mavrek_uninit(h);
}

// ---- huge-page mode, with a process state made by hand ---------------------

// A regular database of S = 8192 bytes stands for the huge-page part; an
// overflow file of `overflow_pages` follows it at base + S.
class HugeMode : public db_test {
protected:
    static constexpr uint64_t S = 8192;
    void make(int overflow_pages) {
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, S);
        ASSERT_NE(h_, nullptr);
        file_process_state_s *st = h_->state;
        st->hugetlb = 1;
        if (overflow_pages > 0) {
            const uint64_t len = 4096u * static_cast<uint64_t>(overflow_pages);
            int fd = ::open(db_path("overflow").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(len)), 0);
            char *at = static_cast<char *>(h_->header->base) + S;
            ASSERT_EQ(mmap(at, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0), at);
            st->overflow_fd = fd;
            struct stat ost {};
            ASSERT_EQ(fstat(fd, &ost), 0);
            region::state_of(h_)->overflow_dev = ost.st_dev;
            region::state_of(h_)->overflow_ino = ost.st_ino;
            st->overflow_addr = at;
            st->overflow_len = len;
            st->hugetlb_size = S;
            h_->header->end = at + len;
            st->heap_len = S + len - 4096;
        }
        trace_.clear();
    }
    void TearDown() override {
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }
    char *base() { return static_cast<char *>(h_->header->base); }
    mavrek_handle_s *h_ = nullptr;
};

TEST_F(HugeMode, OverflowAreaGrowsAndShrinksDownToItsFirstPage) {
    make(1);
    EXPECT_EQ(file_sbrk(h_, 8192), base() + S + 4096);
    EXPECT_EQ(end_of(h_), base() + S + 3 * 4096);
    EXPECT_EQ(h_->state->overflow_len, 3u * 4096);
    EXPECT_EQ(file_length(h_->state->overflow_fd), 3u * 4096);
    EXPECT_EQ(h_->state->heap_len, S + 3 * 4096 - 4096);
    base()[S + 3 * 4096 - 1] = 1;
    // A shrink stops at the overflow's first page.
    EXPECT_EQ(file_sbrk(h_, -0x100000), base() + S + 3 * 4096);
    EXPECT_EQ(end_of(h_), base() + S + 4096);
    EXPECT_EQ(file_length(h_->state->overflow_fd), 4096u);
    // ... and then changes nothing.
    unsigned long truncs = calls_made(call::ftruncate);
    EXPECT_EQ(file_sbrk(h_, -4096), base() + S + 4096);
    EXPECT_EQ(calls_made(call::ftruncate), truncs);
    EXPECT_TRUE(trace_.all().empty());
}

TEST_F(HugeMode, WithoutOverflowGrowthIsRefusedAndShrinkFailsSoftly) {
    make(0);
    char *end = end_of(h_);
    EXPECT_EQ(file_sbrk(h_, 4096), failed);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{3});
    trace_.clear();
    EXPECT_EQ(file_sbrk(h_, -4096), end);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{5});
    EXPECT_EQ(end_of(h_), end);
}

TEST_F(HugeMode, SnapshotIsRefused) {
    make(1);
    EXPECT_NE(mavrek_snapshot_on(h_), 0);
    EXPECT_EQ(mavrek_is_snapshot_on(h_), 0);
    EXPECT_TRUE(trace_.has(78));
}

TEST_F(HugeMode, EndBelowTheLimitFailsEveryCall) {
    make(1);
    h_->header->end = base() + S;  // the overflow's first page is missing
    for (int64_t inc : {int64_t{4096}, int64_t{-4096}}) {
        trace_.clear();
        EXPECT_EQ(file_sbrk(h_, inc), failed);
        ASSERT_EQ(trace_.main_indexes(), std::vector<int>{2});
    }
    char want[100];
    snprintf(want, sizeof want, "hugetlbfs db wrong data in fs:%p, %p", base() + S, base() + S + 4096);
    EXPECT_EQ(trace_.text(2), want);
    h_->header->end = base() + S + 4096;
}

TEST_F(HugeMode, FailedOverflowResize) {
    make(1);
    inject_fault(call::mremap, 1, ENOMEM);
    EXPECT_EQ(file_sbrk(h_, 4096), failed);
    EXPECT_EQ(trace_.main_indexes(), std::vector<int>{4});
    inject_fault(call::ftruncate, 1, EIO);
    EXPECT_EQ(file_sbrk(h_, 4096), failed);
    EXPECT_EQ(end_of(h_), base() + S + 4096);
    EXPECT_EQ(h_->state->overflow_len, 4096u);
    ftruncate(h_->state->overflow_fd, 4096);
}

// A shrink of the overflow area that a resize refuses leaves the region as
// it was, its bytes included.  The file used to be shortened first: when
// the mapping then refused to shrink, the region reached past the file's
// end and a touch of its last pages died of SIGBUS.
TEST_F(HugeMode, ARefusedShrinkLeavesTheRegionAndItsBytes) {
    const struct {
        const char *name;
        call which;
        int err;
        int message;
    } cases[] = {{"the mapping refuses", call::mremap, ENOMEM, 4}, {"the file refuses", call::ftruncate, EIO, 5}};
    make(3);
    char *end = end_of(h_);
    char *tail = end - 2 * 4096;
    for (int i = 0; i < 2 * 4096; ++i) tail[i] = static_cast<char>(i * 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_.clear();
        inject_fault(c.which, 1, c.err);
        EXPECT_EQ(file_sbrk(h_, -2 * 4096), end);
        platform::sys::clear_faults();
        EXPECT_EQ(trace_.main_indexes(), std::vector<int>{c.message});
        EXPECT_EQ(end_of(h_), end);
        EXPECT_EQ(h_->state->overflow_len, 3u * 4096);
        EXPECT_EQ(h_->state->heap_len, S + 3 * 4096 - 4096);
        EXPECT_EQ(file_length(h_->state->overflow_fd), 3u * 4096);
        EXPECT_EQ(run_in_child([&] {
                      for (int i = 0; i < 2 * 4096; ++i) {
                          if (tail[i] != static_cast<char>(i * 7)) _exit(2);
                      }
                  }),
                  0);
    }
    // Once nothing refuses, the shrink happens.
    EXPECT_EQ(file_sbrk(h_, -2 * 4096), end);
    EXPECT_EQ(end_of(h_), end - 2 * 4096);
    EXPECT_EQ(file_length(h_->state->overflow_fd), 4096u);
}

}  // namespace
}  // namespace mavrek::test
