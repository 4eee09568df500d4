// Allocation: the chunk each request gets (small bins, dv, trees, top), the
// bytes growth writes into the region, and what failure leaves behind.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "heap_support.h"

namespace mavrek::test {
namespace {

class HeapAlloc : public heap_test {};

// ---- request sizes -----------------------------------------------------------

TEST_F(HeapAlloc, RequestSizeGivesChunkSize) {
    open(1 << 20);
    struct {
        uint64_t bytes, chunk;
    } cases[] = {{0, 32},   {1, 32},    {22, 32},   {23, 32},    {24, 32},
                 {25, 40},  {240, 248}, {241, 256}, {1000, 1008}, {70000, 70008}};
    for (auto c : cases) {
        char *p = static_cast<char *>(alloc(c.bytes));
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(size_of(p), c.chunk) << c.bytes;
        EXPECT_EQ(chunk_of(p)->head & INUSE_BITS, INUSE_BITS);
        std::memset(p, 0xA5, c.chunk - CHUNK_OVERHEAD);  // every usable byte
    }
}

// ---- growth --------------------------------------------------------------------

TEST_F(HeapAlloc, FirstGrowthStartsASegmentAndClosesTheOldOne) {
    open(4096);
    const syscalls before;
    void *p = alloc(10000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(before.since().ftruncate, 1u);
    EXPECT_EQ(before.since().mremap, 1u);
    EXPECT_EQ(end(), at(4096 + 0x10000));

    // The old top: a free chunk of 3016 bytes in tree bin 6.
    EXPECT_EQ(word(1016), 3016u | PINUSE);
    EXPECT_EQ(m_->treemap, 1u << 6);
    EXPECT_EQ(m_->treebins[6], tree_of(at(1008)));
    EXPECT_EQ(word(1008 + 48), reinterpret_cast<uint64_t>(&m_->treebins[6]));  // parent
    EXPECT_EQ(word<uint32_t>(1008 + 56), 6u);                                   // index
    EXPECT_EQ(word(1008 + 64), 0u);                                             // released_bytes
    // The old segment's record chunk follows that free chunk, hence no PINUSE.
    EXPECT_EQ(word(4024), 3016u);
    EXPECT_EQ(word(4032), 40u | CINUSE);
    EXPECT_EQ(word(4040), addr(96));
    EXPECT_EQ(word(4048), 4000u);
    EXPECT_EQ(word(4056), 0u);
    EXPECT_EQ(word<uint32_t>(4064), EXTERN_SEGMENT);
    for (uint64_t o : {4072, 4080, 4088}) EXPECT_EQ(word(o), FENCEPOST_HEAD) << o;
    // The growth segment.
    EXPECT_EQ(m_->seg.base, at(4096));
    EXPECT_EQ(m_->seg.size, 0x10000u);
    EXPECT_EQ(m_->seg.next, reinterpret_cast<malloc_segment *>(at(4040)));
    EXPECT_EQ(m_->seg.sflags, 0u);
    // The block comes from the new top.
    EXPECT_EQ(off(p), 4096u + 16);
    EXPECT_EQ(word(4104), 10008u | INUSE_BITS);
    EXPECT_EQ(off(top()), 4096u + 10008);
    EXPECT_EQ(m_->topsize, 0x10000u - 72 - 10008);
    EXPECT_EQ(word(off(end()) - 64), 72u);
    EXPECT_EQ(m_->footprint, 4000u + 0x10000);
    EXPECT_EQ(m_->max_footprint, 4000u + 0x10000);
    EXPECT_EQ(m_->least_addr, at(96));
    EXPECT_EQ(m_->trim_check, 0x200000u);
}

TEST_F(HeapAlloc, GrowthThatContinuesTheSegmentAppendsToIt) {
    open(4096);
    ASSERT_NE(alloc(10000), nullptr);
    const uint64_t old_top = off(top());  // 14104
    const syscalls before;
    void *q = alloc(60000);  // 60008 > topsize 55456
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(before.since().mremap, 1u);
    EXPECT_EQ(m_->seg.base, at(4096));
    EXPECT_EQ(m_->seg.size, 0x20000u);
    EXPECT_EQ(m_->seg.next, reinterpret_cast<malloc_segment *>(at(4040)));
    // The top kept its address and gave the block from there.
    EXPECT_EQ(off(q), old_top + 16);
    EXPECT_EQ(off(top()), old_top + 60008);
    EXPECT_EQ(m_->topsize, 55456u + 0x10000 - 60008);
    EXPECT_EQ(word(off(end()) - 64), 72u);
    // Nothing closed the segment at its old end.
    EXPECT_EQ(word(4096 + 0x10000 - 64), 72u);
    EXPECT_EQ(word(4096 + 0x10000 - 24), 0u);
    EXPECT_EQ(m_->footprint, 4000u + 0x20000);
}

TEST_F(HeapAlloc, GrowthAfterAForeignGrowthStartsAnotherSegment) {
    open(4096);
    ASSERT_NE(alloc(10000), nullptr);
    ASSERT_EQ(file_sbrk(h_, 4096), at(4096 + 0x10000));  // memory the heap does not own
    void *q = alloc(60000);
    ASSERT_NE(q, nullptr);
    const uint64_t old_end = 4096 + 0x10000;  // 69632
    const uint64_t csp = old_end - 72;
    // The old top (55456 bytes at 14104) became a free chunk in tree bin 15.
    EXPECT_EQ(word(14104 + 8), 55456u | PINUSE);
    EXPECT_EQ(m_->treemap, (1u << 6) | (1u << 15));
    EXPECT_EQ(m_->treebins[15], tree_of(at(14104)));
    EXPECT_EQ(word(csp), 55456u);
    EXPECT_EQ(word(csp + 8), 40u | CINUSE);
    EXPECT_EQ(word(csp + 16), addr(4096));
    EXPECT_EQ(word(csp + 24), 0x10000u);
    EXPECT_EQ(word(csp + 32), addr(4040));
    EXPECT_EQ(word<uint32_t>(csp + 40), 0u);
    for (uint64_t o = csp + 48; o < old_end; o += 8) EXPECT_EQ(word(o), FENCEPOST_HEAD);
    EXPECT_EQ(m_->seg.base, at(old_end + 4096));
    EXPECT_EQ(m_->seg.size, 0x10000u);
    EXPECT_EQ(m_->seg.next, reinterpret_cast<malloc_segment *>(at(csp + 16)));
    EXPECT_EQ(off(q), old_end + 4096 + 16);
    EXPECT_EQ(m_->footprint, 4000u + 2 * 0x10000);
    EXPECT_EQ(m_->least_addr, at(96));
}

struct growth_unit_case {
    uint64_t granularity;
    uint64_t bytes;
    uint64_t increment;  // what the region grows by
};

void PrintTo(const growth_unit_case &c, std::ostream *os) {
    *os << "granularity " << c.granularity << ", " << c.bytes << " bytes";
}

class HeapGrowthUnit : public heap_test, public ::testing::WithParamInterface<growth_unit_case> {
protected:
    void TearDown() override {
        mparams.granularity = saved_;
        heap_test::TearDown();
    }
    uint64_t saved_ = (init_mparams(), mparams.granularity);
};

TEST_P(HeapGrowthUnit, GrowsByWholeUnitsWithOneSpare) {
    const growth_unit_case c = GetParam();
    open(4096);
    mparams.granularity = c.granularity;
    char *old_end = end();
    ASSERT_NE(alloc(c.bytes), nullptr);
    EXPECT_EQ(static_cast<uint64_t>(end() - old_end), c.increment);
    EXPECT_EQ(m_->seg.size, c.increment);
}

INSTANTIATE_TEST_SUITE_P(
    Units, HeapGrowthUnit,
    ::testing::Values(growth_unit_case{0x10000, 10000, 0x10000},
                      // the units must hold nb + 72 bytes and one more
                      growth_unit_case{0x10000, 65464 - 8, 0x20000},
                      growth_unit_case{0x10000, 65456 - 8, 0x10000},
                      growth_unit_case{4096, 10000, 12288},
                      growth_unit_case{uint64_t{1} << 20, 10000, uint64_t{1} << 20}));

TEST_F(HeapAlloc, RequestOfExactlyTopsizeGrowsAndEightLessDoesNot) {
    struct {
        int64_t delta;  // chunk size - topsize
        bool grows;
    } cases[] = {{0, true}, {-8, false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.delta);
        open(4096);
        const uint64_t nb = m_->topsize + static_cast<uint64_t>(c.delta);
        const syscalls before;
        char *p = static_cast<char *>(alloc_chunk(nb));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(before.since().mremap, c.grows ? 1u : 0u);
        if (c.grows) {
            EXPECT_EQ(off(p), 4096u + 16);
        } else {
            EXPECT_EQ(off(p), 1008u + 16);
            EXPECT_EQ(m_->topsize, 8u);
            EXPECT_EQ(off(top()), 4016u);
            EXPECT_EQ(word(4024), 8u | PINUSE);
            EXPECT_EQ(word(4032), 72u);
        }
        expect_sound();
        close();
        std::remove(db_path().c_str());
    }
}

// ---- failure -------------------------------------------------------------------

TEST_F(HeapAlloc, OversizedRequestFailsWithoutGrowing) {
    open(4096);
    trace_.clear();
    const auto before_state = state_bytes();
    const syscalls before;
    for (uint64_t bytes : {~uint64_t{0}, ~uint64_t{0} - 127, ~uint64_t{0} - 128,
                           uint64_t{1} << 63, (uint64_t{1} << 63) - 200}) {
        errno = 0;
        EXPECT_EQ(alloc(bytes), nullptr) << bytes;
        EXPECT_EQ(errno, ENOMEM) << bytes;
    }
    EXPECT_EQ(before.since().ftruncate, 0u);
    EXPECT_EQ(before.since().mremap, 0u);
    EXPECT_EQ(state_bytes(), before_state);
    EXPECT_TRUE(trace_.all().empty());
}

struct failing_call {
    call which;
    int err;
};

void PrintTo(const failing_call &c, std::ostream *os) {
    *os << "call " << static_cast<unsigned>(c.which) << " fails with " << c.err;
}

class HeapGrowthFailure : public heap_test, public ::testing::WithParamInterface<failing_call> {};

TEST_P(HeapGrowthFailure, LeavesTheHeapAsItWas) {
    open(4096);
    void *a = alloc(100);
    ASSERT_NE(a, nullptr);
    const auto heap_before = bytes_of(at(96), 4000);
    inject_fault(GetParam().which, 1, GetParam().err);
    errno = 0;
    EXPECT_EQ(alloc(10000), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(bytes_of(at(96), 4000), heap_before);
    EXPECT_EQ(end(), at(4096));
    // Still usable: the next growth succeeds.
    EXPECT_NE(alloc(10000), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Calls, HeapGrowthFailure,
                         ::testing::Values(failing_call{call::mremap, ENOMEM},
                                           failing_call{call::ftruncate, ENOSPC}));

// ---- the chunk a request gets ----------------------------------------------------

struct small_case {
    const char *name;
    std::vector<uint64_t> freed;     // chunk sizes freed, in this order, between guards
    std::vector<uint64_t> requests;  // bytes; the last one is examined
    int from;                        // index of the freed chunk it comes from
    uint64_t at;                     // its offset in that chunk
    uint64_t chunk;                  // the chunk size handed out
    uint64_t dvsize;
    uint32_t smallmap;
    uint32_t treemap = 0;
};

void PrintTo(const small_case &c, std::ostream *os) { *os << c.name; }

class HeapChunkChoice : public heap_test, public ::testing::WithParamInterface<small_case> {};

TEST_P(HeapChunkChoice, TakesTheChunkTheBinsName) {
    const small_case &c = GetParam();
    open(1 << 20);
    std::vector<char *> chunks;
    for (uint64_t s : c.freed) {
        chunks.push_back(reinterpret_cast<char *>(chunk_of(alloc_chunk(s))));
        ASSERT_NE(alloc_chunk(32), nullptr);  // guard
    }
    for (char *p : chunks) release(p + 16);
    char *const top_before = top();
    void *got = nullptr;
    for (uint64_t r : c.requests) got = alloc(r);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(reinterpret_cast<char *>(chunk_of(got)), chunks[c.from] + c.at);
    EXPECT_EQ(size_of(got), c.chunk);
    EXPECT_EQ(m_->dvsize, c.dvsize);
    EXPECT_EQ(m_->dv == nullptr, c.dvsize == 0);
    if (m_->dv != nullptr) {
        EXPECT_EQ(chunksize(m_->dv), c.dvsize);
    }
    EXPECT_EQ(m_->smallmap, c.smallmap);
    EXPECT_EQ(m_->treemap, c.treemap);
    EXPECT_EQ(top(), top_before) << "served from the top";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeapChunkChoice,
    ::testing::Values(
        small_case{"OwnBin", {32}, {16}, 0, 0, 32, 0, 0},
        small_case{"OwnBinBeforeNext", {32, 40}, {16}, 0, 0, 32, 0, 1u << 5},
        small_case{"NextBinWholeChunk", {40}, {16}, 0, 0, 40, 0, 0},
        small_case{"LastInFirstOut", {32, 32}, {16}, 1, 0, 32, 0, 1u << 4},
        small_case{"LargerBinSplitIntoDv", {120}, {16}, 0, 0, 32, 88, 0},
        small_case{"LargerBinRemainderTooSmall", {56}, {16}, 0, 0, 56, 0, 0},
        small_case{"LowestLargerBin", {48, 120}, {24}, 0, 0, 48, 0, 1u << 15},
        small_case{"DvBeforeLargerBin", {120, 200}, {16, 16}, 0, 32, 32, 56, 1u << 25},
        // the old dv (88) goes to its small bin when a split replaces it
        small_case{"ReplacedDvToItsBin", {120, 200}, {16, 104}, 1, 0, 112, 88, 1u << 11},
        small_case{"FromTheTreesRemainderIsDv", {304}, {16}, 0, 0, 32, 272, 0},
        small_case{"TreeRemainderTooSmall", {256}, {240}, 0, 0, 256, 0, 0},
        // the next bin is taken before a dv that would fit
        small_case{"NextBinBeforeDv", {304, 40}, {64, 16}, 1, 0, 40, 232, 0},
        // a dv of exactly the request's size is taken whole, before a larger bin
        small_case{"ExactFitDvBeforeLargerBin", {120, 200}, {16, 80}, 0, 32, 88, 0, 1u << 25},
        // a remainder of exactly 32 bytes is split off; 24 bytes stay with the chunk
        small_case{"LargerBinRemainderOfMinimumSplits", {64}, {16}, 0, 0, 32, 32, 0},
        small_case{"DvRemainderOfMinimumSplits", {120, 200}, {16, 48}, 0, 32, 56, 32, 1u << 25},
        small_case{"DvRemainderBelowMinimumWhole", {120, 200}, {16, 56}, 0, 32, 88, 0, 1u << 25},
        small_case{"TreeRemainderOfMinimumSplits", {280}, {240}, 0, 0, 248, 32, 0},
        // a large request's remainder goes to its bin, not to the dv
        small_case{"LargeRemainderOfMinimumSplits", {1056}, {1016}, 0, 0, 1024, 0, 1u << 4},
        small_case{"LargeRemainderBelowMinimumWhole", {1048}, {1016}, 0, 0, 1048, 0, 0},
        small_case{"LargeFromTheNextTreeBin", {1600}, {1016}, 0, 0, 1024, 0, 0, 1u << 2}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- large requests ----------------------------------------------------------------

struct tie_case {
    uint64_t tree_chunk;
    uint64_t nb;
    bool from_tree;  // else from the dv
};

void PrintTo(const tie_case &c, std::ostream *os) {
    *os << "tree chunk " << c.tree_chunk << ", request " << c.nb;
}

class HeapDvOrTree : public heap_test, public ::testing::WithParamInterface<tie_case> {};

// A dv of 1000 bytes and one tree chunk: the tree chunk wins only with a
// strictly smaller remainder, or when the dv is too small.
TEST_P(HeapDvOrTree, TreeChunkOnlyForAStrictlyBetterFit) {
    const tie_case c = GetParam();
    open(1 << 20);
    void *a = alloc_chunk(1032);
    ASSERT_NE(alloc_chunk(32), nullptr);
    void *b = alloc_chunk(c.tree_chunk);
    ASSERT_NE(alloc_chunk(32), nullptr);
    release(a);
    ASSERT_EQ(alloc(16), a);  // splits the tree chunk: the rest is the dv
    ASSERT_EQ(m_->dvsize, 1000u);
    char *dv = reinterpret_cast<char *>(m_->dv);
    release(b);
    void *got = alloc_chunk(c.nb);
    if (c.from_tree) {
        EXPECT_EQ(got, b);
        EXPECT_EQ(m_->dvsize, 1000u);
    } else {
        EXPECT_EQ(reinterpret_cast<char *>(chunk_of(got)), dv);
        EXPECT_EQ(m_->dvsize, 1000u - c.nb);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeapDvOrTree,
                         ::testing::Values(tie_case{992, 800, true},     // 192 < 200
                                           tie_case{1000, 800, false},   // a tie keeps the dv
                                           tie_case{1008, 800, false},   // 208 > 200
                                           tie_case{1200, 1008, true},   // dv too small
                                           tie_case{1008, 1008, true}));

// Free chunks of one tree bin (and one of the next), inserted in several
// orders: every large request gets the best fit.
TEST_F(HeapAlloc, LargeRequestGetsTheBestFitWhateverTheTrieShape) {
    const std::vector<uint64_t> sizes = {1024, 1032, 1096, 1160, 1280, 1288, 1400, 1528, 1600};
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, {4, 1, 7, 2, 8, 0, 6, 3, 5}};
    const uint64_t requests[] = {1024, 1040, 1104, 1280, 1288, 1408, 1536, 1600};
    for (const auto &order : orders) {
        for (uint64_t nb : requests) {
            SCOPED_TRACE(nb);
            open(1 << 20);
            std::vector<void *> blocks;
            for (uint64_t s : sizes) {
                blocks.push_back(alloc_chunk(s));
                ASSERT_NE(alloc_chunk(32), nullptr);
            }
            for (int i : order) release(blocks[static_cast<size_t>(i)]);
            const auto best = std::lower_bound(sizes.begin(), sizes.end(), nb);
            void *got = alloc_chunk(nb);
            EXPECT_EQ(got, blocks[static_cast<size_t>(best - sizes.begin())]);
            expect_sound();
            close();
            std::remove(db_path().c_str());
        }
    }
}

TEST_F(HeapAlloc, NoFitInTheTreesComesFromTheTop) {
    open(1 << 20);
    void *a = alloc_chunk(1024);
    ASSERT_NE(alloc_chunk(32), nullptr);
    release(a);
    char *t = top();
    void *got = alloc_chunk(2048);
    EXPECT_EQ(reinterpret_cast<char *>(chunk_of(got)), t);
    EXPECT_EQ(m_->treebins[4], tree_of(chunk_of(a)));
}

// ---- released bytes through splits ------------------------------------------------

struct split_case {
    const char *name;
    // request chunk sizes as k * R + c, R being the freed chunk's released bytes
    std::vector<std::pair<int, int64_t>> requests;
    bool remainder_is_dv;
    int expect_k;  // expected released bytes: expect_k * R + expect_c
    int64_t expect_c;
};

void PrintTo(const split_case &c, std::ostream *os) { *os << c.name; }

class HeapReleasedSplit : public heap_test, public ::testing::WithParamInterface<split_case> {};

// The remainder keeps the count on both backings.  Over a file the first
// reuse also reserves the released pages again (one fallocate over the
// chunk's interior) and marks the count so: nothing is reserved twice.
TEST_P(HeapReleasedSplit, RemainderKeepsWhatIsLeftOfTheReleasedBytes) {
    const split_case &c = GetParam();
    for (const bool file : {false, true}) {
        SCOPED_TRACE(file ? "file" : "anonymous");
        open(16 << 20, file);
        place_next_chunk_at(page_after_top(64));
        char *a = static_cast<char *>(alloc(5 << 20));  // chunk 5 MiB + 8 on a page boundary
        ASSERT_NE(alloc(16), nullptr);
        char *ca = reinterpret_cast<char *>(chunk_of(a));
        if (!file) spend_keep_allowance();
        const syscalls before;
        release(a);
        ASSERT_EQ(before.since().madvise, 1u);
        const uint64_t released = tree_of(ca)->released_bytes;
        ASSERT_EQ(released, (5u << 20) - 4096);
        const auto r = static_cast<int64_t>(released);

        uint64_t taken = 0;
        for (auto [k, add] : c.requests) {
            const auto nb = static_cast<uint64_t>(k * r + add);
            void *got = alloc_chunk(nb);
            ASSERT_EQ(reinterpret_cast<char *>(chunk_of(got)), ca + taken);
            taken += nb;
        }
        char *rest = ca + taken;
        if (c.remainder_is_dv) {
            EXPECT_EQ(reinterpret_cast<char *>(m_->dv), rest);
        } else {
            EXPECT_EQ(m_->treebins[compute_tree_index(chunksize(reinterpret_cast<mchunkptr>(rest)))],
                      tree_of(rest));
        }
        const uint64_t left = released_count(tree_of(rest)->released_bytes);
        EXPECT_EQ(left, static_cast<uint64_t>(c.expect_k * r + c.expect_c));
        EXPECT_EQ(has_holes(tree_of(rest)->released_bytes), !file && left != 0);
        EXPECT_EQ(before.since().madvise, 1u);
        EXPECT_EQ(before.since().fallocate, file ? 1u : 0u);
        expect_sound();
        close();
        std::remove(db_path().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeapReleasedSplit,
    ::testing::Values(split_case{"TreeSplitBelowReleased", {{0, 1 << 20}}, false, 1, -(1 << 20)},
                      split_case{"TreeSplitOfAllReleased", {{1, 0}}, false, 0, 0},
                      split_case{"SmallRequestFromTheTree", {{0, 32}}, true, 1, -32},
                      split_case{"DvSplit", {{0, 32}, {0, 32}}, true, 1, -64},
                      split_case{"DvSplitOfAllReleased", {{0, 32}, {1, -32}}, true, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mavrek::test
