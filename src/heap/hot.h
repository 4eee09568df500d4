// The common cases of an allocation and a release, inline, so that the
// public calls run them in their own frame: a chunk from a small bin of the
// request's size, from the dv or from the top; a release that merges with
// nothing or only with the top.  Every other case goes to internal_malloc
// or to the rest of the release, out of line, which decide the same way
// (the chunks chosen do not depend on which path chose them).  The checks
// are those of the general paths: the owner check of a release, the bins'
// and the top's bounds.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include "heap/heap.h"

namespace mavrek::heap {

// ---- taking a chunk ----------------------------------------------------------

// A block and the size of its chunk; or, with a null block, where the
// chunk is to be taken: the first chunk of small bin `bin`, or the front
// of the dv (bin FROM_DV, `size` the chunk's), or nowhere yet (bin 0).
struct given_block {
    void *mem;
    uint64_t size;
    unsigned bin;
};
// No small bin has this number: their chunks have at least 32 bytes.
constexpr unsigned FROM_DV = 1;

// The first chunk of small bin idx, whole (the bin of the request's size or
// the next: at most 8 bytes too many, never split).
template <class H>
[[gnu::always_inline]] inline void *take_small_bin(const H &h, unsigned idx) {
    mstate m = h.m;
    mchunkptr b = smallbin_at(m, idx);
    mchunkptr p = b->fd;
    const uint64_t size = uint64_t{idx} << 3;
    check_small_first(h, p, size);
    unlink_first_small_chunk(h, b, p, idx);
    set_inuse_and_pinuse(p, size);
    MAVREK_HEAP_ASSERT_CHUNK(m, p);
    return chunk2mem(p);
}

// Hands out nb bytes of the dv p (dvs bytes, checked): all of it when
// less than a minimum chunk would be left.  The size handed out.
[[gnu::always_inline]] inline uint64_t split_dv(mstate m, mchunkptr p, uint64_t dvs, uint64_t nb) {
    const uint64_t rsize = dvs - nb;
    if (rsize >= MIN_CHUNK_SIZE) {
        // The remainder's words first: they lie inside the dv, which no bin
        // links to.
        mchunkptr r = chunk_plus_offset(p, nb);
        if (rsize >= MIN_LARGE_SIZE) {
            as_tree(r)->released_bytes = released_after_split(as_tree(p)->released_bytes, nb);
        }
        set_size_and_pinuse_of_free_chunk(r, rsize);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        m->dv = r;
        m->dvsize = rsize;
        set_size_and_pinuse_of_inuse_chunk(p, nb);
        MAVREK_HEAP_ASSERT_CHUNK(m, p);
        return nb;
    }
    m->dvsize = 0;
    m->dv = nullptr;
    set_inuse_and_pinuse(p, dvs);
    MAVREK_HEAP_ASSERT_CHUNK(m, p);
    return dvs;
}

// The dv's front for nb bytes (at most its size), when it is not over
// holes: the block and the size of its chunk; a null block, with nothing
// changed, otherwise.
template <class H>
[[gnu::always_inline]] inline given_block take_dv_front(const H &h, uint64_t nb) {
    mstate m = h.m;
    mchunkptr p = m->dv;
    const uint64_t dvs = m->dvsize;
    check_free_chunk(h, p, dvs, "dv is not a free chunk of dvsize bytes");
    if (dvs >= MIN_LARGE_SIZE && has_holes(as_tree(p)->released_bytes)) [[unlikely]] return {nullptr, 0, 0};
    return {chunk2mem(p), split_dv(m, p, dvs, nb), 0};
}

// nb bytes from the front of the dv, or all of it when less than a minimum
// chunk would be left; the dv's holes filled (null, errno ENOMEM, when
// they cannot be).
[[gnu::always_inline]] inline void *take_dv(mavrek_handle_s *handle, const heap_ref &h, uint64_t nb) {
    mstate m = h.m;
    mchunkptr p = m->dv;
    const uint64_t dvs = m->dvsize;
    check_free_chunk(h, p, dvs, "dv is not a free chunk of dvsize bytes");
    if (dvs >= MIN_LARGE_SIZE && has_holes(as_tree(p)->released_bytes) && !reclaim_released(handle, as_tree(p)))
        [[unlikely]] {
        return nullptr;
    }
    split_dv(m, p, dvs, nb);
    return chunk2mem(p);
}

// Carves nb bytes from the front of the top; the caller has made sure that
// the top stays non-empty.  The new top's head, inside the old top and
// often on a page not written yet, comes first.
inline void *carve_top(mstate m, uint64_t nb) {
    const uint64_t rsize = m->topsize - nb;
    mchunkptr p = m->top;
    mchunkptr r = chunk_plus_offset(p, nb);
    put_head(r, rsize | PINUSE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m->topsize = rsize;
    m->top = r;
    set_size_and_pinuse_of_inuse_chunk(p, nb);
    MAVREK_HEAP_ASSERT_CHUNK(m, p);
    return chunk2mem(p);
}

// nb bytes, fewer than the top holds, from the top; its holes filled
// first (null, errno ENOMEM, when they cannot be).
[[gnu::always_inline]] inline void *take_top(mavrek_handle_s *handle, const heap_ref &h, uint64_t nb) {
    check_top(h);
    if (!top_writable(handle, h.m)) [[unlikely]] return nullptr;
    return carve_top(h.m, nb);
}


// The chunk for a request of `length` + `extra` bytes (extra below 16)
// when one of internal_malloc's cases that search nothing serves it: the
// top, when not over holes, or else the small bin of the request's size or
// the next or the dv, which the caller takes from (take_small_bin,
// take_dv_front: kept apart, the top's case needs fewer registers).  A null block, with nothing changed, when internal_malloc must
// decide (it chooses the same way), also for a request past MAX_REQUEST.
template <class H>
[[gnu::always_inline]] inline given_block malloc_common(const H &h, uint64_t length, uint64_t extra) {
    mstate m = h.m;
    uint64_t nb;
    if (length <= MAX_SMALL_REQUEST - extra) {
        // request2size without a branch: a padded request below the
        // minimum chunk can only be smaller than it.
        nb = std::max<uint64_t>((length + extra + 15) & ~uint64_t{7}, MIN_CHUNK_SIZE);
        const unsigned idx = small_index(nb);
        const uint32_t smallbits = m->smallmap >> idx;
        if ((smallbits & 3u) != 0) return {nullptr, 0, idx + (~smallbits & 1u)};
        // A larger small bin to split, or a tree search.
        if (nb > m->dvsize && (smallbits | m->treemap) != 0) return {};
    } else {
        if (length > MAX_REQUEST - extra || m->treemap != 0) return {};
        nb = (length + extra + CHUNK_OVERHEAD + 7) & ~uint64_t{7};
    }
    if (nb <= m->dvsize) return {nullptr, nb, FROM_DV};
    if (nb >= m->topsize) return {};  // growth
    check_top(h);
    if ((m->mflags & TOP_OVER_HOLES) != 0) [[unlikely]] return {};
    return {carve_top(m, nb), nb, 0};
}

// ---- the owner check of a release --------------------------------------------

// What a release or a resize knows of a block once it has checked that
// the block is one of this heap's: its chunk, head and size, the chunk
// after it and that chunk's head (as read by the check), and the base of
// its segment.
struct owned_chunk {
    mchunkptr p;
    uint64_t head;
    uint64_t size;
    mchunkptr next;
    uint64_t next_head;
    uintptr_t seg_base;
};

struct owner_texts {
    const char *misaligned, *outside, *not_in_use, *in_no_segment, *past_segment, *successor, *record;
};
inline constexpr owner_texts release_texts{
    "free of a misaligned address",
    "free of an address outside the heap",
    "double free, or free of a block not in use",
    "free of an address in no segment of the heap",
    "free of a block whose size runs past its segment",
    "free of a block whose successor does not know it is in use",
    "free of one of the heap's own records",
};
inline constexpr owner_texts resize_texts{
    "realloc of a misaligned address",
    "realloc of an address outside the heap",
    "realloc of a block not in use",
    "realloc of an address in no segment of the heap",
    "realloc of a block whose size runs past its segment",
    "realloc of a block whose successor does not know it is in use",
    "realloc of one of the heap's own records",
};

// The end of an owner check that failed before it found the block's
// segment: which of the texts fits.
[[noreturn, gnu::cold, gnu::noinline]] void not_the_heaps(const void *mem, const owner_texts &t);
// The owner check of a block below the newest segment: the base of the
// older segment that holds it (the last one found is remembered in the
// heap's record of the open), after the checks that only such a block
// needs; aborts when no segment holds it.
[[gnu::cold]] uintptr_t older_segment_of(const mavrek_handle_s *handle, const heap_ref &h, const void *mem,
                                          uint64_t size, const owner_texts &t);

// mem must be an in-use block of this heap: 8-aligned, inside one of its
// segments with its successor's head, CINUSE in its head, PINUSE in its
// successor's, and neither the state nor a segment record.  Most blocks
// lie in the newest segment, which ends where this process's mapping ends
// (its record is in the state): for those the mapping's bound is the
// segment's, and no call is made.  `Older`: a block below the newest
// segment is looked for in the older ones, and a failed test aborts with
// its text; without it such a block, and every failed test, give a null
// `p`: the caller's general path checks the block again and names what
// failed (a fast path with no call in it needs no frame).
template <bool Older = true, class H>
[[gnu::always_inline]] inline owned_chunk owner_check(const mavrek_handle_s *handle, const H &h, const void *mem,
                                                     const owner_texts &t) {
    mchunkptr p = mem2chunk(mem);
    const auto x = reinterpret_cast<uintptr_t>(p);
    // Every bound below is a test of an offset from the heap's first byte
    // (chunk_ok's, also for a misaligned one).
    const uint64_t off = x - h.lo;
    if (std::rotr(off, 3) > h.slots) [[unlikely]] {
        if constexpr (!Older) return {};
        not_the_heaps(mem, t);
    }
    const uint64_t head = p->head;
    if ((head & CINUSE) == 0) [[unlikely]] {
        if constexpr (!Older) return {};
        corruption_abort(t.not_in_use, mem);
    }
    const uint64_t size = head & ~INUSE_BITS;
    // The newest segment holds p when its base lies in [lo, p].  Without
    // `Older` only the upper end is tested: the caller's release takes
    // that path only for a chunk that merges with nothing or only with the
    // top (which never use the segment's base) and leaves the rest to
    // release_rest, which tests the lower end.
    uintptr_t seg_base = reinterpret_cast<uintptr_t>(h.m->seg.base);
    if (Older ? x - seg_base > off : x < seg_base) [[unlikely]] {
        if constexpr (!Older) return {};
        seg_base = older_segment_of(handle, heap_ref{h.m, h.lo, h.hi, h.slots}, mem, size, t);
    }
    // A size of fewer than 32 bytes, or one that leaves the heap (the
    // successor's test alone would let a size wrap around).
    if (std::rotr(off + size, 3) > h.slots || (size - MIN_CHUNK_SIZE) >> 3 >= h.slots) [[unlikely]] {
        if constexpr (!Older) return {};
        corruption_abort(t.past_segment, mem);
    }
    mchunkptr next = chunk_plus_offset(p, size);
    const uint64_t next_head = next->head;
    if ((next_head & PINUSE) == 0) [[unlikely]] {
        if constexpr (!Older) return {};
        corruption_abort(t.successor, mem);
    }
    if (mem == h.m) [[unlikely]] {
        if constexpr (!Older) return {};
        corruption_abort(t.record, mem);
    }
    return {p, head, size, next, next_head, seg_base};
}

// ---- releasing a chunk ---------------------------------------------------------

// A thread cache's mark never stays in the heap (a chunk later made at
// this address could be taken for a cached one by a repair).  Marks exist
// only while caches may hold blocks (`caches_held`, from the call mark):
// their key changes when the flag goes, so older marks name no cached
// chunk.
template <class H>
[[gnu::always_inline]] inline void clear_cache_mark(const H &h, void *mem, uint64_t size, bool caches_held) {
    if (caches_held && size <= CACHED_CHUNK_MAX && static_cast<uint64_t *>(mem)[1] == cache_mark(mem, h.m->cache_key))
        [[unlikely]] {
        static_cast<uint64_t *>(mem)[1] = 0;
    }
}

// The rest of a release once the owner check passed and the cache mark
// went: merging with free neighbours, the bins, page release, trim.
void release_owned(mavrek_handle_s *handle, heap_ref &h, const owned_chunk &o);

// The release of a checked chunk whose cache mark went, when it merges
// with nothing and is small, or merges only with the top and starts no
// trim: true once done.  False, with nothing changed, for release_owned.
template <class H>
[[gnu::always_inline]] inline bool free_common(const H &h, const owned_chunk &o) {
    mstate m = h.m;
    if ((o.head & PINUSE) == 0) return false;
    mchunkptr p = o.p;
    if ((o.next_head & CINUSE) != 0) {
        if (!is_small(o.size)) return false;
        set_free_with_pinuse(p, o.size, o.next);
        insert_small_chunk(h, p, o.size);
        MAVREK_HEAP_ASSERT_CHUNK(m, p);
        return true;
    }
    if (o.next != m->top) return false;
    const uint64_t tsize = m->topsize + o.size;
    if (tsize > m->trim_check || p == m->dv) [[unlikely]] return false;
    // The top is never given back page-wise: trimming returns it.
    m->topsize = tsize;
    m->top = p;
    put_head(p, tsize | PINUSE);
    MAVREK_HEAP_ASSERT_CHUNK(m, m->top);
    return true;
}

}  // namespace mavrek::heap
