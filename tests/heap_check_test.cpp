// The heap checker: sound heaps pass at every step, each kind of damage is
// reported at the chunk or record that carries it, and no pointer it reads
// is followed without a bounds check.
#include <string>

#include "diag/tracker.h"
#include "heap_support.h"
#include "random_pattern.h"

namespace mavrek::test {
namespace {

// A heap with two segments, a small-bin ring, a trie with children and a
// ring of equal sizes, and a dv.  All pointers are chunk addresses.
struct rich_heap {
    mstate m = nullptr;
    char *base = nullptr;
    char *old_top = nullptr;  // in use, before the old segment's record chunk
    char *s1 = nullptr, *g1 = nullptr, *s2 = nullptr;  // s1, s2 in small bin 6: s2 first
    char *t1 = nullptr, *t2 = nullptr, *t3 = nullptr, *t4 = nullptr;  // tree bin 4
    char *dv = nullptr;

    char *at(uint64_t offset) const { return base + offset; }
    static tchunkptr tree(char *c) { return reinterpret_cast<tchunkptr>(c); }
};

class HeapCheck : public heap_test {
protected:
    // Returns the chunk address, 16 bytes below the memory that alloc_chunk gives, because the
    // damage is written to chunk headers. A null result is only an EXPECT failure, since ASSERT
    // returns void and cannot stand in a function with a result.
    char *chunk(uint64_t size) {
        void *p = alloc_chunk(size);
        EXPECT_NE(p, nullptr);
        return reinterpret_cast<char *>(chunk_of(p));
    }
    // The sequence of sizes fixes the layout that the damage cases rely on, and the assertions at
    // the end confirm it. Each block to be freed is followed by a 32-byte chunk that stays in use,
    // so none of these releases merges with a neighbour or with the top. With check_each_step the
    // heap is also checked after each stage.
    void build(bool check_each_step = false) {
        open(4096);
        auto step = [&] {
            if (check_each_step) expect_sound();
        };
        r_.m = m_;
        r_.base = base_;
        r_.old_top = top();
        // Needs more than the 3016-byte top of a 4096-byte region, so the heap grows and the old
        // top becomes a free chunk.
        ASSERT_NE(alloc(10000), nullptr);
        step();
        // The old top, now a free chunk, is used up so that the rest comes
        // from the growth segment.
        ASSERT_EQ(reinterpret_cast<char *>(chunk_of(alloc_chunk(3016))), r_.old_top);
        r_.s1 = chunk(48);
        r_.g1 = chunk(32);
        r_.s2 = chunk(48);
        chunk(32);
        // The four tree sizes lie in 1024 to 1535, the range of tree bin 4. The next size bit,
        // 256, picks the child: 1112 has it clear and goes to child[0], 1304 has it set and goes
        // to child[1], while the second 1040 joins the ring of t1.
        r_.t1 = chunk(1040);
        chunk(32);
        r_.t2 = chunk(1112);
        chunk(32);
        r_.t3 = chunk(1040);
        chunk(32);
        r_.t4 = chunk(1300 + 4);
        chunk(32);
        char *d = chunk(600);
        chunk(32);
        step();
        release(d + 16);
        ASSERT_EQ(reinterpret_cast<char *>(chunk_of(alloc(16))), d);  // from tree bin 2: the rest is the dv
        step();
        // The order matters: s2 is freed after s1 and so comes first in its bin, and t1 is the
        // first tree size freed and so becomes the root. The user pointer is the chunk address
        // plus 16.
        for (char *c : {r_.s1, r_.s2, r_.t1, r_.t2, r_.t3, r_.t4}) {
            release(c + 16);
            step();
        }
        r_.dv = reinterpret_cast<char *>(m_->dv);
        ASSERT_EQ(r_.dv, d + 32);
        ASSERT_EQ(smallbin_at(m_, 6)->fd, reinterpret_cast<mchunkptr>(r_.s2));
        ASSERT_EQ(m_->treebins[4], tree_of(r_.t1));
        ASSERT_EQ(tree_of(r_.t1)->child[0], tree_of(r_.t2));
        ASSERT_EQ(tree_of(r_.t1)->child[1], tree_of(r_.t4));
        ASSERT_EQ(tree_of(r_.t1)->fd, tree_of(r_.t3));
    }
    rich_heap r_;
};

TEST_F(HeapCheck, SoundAfterEveryStep) { build(true); }

// One kind of damage: apply alters the built heap and returns the address check_heap must name,
// and what is the exact text it must give. The lambdas capture nothing, so they convert to plain
// function pointers.
struct damage {
    const char *name;
    const void *(*apply)(rich_heap &r);  // the address the violation must name
    const char *what;
};

void PrintTo(const damage &d, std::ostream *os) { *os << d.name; }

class HeapCheckDamage : public HeapCheck, public ::testing::WithParamInterface<damage> {};

TEST_P(HeapCheckDamage, ReportsTheDamageWhereItIs) {
    build();
    const damage &d = GetParam();
    const void *expected = d.apply(r_);
    const heap_violation v = check_heap(h_);
    ASSERT_FALSE(v.ok());
    EXPECT_STREQ(v.what, d.what);
    EXPECT_EQ(v.address, expected) << "at region offset " << off(v.address) << ", expected "
                                   << off(expected);
    // The heap stays damaged, so the check at the end of the test is switched off.
    check_at_end_ = false;
}

template <class T>
void store(void *at, T v) {
    std::memcpy(at, &v, sizeof v);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HeapCheckDamage,
    ::testing::Values(
        damage{"BadChunkSize",
               [](rich_heap &r) -> const void * {
                   reinterpret_cast<mchunkptr>(r.g1)->head |= 4;
                   return r.g1;
               },
               "bad chunk size"},
        damage{"PinuseAfterAnInUseChunk",
               [](rich_heap &r) -> const void * {
                   reinterpret_cast<mchunkptr>(r.s1)->head &= ~PINUSE;
                   return r.s1;
               },
               "PINUSE disagrees with the preceding chunk"},
        damage{"FreeChunkFooter",
               [](rich_heap &r) -> const void * {
                   // A free chunk's size is repeated in the prev_foot of the chunk after it, so
                   // the 40 stored in g1 belongs to s1, whose size is 48, and s1 is the address
                   // named.
                   reinterpret_cast<mchunkptr>(r.g1)->prev_foot = 40;
                   return r.s1;
               },
               "free chunk's footer differs from its size"},
        damage{"AdjacentFreeChunks",
               [](rich_heap &r) -> const void * {
                   // g1 lies between the free s1 and s2. Marked free, it forms a pair with s1, and
                   // the second chunk of the pair is the one named.
                   reinterpret_cast<mchunkptr>(r.g1)->head &= ~CINUSE;
                   return r.g1;
               },
               "two adjacent free chunks"},
        damage{"TopHead",
               [](rich_heap &r) -> const void * {
                   r.m->top->head |= CINUSE;
                   return r.m->top;
               },
               "top's head is not topsize | PINUSE"},
        damage{"TopFoot",
               [](rich_heap &r) -> const void * {
                   // The top ends 72 bytes before the segment's end, and the head field of the
                   // position after it, 8 bytes on, must hold that 72.
                   store<uint64_t>(reinterpret_cast<char *>(r.m->top) + r.m->topsize + 8, 64);
                   return r.m->top;
               },
               "the word after the top is not 72"},
        damage{"TopOutsideItsSegment",
               [](rich_heap &r) -> const void * {
                   r.m->topsize += 8;
                   return r.m->top;
               },
               "top does not end 72 bytes before its segment's end"},
        damage{"Fencepost",
               [](rich_heap &r) -> const void * {
                   store<uint64_t>(r.at(4080), 0);
                   return r.at(4080);
               },
               "bad fencepost"},
        damage{"SegmentRecordChunk",
               [](rich_heap &r) -> const void * {
                   // the old segment's record chunk claims to be 48 bytes
                   store<uint64_t>(r.at(4032), 48 | INUSE_BITS);
                   // The record chunk starts at 4024 and its head is at 4032. With a claimed size
                   // of 48 the checker looks for the first fencepost at 4072.
                   return r.at(4024 + 48);
               },
               "fenceposts do not follow the segment's record chunk"},
        damage{"SegmentLink",
               [](rich_heap &r) -> const void * {
                   // An aligned address outside the region: the link has to be refused before it
                   // is followed, and the record that holds it is named.
                   r.m->seg.next = reinterpret_cast<malloc_segment *>(0x1238);
                   return &r.m->seg;
               },
               "segment link outside the region"},
        damage{"SegmentFlags",
               [](rich_heap &r) -> const void * {
                   r.m->seg.sflags = EXTERN_SEGMENT;
                   return &r.m->seg;
               },
               "bad segment flags"},
        damage{"Footprint",
               [](rich_heap &r) -> const void * {
                   r.m->footprint += 8;
                   // max_footprint goes up as well, so that footprint does not exceed it and the
                   // sum over the segments is the only thing wrong.
                   r.m->max_footprint += 8;
                   return &r.m->footprint;
               },
               "footprint is not the sum of the segment sizes"},
        damage{"LeastAddr",
               [](rich_heap &r) -> const void * {
                   r.m->least_addr += 8;
                   return &r.m->least_addr;
               },
               "least_addr is not the lowest segment base"},
        damage{"SmallBinBackLink",
               [](rich_heap &r) -> const void * {
                   // The bin's order is s2, s1, so s1's back link must be s2.
                   reinterpret_cast<mchunkptr>(r.s1)->bk = reinterpret_cast<mchunkptr>(r.s1);
                   return r.s1;
               },
               "small bin back link does not match"},
        damage{"SmallBinWildLink",
               [](rich_heap &r) -> const void * {
                   reinterpret_cast<mchunkptr>(r.s2)->fd = reinterpret_cast<mchunkptr>(0xdead0000);
                   // The wild value itself is the address named, as no chunk stands there to be
                   // read.
                   return reinterpret_cast<void *>(0xdead0000);
               },
               "bin link to something that is not a free chunk"},
        damage{"SmallmapMissesABin",
               [](rich_heap &r) -> const void * {
                   // With bit 6 clear the bin passes for empty, and s1 and s2 turn up as free
                   // chunks that no bin accounts for. s1 has the lower address and is named.
                   r.m->smallmap &= ~(1u << 6);
                   return r.s1;
               },
               "free chunk in no bin"},
        damage{"SmallmapMarksAnEmptyBin",
               [](rich_heap &r) -> const void * {
                   // Bin 20 would hold chunks of 160 bytes and the heap has none free, so the bin
                   // header is the place named.
                   r.m->smallmap |= 1u << 20;
                   return smallbin_at(r.m, 20);
               },
               "smallmap marks an empty small bin"},
        damage{"TrieChildrenSwapped",
               [](rich_heap &r) -> const void * {
                   // After the swap t2, 1112 bytes with size bit 256 clear, hangs under child[1],
                   // and t4 under child[0]. Both are misplaced; t2 is the one named.
                   std::swap(r.tree(r.t1)->child[0], r.tree(r.t1)->child[1]);
                   return r.t2;
               },
               "trie node's size disagrees with the bits leading to it"},
        damage{"TrieParentLink",
               [](rich_heap &r) -> const void * {
                   r.tree(r.t2)->parent = r.tree(r.t4);
                   return r.t2;
               },
               "trie parent link does not match"},
        damage{"TreeIndex",
               [](rich_heap &r) -> const void * {
                   r.tree(r.t2)->index = 5;
                   return r.t2;
               },
               "tree chunk's index names another bin"},
        damage{"TreemapMissesABin",
               [](rich_heap &r) -> const void * {
                   r.m->treemap &= ~(1u << 4);
                   // The bin still has t1 as its root, so there is no bad chunk to name and the
                   // address is that of the root slot.
                   return &r.m->treebins[4];
               },
               "treemap disagrees with its tree bin"},
        damage{"WildTreeRoot",
               [](rich_heap &r) -> const void * {
                   r.m->treebins[9] = reinterpret_cast<tchunkptr>(0xdead0000);
                   // The bit is set too, so that map and root agree and the checker gets as far as
                   // the root pointer.
                   r.m->treemap |= 1u << 9;
                   return reinterpret_cast<void *>(0xdead0000);
               },
               "bin link to something that is not a free chunk"},
        damage{"RingMemberWithAParent",
               [](rich_heap &r) -> const void * {
                   // t3 has the same size as t1 and is linked only in t1's ring; just the node
                   // that stands in the trie itself has a parent.
                   r.tree(r.t3)->parent = r.tree(r.t1);
                   return r.t3;
               },
               "ring member with a parent"},
        damage{"RingBackLink",
               [](rich_heap &r) -> const void * {
                   r.tree(r.t3)->bk = r.tree(r.t3);
                   return r.t3;
               },
               "ring back link does not match"},
        damage{"Dvsize",
               [](rich_heap &r) -> const void * {
                   r.m->dvsize += 8;
                   return r.dv;
               },
               "dvsize differs from the dv's size"},
        damage{"DvWithoutDvsize",
               [](rich_heap &r) -> const void * {
                   r.m->dvsize = 0;
                   return &r.m->dv;
               },
               "dv and dvsize disagree"},
        damage{"DvInABin",
               [](rich_heap &r) -> const void * {
                   r.m->dv = reinterpret_cast<mchunkptr>(r.s2);
                   // dvsize is made to match s2's 48 bytes, so that its place in small bin 6 is
                   // what is wrong.
                   r.m->dvsize = 48;
                   return r.s2;
               },
               "dv in a bin"},
        damage{"ReleasedBytes",
               [](rich_heap &r) -> const void * {
                   // The first 72 bytes of a free chunk are bookkeeping and cannot be given back,
                   // so a chunk of 1040 has an interior of 968 bytes; 976 is the next multiple of
                   // 8 above that.
                   r.tree(r.t1)->released_bytes = 1040 - 72 + 8;
                   return r.t1;
               },
               "released_bytes above the chunk's interior"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HeapCheck, ReportsEveryViolationUntilTold) {
    // The callback's result decides whether the check goes on. With true both damages are counted
    // and reported, the chunk's footer before the tree chunk's count; with false the check ends
    // after the first and returns 1.
    build();
    reinterpret_cast<mchunkptr>(r_.g1)->prev_foot = 40;
    tree_of(r_.t1)->released_bytes = 4096;
    std::vector<std::string> seen;
    auto collect = [](void *arg, const heap_violation &v) {
        static_cast<std::vector<std::string> *>(arg)->push_back(v.what);
        return true;
    };
    EXPECT_EQ(check_heap_each(h_, collect, &seen), 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"free chunk's footer differs from its size",
                                               "released_bytes above the chunk's interior"}));
    auto first_only = [](void *, const heap_violation &) { return false; };
    EXPECT_EQ(check_heap_each(h_, first_only, nullptr), 1u);
    check_at_end_ = false;
}

TEST_F(HeapCheck, StateOutsideTheRegion) {
    open(4096);
    const heap_violation v = check_heap(reinterpret_cast<void *>(0x1000), base_, end());
    EXPECT_STREQ(v.what, "heap state outside the region");
}

// ---- the exported checker -------------------------------------------------------

struct found {
    unsigned kind;
    const void *address;
    std::string text;
};

// Stores a copy of the text and returns 1, which lets the check go on; returning 0 ends it.
int collect_found(void *arg, unsigned kind, const void *address, const char *text) {
    static_cast<std::vector<found> *>(arg)->push_back({kind, address, text});
    return 1;
}

// A heap with a counting tracker and an undo log inside it, damaged one part
// at a time: each violation comes with the part it belongs to, and only the
// parts asked for are checked.
TEST_F(HeapCheck, ExportedCheckerNamesThePartAndChecksWhatItIsAskedFor) {
    open(4096);
    mavrek_memory_tracker(h_, MT_OP_START, 0);
    callsite_tag_set(0x77);
    ASSERT_NE(file_malloc(h_, 100), nullptr);
    auto *log = static_cast<micro_vista_log_s *>(file_malloc(h_, sizeof(micro_vista_log_s)));
    ASSERT_NE(log, nullptr);
    mavrek_set_micro_vista(h_, log);
    micro_vista_init(h_);
    std::vector<found> seen;
    EXPECT_EQ(mavrek_check(h_, MAVREK_CHECK_ALL, collect_found, &seen), 0u);
    for (const found &f : seen) ADD_FAILURE() << f.kind << " " << f.text;
    EXPECT_EQ(mavrek_check(h_, MAVREK_CHECK_ALL, nullptr, nullptr), 0u);

    uint64_t outside = 0;
    log->entry[0] = {&outside, 0};
    log->count = 1;
    h_->tracker->entry_count = 2;  // the tree holds one entry
    seen.clear();
    const size_t n = mavrek_check(h_, MAVREK_CHECK_ALL, collect_found, &seen);
    EXPECT_EQ(n, seen.size());
    ASSERT_GE(seen.size(), 2u);
    bool tracker = false, undo = false;
    for (const found &f : seen) {
        tracker = tracker || (f.kind == MAVREK_CHECK_TRACKER && f.text.find("count") != std::string::npos);
        undo = undo || (f.kind == MAVREK_CHECK_UNDO && f.address == &log->entry[0]);
        EXPECT_NE(f.kind, MAVREK_CHECK_HEAP) << f.text;
    }
    EXPECT_TRUE(tracker);
    EXPECT_TRUE(undo);
    EXPECT_EQ(mavrek_check(h_, MAVREK_CHECK_HEAP, nullptr, nullptr), 0u);
    // Asked for one part, the checker leaves the tracker's false count unmentioned.
    EXPECT_EQ(mavrek_check(h_, MAVREK_CHECK_UNDO, nullptr, nullptr), 1u);
    auto first_only = [](void *, unsigned, const void *, const char *) { return 0; };
    EXPECT_EQ(mavrek_check(h_, MAVREK_CHECK_ALL, first_only, nullptr), 1u);
    log->count = 0;
    h_->tracker->entry_count = 1;

    // The header against this process's mapping.
    void *end = h_->header->end;
    h_->header->end = static_cast<char *>(end) + 4096;
    seen.clear();
    EXPECT_EQ(mavrek_check(h_, MAVREK_CHECK_HEAP, collect_found, &seen), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, &h_->header->end);
    h_->header->end = end;
}

// The walk and the statistics of a heap this process does not have open,
// or that is damaged, fail with EINVAL after a message; nothing is read
// outside the region.
TEST_F(HeapCheck, ReadingCallsFailOnAHeapTheyCannotTrust) {
    open(4096);
    alignas(8) static char elsewhere[4096];
    auto never = [](void *, void *, size_t) { return 1; };
    errno = 0;
    EXPECT_EQ(mspace_walk_with_callback(elsewhere, never, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(trace_.has(86));
    EXPECT_EQ(mspace_walk_with_callback(m_, never, nullptr), 0);
    mavrek_mallinfo_s mi{};
    ASSERT_EQ(mavrek_stats(h_, &mi), 0);
    EXPECT_EQ(mi.arena, 4000);
    // A walk that steps by chunk size would stay on this chunk for ever, so the size has to be
    // refused first.
    chunk_of(alloc(100))->head = INUSE_BITS;  // a chunk of size 0
    trace_.clear();
    errno = 0;
    EXPECT_EQ(mavrek_stats(h_, &mi), -1);
    EXPECT_EQ(errno, EINVAL);
    // The 4000 from the earlier call must not survive the failure.
    EXPECT_EQ(mi.arena, 0);
    EXPECT_EQ(trace_.text(86).rfind("statistics stopped: heap damaged: bad chunk size at 0x", 0), 0u) << trace_.text(86);
    check_at_end_ = false;
}

// A heap record full of random words, many of them addresses inside it:
// the checker finds something wrong and reads nothing outside.
TEST(HeapCheckGarbage, NeverReadsOutsideTheRegion) {
    constexpr size_t len = 1 << 16;
    alignas(4096) static unsigned char area[len];
    auto *words = reinterpret_cast<uint64_t *>(area);
    const auto lo = reinterpret_cast<uint64_t>(area);
    rng r(0x1234567);
    auto next = [&r] { return r.next(); };
    // The generator is seeded once, before the loop, so a round depends on those before it and
    // cannot be repeated alone by its number.
    for (int seed = 0; seed < 3000; ++seed) {
        for (size_t i = 0; i < len / 8; ++i) {
            const uint64_t r = next();
            switch (r % 4) {
            case 0: words[i] = lo + (r >> 8) % len; break;            // inside, any alignment
            case 1: words[i] = lo + ((r >> 8) % len & ~uint64_t{7}); break;
            case 2: words[i] = (r >> 8) % 4096 & ~uint64_t{3}; break;  // a plausible size
            default: words[i] = r; break;
            }
        }
        // Often a plausible newest segment, so that walks get going.
        if (seed % 2 == 0) {
            auto *m = reinterpret_cast<malloc_state *>(area + 112);
            m->seg.base = reinterpret_cast<char *>(area + 96);
            // Cuts up to 4088 bytes off, in steps of 8, so the segment does not reach past the
            // region.
            m->seg.size = len - 96 - (next() % 4096 & ~uint64_t{7});
            // The top ends 72 bytes before the segment's end whenever topsize is below 2048;
            // topsize itself stays the random word.
            m->top = reinterpret_cast<mchunkptr>(m->seg.base + m->seg.size - 72 - m->topsize % 2048);
        }
        // The result is not examined: the test passes when all 3000 calls return without a fault.
        check_heap(area + 112, area, area + len);
    }
}

}  // namespace
}  // namespace mavrek::test
