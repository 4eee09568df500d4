// The public allocation calls with their trailer, the heap walk, the
// statistics and the growth unit.
#include <cerrno>
#include <cstring>
#include <vector>

#include "heap/state.h"
#include "support.h"

namespace mavrek::test {
namespace {

using heap::chunksize;
using heap::mem2chunk;

uint64_t chunk_of(void *block) { return chunksize(mem2chunk(block)); }
// The caller can use the chunk's size less 8 bytes, and the trailer is the last 4 of those, hence
// 12 back from block + size. Its place depends on the chunk's size and not on the requested
// length, so a resize that changes the chunk also moves it.
uint32_t trailer(void *block) {
    uint32_t t;
    std::memcpy(&t, static_cast<char *>(block) + chunk_of(block) - 12, 4);
    return t;
}

class PublicCalls : public db_test {
protected:
    // Clearing the trace last keeps messages from the opening out of the tests that expect an
    // exact or empty trace. A failed assertion here returns only from this method, not from the
    // test that called it.
    void open(uint64_t len = 1 << 20) {
        int created = 0;
        h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, len);
        ASSERT_NE(h_, nullptr);
        trace_.clear();
    }
    // The database is closed before the base fixture cleans up. The handle is null when an open
    // failed, so a test that reopens must store the new result in h_.
    void TearDown() override {
        if (h_ != nullptr) mavrek_uninit(h_);
        db_test::TearDown();
    }
    char *region() { return reinterpret_cast<char *>(h_->header); }
    mavrek_handle_s *h_ = nullptr;
};

// The length plus the 4-byte trailer is what the heap is asked for. For 21 that is 25 bytes, a
// chunk of 40 and a trailer at 40 - 12 = 28; for 100 the trailer follows the last byte directly.
TEST_F(PublicCalls, TrailerFollowsTheCallersBytes) {
    open();
    struct {
        uint64_t length, chunk, trailer_at;
    } cases[] = {{0, 32, 20}, {20, 32, 20}, {21, 40, 28}, {100, 112, 100}, {1000, 1016, 1004}};
    for (auto c : cases) {
        void *b = file_malloc(h_, c.length);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(chunk_of(b), c.chunk) << c.length;
        uint32_t t;
        std::memcpy(&t, static_cast<char *>(b) + c.trailer_at, 4);
        EXPECT_EQ(t, TRAILER_UNTRACKED) << c.length;
        EXPECT_GE(c.trailer_at, c.length);
    }
    EXPECT_TRUE(trace_.all().empty());
}

TEST_F(PublicCalls, NullAndHeaderlessCallsDoNothing) {
    open();
    file_free(h_, nullptr);
    // Value initialization leaves the header pointer null, which is the case these calls must turn
    // away.
    mavrek_handle_s empty{};
    EXPECT_EQ(file_malloc(&empty, 10), nullptr);
    EXPECT_EQ(file_realloc(&empty, nullptr, 10), nullptr);
    void *b = file_malloc(h_, 10);
    file_free(&empty, b);  // not released
    mavrek_mallinfo_s before{}, after{};
    mavrek_stats(h_, &before);
    file_free(h_, b);
    mavrek_stats(h_, &after);
    // The drop shows that b was still allocated up to the second free, so the one through the
    // empty handle had no effect.
    EXPECT_LT(after.uordblks, before.uordblks);
    mavrek_stats(&empty, &after);  // no header: nothing written
    mavrek_stats(h_, nullptr);
    mavrek_consolidate(&empty);
    EXPECT_TRUE(trace_.all().empty());
}

TEST_F(PublicCalls, LengthThatOverflowsWithTheTrailerFails) {
    open();
    // Adding the trailer's 4 bytes wraps the first two lengths to 3 and 0, which would otherwise
    // pass as tiny requests. The third does not wrap, but is too large for the heap itself.
    for (uint64_t length : {~uint64_t{0}, ~uint64_t{0} - 3, ~uint64_t{0} - 200}) {
        // Reset in each round, so that an ENOMEM left by the round before cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(file_malloc(h_, length), nullptr) << length;
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(file_realloc(h_, nullptr, length), nullptr);
    }
    EXPECT_TRUE(trace_.all().empty());
}

TEST_F(PublicCalls, ReallocOfNullAllocates) {
    open();
    void *b = file_realloc(h_, nullptr, 50);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(trailer(b), TRAILER_UNTRACKED);
    // 50 + 4 + 8 is 62, rounded up to 64.
    EXPECT_EQ(chunk_of(b), 64u);
}

TEST_F(PublicCalls, InPlaceResizeCarriesTheTrailer) {
    open();
    void *b = file_malloc(h_, 1000);
    ASSERT_NE(b, nullptr);
    // The fill covers byte 100, where the trailer lies after the shrink (112 - 12), so the check
    // below passes only if the resize wrote it there.
    std::memset(b, 0xAB, 1000);
    // Shrinking splits the chunk in place.
    void *s = file_realloc(h_, b, 100);
    ASSERT_EQ(s, b);
    EXPECT_EQ(chunk_of(b), 112u);
    EXPECT_EQ(trailer(b), TRAILER_UNTRACKED);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char *>(b)[i], 0xAB);
    // The last block before the top grows into the top in place.
    void *last = file_malloc(h_, 200);
    void *g = file_realloc(h_, last, 5000);
    ASSERT_EQ(g, last);
    // The chunk must hold the 5000 bytes, the trailer and the 8 bytes of overhead.
    EXPECT_GE(chunk_of(last), 5004u + 8);
    EXPECT_EQ(trailer(last), TRAILER_UNTRACKED);
}

TEST_F(PublicCalls, MovingResizeKeepsTheContentsAndWritesAFreshTrailer) {
    open();
    auto *b = static_cast<char *>(file_malloc(h_, 64));
    void *wall = file_malloc(h_, 64);  // keeps b from growing in place
    ASSERT_NE(wall, nullptr);
    for (int i = 0; i < 64; ++i) b[i] = static_cast<char>(i);
    auto *m = static_cast<char *>(file_realloc(h_, b, 4000));
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, b);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(m[i], static_cast<char>(i));
    EXPECT_EQ(trailer(m), TRAILER_UNTRACKED);
}

TEST_F(PublicCalls, FailedResizeLeavesTheOldBlock) {
    // A region of 8192 bytes has a top of 7112, so the resize to 1 MiB cannot be met without
    // growing the region, which the injected faults prevent.
    open(8192);
    auto *b = static_cast<char *>(file_malloc(h_, 64));
    ASSERT_NE(b, nullptr);
    std::memcpy(b, "kept", 5);
    platform::sys::inject_fault(platform::sys::call::mremap, 1, ENOMEM, true);
    platform::sys::inject_fault(platform::sys::call::ftruncate, 1, ENOSPC, true);
    EXPECT_EQ(file_realloc(h_, b, 1 << 20), nullptr);
    // Cleared before the checks, so that closing the database in TearDown runs without faults.
    platform::sys::clear_faults();
    EXPECT_STREQ(b, "kept");
    EXPECT_EQ(trailer(b), TRAILER_UNTRACKED);
    EXPECT_EQ(chunk_of(b), 80u);
}

TEST_F(PublicCalls, BlocksSurviveReopen) {
    open();
    auto *b = static_cast<char *>(file_malloc(h_, 100));
    std::strcpy(b, "persistent");
    set_base_handle(h_, b);
    mavrek_uninit(h_);
    int created = 0;
    h_ = mavrek_init2(db_path().c_str(), &created, nullptr, 1, 0);
    ASSERT_NE(h_, nullptr);
    auto *again = static_cast<char *>(get_base_handle(h_));
    // The stored pointer is an absolute address, so it stays usable only because the region is
    // mapped at the same place again.
    EXPECT_EQ(again, b);
    EXPECT_STREQ(again, "persistent");
    file_free(h_, again);
}

// ---- walk and statistics ---------------------------------------------------

struct seen_block {
    void *mem;
    size_t size;
};

// A nonzero result asks the walk to go on. The sizes it records are chunk sizes, overhead
// included.
int collect(void *arg, void *mem, size_t size) {
    static_cast<std::vector<seen_block> *>(arg)->push_back({mem, size});
    return 1;
}

TEST_F(PublicCalls, NewSmallestDatabaseWalkAndStatistics) {
    open(4096);
    std::vector<seen_block> seen;
    mspace_walk_with_callback(h_->header->mspace, collect, &seen);
    // The state's own chunk is in use and is therefore reported; the top is not.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].mem, region() + 112);
    EXPECT_EQ(seen[0].size, 912u);
    mavrek_mallinfo_s mi{};
    // The nonzero fill exposes a field that mavrek_stats leaves unwritten, which a zeroed record
    // would hide.
    std::memset(&mi, 0x55, sizeof mi);
    mavrek_stats(h_, &mi);
    // The used 912 and the free 3088 add up to the footprint of 4000, and the free part is the
    // top's 3016 plus the 72-byte foot. Comparing raw memory also fixes the order and width of the
    // ten fields.
    const int32_t want[10] = {4000, 1, 0, 0, 0, 4000, 0, 912, 3088, 3016};
    EXPECT_EQ(std::memcmp(&mi, want, sizeof want), 0)
        << mi.arena << " " << mi.ordblks << " " << mi.hblkhd << " " << mi.usmblks << " " << mi.uordblks << " "
        << mi.fordblks << " " << mi.keepcost;
}

TEST_F(PublicCalls, WalkVisitsTheGrowthSegmentFirst) {
    open(4096);
    // The request exceeds the top of 3016 bytes, so the region must grow by a new segment.
    void *big = file_malloc(h_, 10000);
    ASSERT_NE(big, nullptr);
    std::vector<seen_block> seen;
    mspace_walk_with_callback(h_->header->mspace, collect, &seen);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().mem, big);
    EXPECT_EQ(seen[seen.size() - 2].mem, region() + 112);  // the state, first of the old segment
    // The 32-byte segment record takes a chunk of 40. It follows the state directly in the list
    // because the free space between them is not reported.
    EXPECT_EQ(seen.back().size, 40u);                       // its segment record ends it
    mavrek_mallinfo_s mi{};
    mavrek_stats(h_, &mi);
    auto *m = static_cast<heap::mstate>(h_->header->mspace);
    EXPECT_EQ(static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd), m->footprint);
    EXPECT_EQ(static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.fordblks), m->footprint);
    EXPECT_GT(mi.hblkhd, 0);  // the old segment's fenceposts
}

TEST_F(PublicCalls, CallbackReturningZeroEndsTheWalk) {
    open();
    for (int i = 0; i < 5; ++i) file_malloc(h_, 100);
    int calls = 0;
    mspace_walk_with_callback(
        h_->header->mspace,
        [](void *arg, void *, size_t) {
            ++*static_cast<int *>(arg);
            return 0;
        },
        &calls);
    // The state and the five blocks would make six calls if the result were ignored.
    EXPECT_EQ(calls, 1);
}

TEST_F(PublicCalls, ConsolidateOnANeverGrownDatabaseLogsEachTime) {
    open(4096);
    mavrek_consolidate(h_);
    mavrek_consolidate(h_);
    // The whole list is compared, so a message that is logged once only, or an additional one,
    // fails the test.
    EXPECT_EQ(trace_.main_indexes(), (std::vector<int>{63, 63}));
    EXPECT_EQ(trace_.text(63), "malloc trim failed");
    EXPECT_EQ(trace_.find(63)->level, 3);
}

TEST(GrowthPad, AcceptsPowersOfTwoFrom4096To2To30) {
    struct {
        int32_t value;
        int accepted;
    } cases[] = {{4096, 1}, {0x10000, 1}, {1 << 30, 1}, {0, 0}, {2048, 0}, {4095, 0},
                 {12288, 0}, {-4096, 0}, {INT32_MIN, 0}};
    // The parameters are set up first, so that a later setup cannot replace a value under test.
    heap::init_mparams();
    for (auto c : cases) {
        const uint64_t before = heap::mparams.granularity;
        EXPECT_EQ(mavrek_growth_pad(nullptr, c.value), c.accepted) << c.value;
        // A refused value must leave the previous one in force: the 0 after 1 << 30 still finds 1
        // << 30. INT32_MIN has a single bit set like a power of two, so its sign has to be checked
        // as well.
        EXPECT_EQ(heap::mparams.granularity, c.accepted ? static_cast<uint64_t>(c.value) : before);
    }
    // The granularity is shared by the whole process; the alignment test counts on 0x10000.
    mavrek_growth_pad(nullptr, 0x10000);
    mavrek_check_sanity();
}

TEST(GrowthPad, AValueSetBeforeTheFirstOpenSurvivesIt) {
    EXPECT_EQ(mavrek_growth_pad(nullptr, 0x40000), 1);
    temp_dir dir;
    int created = 0;
    mavrek_handle_s *h = mavrek_init2(dir.file("db").c_str(), &created, nullptr, 1, 0);
    ASSERT_NE(h, nullptr);
    // Opening a database sets up the heap parameters too, and must not put the default back over a
    // value already chosen.
    EXPECT_EQ(heap::mparams.granularity, 0x40000u);
    mavrek_uninit(h);
}

}  // namespace
}  // namespace mavrek::test
