// Reading a heap without trusting it: where the state record of a header
// may lie, the chain of segment records, and the chunks of one segment,
// each address checked against a range this process knows it may read
// before anything is read there.  The walk, the statistics, the checker,
// the repair and the inspector tool all read a heap through these, so that
// they agree on what a readable heap is and none of them can loop or read
// outside its range.
//
// Only the records' layout (state.h) is needed here, so the region's open
// and the tool can include this header without the rest of the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "heap/state.h"

namespace mavrek::heap {

constexpr uint64_t REGION_HEADER_PAGE = 4096;  // the header's page, before the data
constexpr uint64_t HEAP_AREA_OFFSET = 96;      // the heap area's offset in the region
constexpr uint64_t RECORD_CHUNK_SIZE = 40;     // an older segment's record chunk

// A range of this process's memory that a reader may read: [lo, hi).
struct read_bounds {
    uintptr_t lo = 0;
    uintptr_t hi = 0;

    // [a, a + n) lies inside.
    bool readable(uintptr_t a, uint64_t n) const { return a >= lo && a <= hi && hi - a >= n; }
    bool readable(const void *p, uint64_t n) const { return readable(reinterpret_cast<uintptr_t>(p), n); }
    // A copy of the T at a, or false when it does not lie inside.
    template <class T>
    bool load(uintptr_t a, T &out) const {
        if (!readable(a, sizeof(T))) return false;
        std::memcpy(&out, reinterpret_cast<const void *>(a), sizeof(T));
        return true;
    }
    // A link to a segment record: 8-aligned, the whole record inside.
    bool segment_link_ok(const void *s) const {
        return reinterpret_cast<uintptr_t>(s) % 8 == 0 && readable(s, sizeof(malloc_segment));
    }
};

// ---- the state a header names ------------------------------------------------

// Where a header's mspace lies in a region [base, end).
enum class state_place {
    fits,      // whole and 8-aligned in the heap area, after its chunk's head
    outside,   // misaligned, before the heap area's first block, or at or past end
    no_room,   // the record would run past end
};
inline state_place state_placement(uint64_t base, uint64_t end, uint64_t mspace) {
    if (mspace % 8 != 0 || mspace < base + HEAP_AREA_OFFSET + MEM_OFFSET || mspace >= end) {
        return state_place::outside;
    }
    return end - mspace < sizeof(malloc_state) ? state_place::no_room : state_place::fits;
}
// The head of the heap's first chunk, which holds the state: what a
// creation gives it.
inline bool state_chunk_head_ok(uint64_t head) { return head == (STATE_CHUNK_SIZE | INUSE_BITS); }

// ---- the segment chain -------------------------------------------------------

// The segment records of a state, newest first (the state's own record,
// then each `next`).  Each link is checked with segment_link_ok before the
// record it names is read; what a record may say (its base and size, its
// place below the newer segment) is the caller's to judge, and a caller
// whose judgement does not bound the chain bounds it with steps().
class segment_chain {
public:
    enum step { moved, at_end, broken };

    // m's state record must lie inside b.
    segment_chain(const read_bounds &b, const malloc_state *m) : b_(b), s_(&m->seg) {}

    const malloc_segment *record() const { return s_; }
    uintptr_t where() const { return reinterpret_cast<uintptr_t>(s_); }
    bool newest() const { return steps_ == 0; }
    std::size_t steps() const { return steps_; }

    // To the next older record: moved; at_end after the oldest; broken when
    // the link leaves the bounds (record() stays the one that holds it).
    step advance() {
        const malloc_segment *n = s_->next;
        if (n == nullptr) return at_end;
        if (!b_.segment_link_ok(n)) [[unlikely]] return broken;
        s_ = n;
        ++steps_;
        return moved;
    }

private:
    read_bounds b_;
    const malloc_segment *s_;
    std::size_t steps_ = 0;
};

// ---- the chunks of a segment -------------------------------------------------

enum class chunk_kind : uint8_t {
    chunk,      // a chunk that ends at or before the segment's end
    top,        // q is the top: the chunks of the newest segment end here
    fencepost,  // an older segment's fenceposts begin here
    no_room,    // no room for a head before the segment's end
    bad_size,   // a size below 32 or not a multiple of 8
    too_long,   // a chunk that runs past the segment's end
};

struct chunk_view {
    chunk_kind kind;
    uint64_t head;  // read for every kind but top and no_room
    uint64_t size;  // chunk and too_long: head without the in-use bits

    bool ok() const { return kind == chunk_kind::chunk; }
};

// What lies at q in a segment whose bytes up to `end` are readable: the
// head is read only once 16 bytes from q lie below end.  A walk that steps
// by the sizes of the chunks this returns stays inside the segment and
// ends: every step moves at least 32 bytes up.
//
// `ahead`, when given, is a walk's read-ahead mark: each step waits for
// the head the step before found, so every cache line up to 4 KiB past q
// is asked for before the head is read (a prefetch past the mapping is a
// no-op, and nothing is read there).
[[gnu::always_inline]] inline chunk_view chunk_at(uintptr_t q, uintptr_t end, uintptr_t top,
                                                 uintptr_t *ahead = nullptr) {
    if (q == top) return {chunk_kind::top, 0, 0};
    if (q > end || end - q < 2 * sizeof(uint64_t)) return {chunk_kind::no_room, 0, 0};
    if (ahead != nullptr) {
        for (uintptr_t a = *ahead; a < q + 4096; a += 64) {
            __builtin_prefetch(reinterpret_cast<const void *>(a));
            *ahead = a + 64;
        }
    }
    const uint64_t head = reinterpret_cast<const malloc_chunk *>(q)->head;
    if (head == FENCEPOST_HEAD) return {chunk_kind::fencepost, head, 0};
    const uint64_t size = head & ~INUSE_BITS;
    if (size < MIN_CHUNK_SIZE || size % 8 != 0) return {chunk_kind::bad_size, head, size};
    if (size > end - q) return {chunk_kind::too_long, head, size};
    return {chunk_kind::chunk, head, size};
}

// A segment's first chunk.
inline uintptr_t first_chunk(uintptr_t base) {
    return reinterpret_cast<uintptr_t>(align_as_chunk(reinterpret_cast<char *>(base)));
}

}  // namespace mavrek::heap
