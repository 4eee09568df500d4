// The edges of the public allocation calls, on a file-backed and on an
// anonymous database, with and without a counting tracker: sizes at the
// boundaries of the chunk format and sizes no heap can serve, resizes to
// nothing and from nothing, errno on every failure, alignment and usable
// size of every block.
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "reliability_support.h"

namespace mavrek::test {
namespace {

using namespace rel;

struct backing {
    const char *name;
    bool file;
    bool tracker;
};
void PrintTo(const backing &b, std::ostream *os) { *os << b.name; }

class ReliabilityApi : public db_test, public ::testing::WithParamInterface<backing> {
protected:
    void SetUp() override {
        db_test::SetUp();
        int created = 0;
        // An anonymous region needs free address space above it to grow.
        h_ = GetParam().file ? mavrek_init2(db_path().c_str(), &created, nullptr, MAVREK_MAP_SHARED, 0)
                             : mavrek_init2(nullptr, &created, reinterpret_cast<void *>(0x7e0000000000),
                                            MAVREK_MAP_SHARED, 0);
        ASSERT_NE(h_, nullptr);
        if (GetParam().tracker) {
            mavrek_memory_tracker(h_, MT_OP_START, 0);
            ASSERT_NE(h_->tracker, nullptr);
            callsite_tag_set(0x1234);
        }
    }
    void TearDown() override {
        if (h_ != nullptr) {
            EXPECT_EQ(heap_problem(h_), "");
            EXPECT_EQ(region_problem(h_), "");
            EXPECT_EQ(mavrek_uninit(h_), 0);
        }
        db_test::TearDown();
    }

    // Usable bytes of a block for its caller: its chunk less the overhead
    // word, less the trailer.
    static uint64_t usable(void *b) { return heap::chunksize(heap::mem2chunk(b)) - 8 - 4; }
    static uint32_t trailer(void *b) {
        uint32_t t;
        std::memcpy(&t, heap::trailer_of(b, heap::chunksize(heap::mem2chunk(b))), 4);
        return t;
    }
    // A block the caller got must be aligned, hold the request and carry a
    // trailer that names its count (or none).
    void expect_block(void *b, uint64_t length) {
        ASSERT_NE(b, nullptr) << length;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u) << length;
        EXPECT_GE(usable(b), length);
        EXPECT_TRUE(mavrek_in_range(h_, b));
        const uint32_t t = trailer(b);
        if (GetParam().tracker) {
            EXPECT_LT(t, 32767u);
        } else {
            EXPECT_EQ(t, TRAILER_UNTRACKED);
        }
    }
    uint32_t live_counted() { return GetParam().tracker ? print_mspace_block(h_, 0) : 0; }

    mavrek_handle_s *h_ = nullptr;
};

// Lengths the heap cannot serve: beyond what a request may be, beyond what
// the region can grow by, and lengths whose trailer would wrap.
constexpr uint64_t unservable[] = {
    ~uint64_t{0},             // + 4 wraps
    ~uint64_t{0} - 3,         // + 4 wraps to 0
    ~uint64_t{0} - 4,         // + 4 is the largest value
    ~uint64_t{0} - 128 - 4,   // + 4 is the first request that always fails
    ~uint64_t{0} - 129 - 4,   // + 4 is the largest request: growth cannot serve it
    uint64_t{1} << 63,
    (uint64_t{1} << 63) - 73 - 4,
    uint64_t{1} << 62,
};

TEST_P(ReliabilityApi, UnservableLengthsFailWithEnomemAndChangeNothing) {
    block_set kept;
    ASSERT_NE(kept.add(h_, 100, 1), nullptr);
    void *end = h_->header->end;
    const uint32_t counted = live_counted();
    for (uint64_t n : unservable) {
        errno = 0;
        EXPECT_EQ(file_malloc(h_, n), nullptr) << n;
        EXPECT_EQ(errno, ENOMEM) << n;
        errno = 0;
        EXPECT_EQ(file_realloc(h_, nullptr, n), nullptr) << n;
        EXPECT_EQ(errno, ENOMEM) << n;
        // A resize that fails leaves the old block as it was, trailer included.
        const uint32_t t = trailer(kept.blocks[0].mem);
        errno = 0;
        EXPECT_EQ(file_realloc(h_, kept.blocks[0].mem, n), nullptr) << n;
        EXPECT_EQ(errno, ENOMEM) << n;
        EXPECT_EQ(trailer(kept.blocks[0].mem), t);
        EXPECT_EQ(kept.damage(), "");
        EXPECT_EQ(heap_problem(h_), "") << n;
    }
    EXPECT_EQ(h_->header->end, end);  // nothing grew for good
    EXPECT_EQ(live_counted(), counted);
    // And the heap still serves.
    expect_block(file_malloc(h_, 1000), 1000);
}

// Lengths at every boundary of the chunk format: the smallest chunk, the
// largest small request, the first large one, growth units.
constexpr uint64_t boundaries[] = {0,   1,   7,   8,   19,   20,    21,    23,      24,      25,     232,
                                   236, 237, 240, 241, 244,  245,   252,   253,     4095,    4096,   65535,
                                   65536, 65536 + 72, 1 << 20, (1 << 21) + 1, (5 << 20) + 3};

TEST_P(ReliabilityApi, EveryBlockIsAlignedAndHoldsItsRequest) {
    block_set set;
    uint64_t seed = 0;
    for (uint64_t n : boundaries) {
        void *b = set.add(h_, n, ++seed);
        expect_block(b, n);
    }
    // Every length up to a few hundred bytes, interleaved with frees, so
    // that blocks come from bins and the designated victim, not only the top.
    for (uint64_t n = 0; n < 600; ++n) {
        void *b = set.add(h_, n, ++seed);
        expect_block(b, n);
        if (n % 3 == 0) {
            file_free(h_, set.blocks[set.blocks.size() / 2].mem);
            set.blocks.erase(set.blocks.begin() + static_cast<long>(set.blocks.size() / 2));
        }
    }
    // No two live blocks overlap, caller bytes and trailer included.
    std::map<uintptr_t, uint64_t> spans;
    for (const block &b : set.blocks) spans[reinterpret_cast<uintptr_t>(b.mem)] = usable(b.mem) + 4;
    uintptr_t reach = 0;
    for (const auto &[at, len] : spans) {
        EXPECT_GE(at, reach);
        reach = at + len;
    }
    EXPECT_EQ(set.damage(), "");
    if (GetParam().tracker) {
        EXPECT_EQ(live_counted(), set.blocks.size());
    }
    for (const block &b : set.blocks) file_free(h_, b.mem);
    EXPECT_EQ(live_counted(), 0u);
}

TEST_P(ReliabilityApi, ResizeToNothingKeepsTheBlockAndFromNothingAllocates) {
    void *a = file_realloc(h_, nullptr, 50);  // a fresh block, counted once
    expect_block(a, 50);
    fill(a, 50, 7);
    if (GetParam().tracker) {
        EXPECT_EQ(live_counted(), 1u);
    }
    // To 0 bytes: the block stays (the smallest chunk), never released.
    void *b = file_realloc(h_, a, 0);
    EXPECT_EQ(b, a);
    expect_block(b, 0);
    EXPECT_EQ(heap::chunksize(heap::mem2chunk(b)), 32u);
    EXPECT_EQ(first_difference(b, 20, 7), 20u);  // what fits stays
    if (GetParam().tracker) {
        EXPECT_EQ(live_counted(), 1u);
    }
    // Growing it again keeps what it held, wherever it goes.
    void *c = file_realloc(h_, b, 300000);
    expect_block(c, 300000);
    EXPECT_EQ(first_difference(c, 20, 7), 20u);
    fill(c, 300000, 8);
    void *d = file_realloc(h_, c, 24);
    expect_block(d, 24);
    EXPECT_EQ(first_difference(d, 24, 8), 24u);
    if (GetParam().tracker) {
        EXPECT_EQ(live_counted(), 1u);
    }
    file_free(h_, d);
    EXPECT_EQ(live_counted(), 0u);
}

TEST_P(ReliabilityApi, FreeOfNullChangesNothing) {
    void *b = file_malloc(h_, 10);
    ASSERT_NE(b, nullptr);
    const uint64_t before = region_digest(h_);
    errno = 1234;
    file_free(h_, nullptr);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(region_digest(h_), before);
    file_free(h_, b);
}

TEST_P(ReliabilityApi, ResizesKeepContentsAcrossEveryKindOfMove) {
    // A ladder of sizes through small, large and multi-megabyte blocks,
    // up and down again: in place into the top, in place by shrinking,
    // and moved.
    const uint64_t ladder[] = {1, 24, 25, 240, 241, 5000, 70000, 3 << 20, 70000, 241, 240, 8, 0, 100};
    void *b = file_malloc(h_, 0);
    void *blocker = nullptr;
    uint64_t kept = 0;
    uint64_t seed = 100;
    for (uint64_t n : ladder) {
        void *r = file_realloc(h_, b, n);
        expect_block(r, n);
        const uint64_t same = kept < n ? kept : n;
        EXPECT_EQ(first_difference(r, same, seed), same) << "resize to " << n;
        fill(r, n, ++seed);
        kept = n;
        b = r;
        // A block after it, so that the next growth cannot take the top.
        if (blocker == nullptr && n == 241) blocker = file_malloc(h_, 64);
    }
    file_free(h_, b);
    file_free(h_, blocker);
    EXPECT_EQ(live_counted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backings, ReliabilityApi,
                         ::testing::Values(backing{"file", true, false}, backing{"anonymous", false, false},
                                           backing{"file_tracked", true, true},
                                           backing{"anonymous_tracked", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrek::test
