// The heap reader on records laid out by hand in ordinary memory: what a
// step over a segment's chunks finds, where it stops reading, how the
// segment chain treats its links, and where a header's state may lie.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "heap/reader.h"

namespace mavrek::test {
namespace {

using namespace mavrek::heap;

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Memory from the heap, so that a read past its end is caught by the
// sanitizer builds; 64-aligned like a segment's cache lines.
class words {
public:
    explicit words(std::size_t bytes) : buf_(bytes / 8 + 8, 0) {
        const uintptr_t a = addr(buf_.data());
        start_ = (a + 63) & ~uintptr_t{63};
        end_ = addr(buf_.data() + buf_.size());
    }
    uintptr_t at(std::size_t offset) const { return start_ + offset; }
    uintptr_t end() const { return end_; }
    void put(uintptr_t a, uint64_t v) { std::memcpy(reinterpret_cast<void *>(a), &v, sizeof v); }

private:
    std::vector<uint64_t> buf_;
    uintptr_t start_;
    uintptr_t end_;
};

TEST(HeapReader, ChunkAtClassifiesWhatItFinds) {
    struct step_case {
        const char *name;
        uint64_t head;     // written at q + 8
        uint64_t room;     // end - q
        bool q_is_top;
        chunk_kind kind;
        uint64_t size;
    };
    const step_case cases[] = {
        {"an in-use chunk", 48 | INUSE_BITS, 256, false, chunk_kind::chunk, 48},
        {"a free chunk that ends at the segment's end", 256 | PINUSE, 256, false, chunk_kind::chunk, 256},
        {"the smallest chunk", MIN_CHUNK_SIZE | CINUSE, 256, false, chunk_kind::chunk, MIN_CHUNK_SIZE},
        {"the top, whatever its head", 8, 256, true, chunk_kind::top, 0},
        {"a fencepost", FENCEPOST_HEAD, 256, false, chunk_kind::fencepost, 0},
        {"a size below the smallest chunk", 24 | PINUSE, 256, false, chunk_kind::bad_size, 24},
        {"a size that is not a multiple of 8", 52, 256, false, chunk_kind::bad_size, 52},
        {"a zero head", 0, 256, false, chunk_kind::bad_size, 0},
        {"a chunk longer than the rest of its segment", 264 | INUSE_BITS, 256, false, chunk_kind::too_long, 264},
        {"a size that wraps the address space", ~uint64_t{7}, 256, false, chunk_kind::too_long, ~uint64_t{7}},
        {"room for the prev_foot word only", 48 | INUSE_BITS, 8, false, chunk_kind::no_room, 0},
        {"no room at all", 48 | INUSE_BITS, 0, false, chunk_kind::no_room, 0},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        words w(512);
        const uintptr_t q = w.at(64);
        if (c.room >= 16) w.put(q + 8, c.head);
        const chunk_view v = chunk_at(q, q + c.room, c.q_is_top ? q : 0);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.ok(), c.kind == chunk_kind::chunk);
        if (c.kind == chunk_kind::chunk || c.kind == chunk_kind::too_long || c.kind == chunk_kind::bad_size) {
            EXPECT_EQ(v.size, c.size);
            EXPECT_EQ(v.head, c.head);
        }
    }
}

// A segment that ends less than a head's width after q: nothing at or
// after its end is read (the sanitizer builds fail on the read), nor when
// q lies past the end.
TEST(HeapReader, ChunkAtReadsNothingPastTheSegment) {
    words w(128);
    const uintptr_t end = w.end();
    EXPECT_EQ(chunk_at(end - 8, end, 0).kind, chunk_kind::no_room);
    EXPECT_EQ(chunk_at(end + 64, end, 0).kind, chunk_kind::no_room);
    EXPECT_EQ(chunk_at(end, end, end).kind, chunk_kind::top);
    w.put(end - 8, FENCEPOST_HEAD);
    EXPECT_EQ(chunk_at(end - 16, end, 0).kind, chunk_kind::fencepost);
}

TEST(HeapReader, ReadAheadCoversFourKilobytesPastTheChunk) {
    words w(8192);
    const uintptr_t q = w.at(40);
    w.put(q + 8, 64 | INUSE_BITS);
    uintptr_t ahead = q & ~uintptr_t{63};
    ASSERT_TRUE(chunk_at(q, q + 4096, 0, &ahead).ok());
    EXPECT_EQ(ahead, (q + 4096 + 63) & ~uintptr_t{63});
    // A mark already far enough is left alone, and so is it by a step
    // that reads no head.
    const uintptr_t far = ahead + 4096;
    ahead = far;
    chunk_at(q, q + 4096, 0, &ahead);
    EXPECT_EQ(ahead, far);
    uintptr_t untouched = q;
    chunk_at(q, q + 4096, q, &untouched);
    chunk_at(q, q + 8, 0, &untouched);
    EXPECT_EQ(untouched, q);
}

// A state record and segment records laid in one buffer; the bounds are
// the buffer's.
struct chain_memory {
    words w{4096};
    malloc_state *m = reinterpret_cast<malloc_state *>(w.at(0));
    read_bounds b{w.at(0), w.at(4096)};
};

TEST(HeapReader, SegmentChainFollowsOnlyLinksInsideItsBounds) {
    struct link_case {
        const char *name;
        int64_t link;  // offset of the state's seg.next from the buffer's start; -1: null
        segment_chain::step step;
    };
    const link_case cases[] = {
        {"no older segment", -1, segment_chain::at_end},
        {"an aligned record inside", 1024, segment_chain::moved},
        {"a record that ends at the bounds' end", 4096 - 32, segment_chain::moved},
        {"a misaligned record", 1028, segment_chain::broken},
        {"a record across the bounds' end", 4096 - 24, segment_chain::broken},
        {"a record past the bounds' end", 8192, segment_chain::broken},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        chain_memory mem;
        const uintptr_t link = c.link < 0 ? 0 : mem.b.lo + static_cast<uint64_t>(c.link);
        mem.m->seg.next = reinterpret_cast<malloc_segment *>(link);
        segment_chain chain(mem.b, mem.m);
        EXPECT_TRUE(chain.newest());
        EXPECT_EQ(chain.record(), &mem.m->seg);
        EXPECT_EQ(chain.advance(), c.step);
        if (c.step == segment_chain::moved) {
            EXPECT_EQ(chain.where(), link);
            EXPECT_FALSE(chain.newest());
            EXPECT_EQ(chain.steps(), 1u);
        } else {
            EXPECT_EQ(chain.record(), &mem.m->seg);  // the record that holds the link
            EXPECT_EQ(chain.steps(), 0u);
        }
    }
}

TEST(HeapReader, SegmentChainWalksOlderRecordsToTheEnd) {
    chain_memory mem;
    auto *older = reinterpret_cast<malloc_segment *>(mem.b.lo + 1024);
    auto *oldest = reinterpret_cast<malloc_segment *>(mem.b.lo + 2048);
    mem.m->seg.next = older;
    older->next = oldest;
    oldest->next = nullptr;
    segment_chain chain(mem.b, mem.m);
    ASSERT_EQ(chain.advance(), segment_chain::moved);
    EXPECT_EQ(chain.record(), older);
    ASSERT_EQ(chain.advance(), segment_chain::moved);
    EXPECT_EQ(chain.record(), oldest);
    EXPECT_EQ(chain.advance(), segment_chain::at_end);
    EXPECT_EQ(chain.record(), oldest);
    EXPECT_EQ(chain.steps(), 2u);
}

TEST(HeapReader, StatePlacementInTheRegion) {
    const uint64_t base = 0x7f0000000000;
    const uint64_t end = base + 8192;
    const uint64_t first = base + HEAP_AREA_OFFSET + MEM_OFFSET;  // where a creation puts it
    struct place_case {
        const char *name;
        uint64_t mspace;
        state_place place;
    };
    const place_case cases[] = {
        {"where a creation puts it", first, state_place::fits},
        {"the last place with room", end - sizeof(malloc_state), state_place::fits},
        {"before its chunk's head", first - 8, state_place::outside},
        {"in the header", base, state_place::outside},
        {"misaligned", first + 4, state_place::outside},
        {"at the end", end, state_place::outside},
        {"past the end", end + 4096, state_place::outside},
        {"too close to the end", end - sizeof(malloc_state) + 8, state_place::no_room},
        {"null", 0, state_place::outside},
    };
    for (const place_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(state_placement(base, end, c.mspace), c.place);
    }
    EXPECT_TRUE(state_chunk_head_ok(STATE_CHUNK_SIZE | INUSE_BITS));
    EXPECT_FALSE(state_chunk_head_ok(STATE_CHUNK_SIZE | CINUSE));
}

TEST(HeapReader, BoundsHoldWholeRangesOnly) {
    const read_bounds b{0x1000, 0x2000};
    EXPECT_TRUE(b.readable(0x1000, 0x1000));
    EXPECT_TRUE(b.readable(0x2000, 0));
    EXPECT_FALSE(b.readable(0x1ff8, 16));
    EXPECT_FALSE(b.readable(0xff8, 8));
    EXPECT_FALSE(b.readable(0x1800, ~uint64_t{0}));  // no wrap-around
    EXPECT_FALSE(b.segment_link_ok(reinterpret_cast<const void *>(0x1004)));
    EXPECT_TRUE(b.segment_link_ok(reinterpret_cast<const void *>(0x2000 - 32)));
}

}  // namespace
}  // namespace mavrek::test
