// Allocation: small bins, the designated victim, the tree bins and the top,
// and growth of the region when nothing fits.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "heap/heap.h"
#include "heap/hot.h"
#include "region/lock.h"

namespace mavrek::heap {
namespace {

char *const sbrk_failed = static_cast<char *>(MAVREK_SBRK_FAILED);

inline uint64_t tsize_of(const malloc_tree_chunk *t) {
    return chunksize(reinterpret_cast<const malloc_chunk *>(t));
}
inline tchunkptr leftmost_child(const malloc_tree_chunk *t) {
    return t->child[0] != nullptr ? t->child[0] : t->child[1];
}
// A trie node about to be read.
inline void check_tree_node(const heap_ref &h, const malloc_tree_chunk *t, unsigned depth) {
    if (depth > MAX_TRIE_DEPTH || !h.chunk_ok(t)) [[unlikely]] corruption_abort("tree bin link outside the heap", t);
}

// The chunk chosen by a tree search must be a free chunk of at least nb
// bytes that lies in the heap.
inline void check_tree_choice(const heap_ref &h, tchunkptr v, uint64_t nb) {
    const uint64_t size = tsize_of(v);
    if (size < nb) [[unlikely]] corruption_abort("tree chunk smaller than its bin", v);
    check_free_chunk(h, reinterpret_cast<mchunkptr>(v), size, "tree chunk is not a free chunk of its size");
}

// A split's remainder r (rsize bytes) of free chunk c gets its head and
// links written: when they lie on another page than c's head, that page is
// touched before the split changes anything.  Only the remainder's own
// bytes are touched: the next chunk may be a block that its owner is
// writing at this moment.
inline void touch_remainder(const void *c, mchunkptr r, uint64_t rsize) {
    const std::size_t len = rsize < sizeof(malloc_tree_chunk) ? rsize : sizeof(malloc_tree_chunk);
    if (other_page(r, len, c)) [[unlikely]] touch_for_write(r, len);
}

// Takes tree chunk v, chosen for nb bytes with rsize bytes left over, out
// of its bin: its holes filled and its remainder's page touched first.
// `released`: v's released bytes, read before the split may overlay them.
// False (errno ENOMEM) when the holes cannot be filled; nothing changed.
inline bool take_tree_chunk(mavrek_handle_s *handle, const heap_ref &h, tchunkptr v, uint64_t nb, uint64_t rsize,
                            uint64_t &released) {
    check_tree_choice(h, v, nb);
    if (has_holes(v->released_bytes) && !reclaim_released(handle, v)) return false;
    released = v->released_bytes;
    if (rsize >= MIN_CHUNK_SIZE) touch_remainder(v, chunk_plus_offset(reinterpret_cast<mchunkptr>(v), nb), rsize);
    unlink_large_chunk(h, v);
    return true;
}

// Hands out nb bytes of the taken chunk v: all of it when fewer than 32
// bytes would be left, else its front, the rest becoming a free chunk that
// keeps what is left of v's released bytes.  The rest, or null.
// The remainder's words come first: until v's head changes they lie inside
// a free chunk, and v's head then exposes a complete remainder.
inline mchunkptr split_taken_chunk(mchunkptr v, uint64_t nb, uint64_t rsize, uint64_t released) {
    if (rsize < MIN_CHUNK_SIZE) {
        set_inuse_and_pinuse(v, rsize + nb);
        return nullptr;
    }
    mchunkptr r = chunk_plus_offset(v, nb);
    if (rsize >= MIN_LARGE_SIZE) as_tree(r)->released_bytes = released_after_split(released, nb);
    set_size_and_pinuse_of_free_chunk(r, rsize);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    set_size_and_pinuse_of_inuse_chunk(v, nb);
    return r;
}

// A small request served by the trees: the tree chunk with the smallest
// remainder along the leftmost path of the lowest non-empty bin.  The
// remainder becomes the designated victim.  Null (ENOMEM) when the chunk's
// released pages cannot be reserved again.
[[gnu::always_inline]] inline void *tmalloc_small(mavrek_handle_s *handle, const heap_ref &h, uint64_t nb) {
    mstate m = h.m;
    tchunkptr t = *treebin_at(m, lowest_bit_index(m->treemap));
    check_tree_node(h, t, 0);
    tchunkptr v = t;
    uint64_t rsize = tsize_of(t) - nb;
    for (unsigned depth = 1; (t = leftmost_child(t)) != nullptr; ++depth) {
        check_tree_node(h, t, depth);
        const uint64_t trem = tsize_of(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
    }
    uint64_t released;
    if (!take_tree_chunk(handle, h, v, nb, rsize, released)) return nullptr;
    if (mchunkptr r = split_taken_chunk(reinterpret_cast<mchunkptr>(v), nb, rsize, released)) {
        replace_dv(h, r, rsize);
    }
    return chunk2mem(v);
}

// A large request served by the trees: the best fit of its own bin, else
// the smallest chunk of the next non-empty bin; null when the dv would
// leave a remainder no larger.  `refused`: the chunk's released pages could
// not be reserved again (null, errno ENOMEM).
[[gnu::always_inline]] inline void *tmalloc_large(mavrek_handle_s *handle, const heap_ref &h, uint64_t nb, bool &refused) {
    mstate m = h.m;
    tchunkptr v = nullptr;
    uint64_t rsize = 0 - nb;  // above every real remainder
    const unsigned idx = compute_tree_index(nb);
    tchunkptr t = *treebin_at(m, idx);
    unsigned depth = 0;
    if (t != nullptr) {
        uint64_t sizebits = nb << leftshift_for_tree_index(idx);
        tchunkptr rst = nullptr;  // the deepest right subtree not taken
        for (;; ++depth) {
            check_tree_node(h, t, depth);
            const uint64_t trem = tsize_of(t) - nb;
            if (trem < rsize) {
                v = t;
                if ((rsize = trem) == 0) break;
            }
            tchunkptr rt = t->child[1];
            t = t->child[(sizebits >> 63) & 1];
            if (rt != nullptr && rt != t) rst = rt;
            if (t == nullptr) {
                t = rst;
                break;
            }
            sizebits <<= 1;
        }
    }
    if (t == nullptr && v == nullptr) {
        const uint32_t leftbits = left_bits(idx2bit(idx)) & m->treemap;
        if (leftbits != 0) {
            t = *treebin_at(m, lowest_bit_index(leftbits));
            depth = 0;
        }
    }
    if (rsize != 0) {  // an exact fit cannot be bettered
        for (; t != nullptr; ++depth) {
            check_tree_node(h, t, depth);
            const uint64_t trem = tsize_of(t) - nb;
            if (trem < rsize) {
                rsize = trem;
                v = t;
            }
            t = leftmost_child(t);
        }
    }
    if (v == nullptr || rsize >= m->dvsize - nb) return nullptr;

    uint64_t released;
    if (!take_tree_chunk(handle, h, v, nb, rsize, released)) {
        refused = true;
        return nullptr;
    }
    // The remainder of a large request goes to its bin, never to the dv.
    if (mchunkptr r = split_taken_chunk(reinterpret_cast<mchunkptr>(v), nb, rsize, released)) {
        insert_chunk(h, r, rsize);
    }
    return chunk2mem(v);
}

// New memory that does not continue the top's segment becomes a segment of
// its own and the new top.  The old segment is closed in the 72 bytes kept
// after the old top: its record chunk, then fenceposts up to its end; what
// is left of the old top becomes an ordinary free chunk.  The new top and
// the record chunk's payload and fenceposts are written first (no head
// exposes them yet); then, with the record chunk's address in the state's
// magic word, the state switches to the new segment (a crash in between is
// repaired by doing the switch again from the record chunk).
void add_segment(mavrek_handle_s *handle, mstate msp, char *tbase, uint64_t tsize) {
    const heap_ref h = heap_of(handle, msp);
    mstate m = h.m;
    char *old_top = reinterpret_cast<char *>(m->top);
    malloc_segment *oldsp = segment_holding(h, old_top);
    if (oldsp == nullptr) corruption_abort("top in no segment", old_top);
    // The old top ends 72 bytes before its segment's end, all of it mapped.
    const uintptr_t seg_end = reinterpret_cast<uintptr_t>(oldsp->base) + oldsp->size;
    if (!h.range_ok(old_top, m->topsize + TOP_FOOT_SIZE) ||
        reinterpret_cast<uintptr_t>(old_top) + m->topsize + TOP_FOOT_SIZE != seg_end) {
        corruption_abort("top does not end 72 bytes before its segment's end", old_top);
    }
    char *old_end = old_top + m->topsize + TOP_FOOT_SIZE;
    // The record chunk goes TOP_FOOT_SIZE bytes before the (8-aligned) end,
    // or at the old top itself when less than a chunk would be left of it.
    char *rawsp = old_end - (TOP_FOOT_SIZE + 7);
    char *asp = rawsp + align_offset(reinterpret_cast<uint64_t>(rawsp) + MEM_OFFSET);
    char *csp = asp < old_top + MIN_CHUNK_SIZE ? old_top : asp;
    auto *sp = reinterpret_cast<mchunkptr>(csp);
    auto *ss = reinterpret_cast<malloc_segment *>(chunk2mem(sp));

    // Everything below is written into the old top's end and the new
    // memory's two ends.
    touch_for_write(csp, static_cast<std::size_t>(old_end - csp));
    touch_for_write(tbase, MIN_CHUNK_SIZE);
    const uint64_t new_top_size = tsize - TOP_FOOT_SIZE;
    {
        // The new top's head and foot, in memory no segment holds yet.
        auto *q = reinterpret_cast<mchunkptr>(align_as_chunk(tbase));
        const uint64_t qsize = new_top_size - static_cast<uint64_t>(reinterpret_cast<char *>(q) - tbase);
        const uint64_t foot = TOP_FOOT_SIZE;
        std::memcpy(reinterpret_cast<char *>(q) + qsize + 8, &foot, sizeof foot);
        put_head(q, qsize | PINUSE);
    }
    *ss = m->seg;
    for (char *w = csp + RECORD_CHUNK_SIZE + 8; w < old_end; w += 8) {
        *reinterpret_cast<uint64_t *>(w) = FENCEPOST_HEAD;
    }
    // What a repair needs to do the switch again: the record chunk (in the
    // state's magic word, which nothing tests) and how far past the old
    // segment's end the new memory begins (usually 0), in 8-byte units.
    const uint64_t gap = static_cast<uint64_t>(tbase - old_end) / 8;
    handle->header->pad0 = gap <= UINT32_MAX - 1 ? static_cast<uint32_t>(gap) : UINT32_MAX;
    m->magic = reinterpret_cast<uint64_t>(csp);
    set_call_phase(handle->header, CALL_NEW_SEGMENT);

    set_size_and_pinuse_of_inuse_chunk(sp, RECORD_CHUNK_SIZE);
    set_newest_base(m->seg, tbase);
    m->seg.size = tsize;
    m->seg.sflags = 0;
    m->seg.next = ss;
    init_top(m, tbase, new_top_size);

    if (csp != old_top) {
        auto *q = reinterpret_cast<mchunkptr>(old_top);
        const auto psize = static_cast<uint64_t>(csp - old_top);
        set_free_with_pinuse(q, psize, sp);
        if (psize >= MIN_LARGE_SIZE) as_tree(q)->released_bytes = 0;
        insert_chunk(h, q, psize);
    }
    // Counted once the segments hold the memory.
    m->footprint += tsize;
    if (m->footprint > m->max_footprint) m->max_footprint = m->footprint;
    if (tbase < m->least_addr) m->least_addr = tbase;
    // Back to an ordinary call before the magic word is restored: a repair
    // in either order of the two finds what it needs.
    set_call_phase(handle->header, CALL_BUSY);
    handle->header->pad0 = 0;
    m->magic = mparams.magic;
}

}  // namespace

void *sys_alloc(mavrek_handle_s *handle, mstate msp, uint64_t nb) {
    heap_ref h = heap_of(handle, msp);
    mstate m = h.m;
    init_mparams();
    const uint64_t unit = mparams.granularity;
    // For the largest requests nb + 73 + unit wraps: no growth serves them.
    if (nb > ~uint64_t{0} - (TOP_FOOT_SIZE + 1) - unit) {
        errno = ENOMEM;
        return nullptr;
    }
    const uint64_t asize = granularity_align(nb + TOP_FOOT_SIZE + 1);
    if (asize >= (uint64_t{1} << 63) - 1) {
        errno = ENOMEM;
        return nullptr;
    }
    char *br = static_cast<char *>(file_sbrk(handle, static_cast<intptr_t>(asize)));
    char *end = static_cast<char *>(file_sbrk(handle, 0));
    if (br == sbrk_failed || end == sbrk_failed || br >= end ||
        static_cast<uint64_t>(end - br) <= nb + TOP_FOOT_SIZE) {
        errno = ENOMEM;
        return nullptr;
    }
    // All of the new memory is taken, even when the region gave more.
    char *tbase = br;
    const auto tsize = static_cast<uint64_t>(end - br);
    refresh(h, handle);
    // The new memory must be what this process now maps.
    if (!h.range_ok(tbase, tsize)) corruption_abort("growth outside this process's mapping", tbase);
    touch_for_write(end - TOP_FOOT_SIZE, TOP_FOOT_SIZE);  // the new top's foot

    check_top(h);
    malloc_segment *sp = segment_ending_at(h.m, h.lo, h.hi, tbase);
    char *top = reinterpret_cast<char *>(m->top);
    if (sp != nullptr && (sp->sflags & EXTERN_SEGMENT) == 0 && sp->base <= top && top < tbase) {
        if (reinterpret_cast<uintptr_t>(top) + m->topsize + TOP_FOOT_SIZE != reinterpret_cast<uintptr_t>(tbase)) {
            corruption_abort("top does not end 72 bytes before its segment's end", top);
        }
        // The segment and the top grow in several stores: a crash between
        // them leaves the top at m->top, reaching its segment's end.
        set_call_phase(handle->header, CALL_RESIZING_TOP);
        sp->size += tsize;
        init_top(m, top, m->topsize + tsize);
        // Counted once the segment holds the memory.
        m->footprint += tsize;
        if (m->footprint > m->max_footprint) m->max_footprint = m->footprint;
        set_call_phase(handle->header, CALL_BUSY);
    } else {
        add_segment(handle, m, tbase, tsize);
    }

    if (nb < m->topsize && top_writable(handle, m)) return carve_top(m, nb);
    errno = ENOMEM;
    return nullptr;
}

void *internal_malloc(mavrek_handle_s *handle, mstate msp, uint64_t bytes) {
    heap_ref h = heap_of(handle, msp);
    mstate m = h.m;
    uint64_t nb;
    if (bytes <= MAX_SMALL_REQUEST) {
        nb = request2size(bytes);
        const unsigned idx = small_index(nb);
        const uint32_t smallbits = m->smallmap >> idx;

        if ((smallbits & 3u) != 0) return take_small_bin(h, idx + (~smallbits & 1u));

        if (nb > m->dvsize) {
            if (smallbits != 0) {
                const unsigned i = lowest_bit_index(m->smallmap & left_bits(idx2bit(idx)));
                mchunkptr b = smallbin_at(m, i);
                mchunkptr p = b->fd;
                const uint64_t size = uint64_t{i} << 3;
                const uint64_t rsize = size - nb;
                check_small_first(h, p, size);
                if (rsize >= MIN_CHUNK_SIZE) touch_remainder(p, chunk_plus_offset(p, nb), rsize);
                unlink_first_small_chunk(h, b, p, i);
                if (rsize < MIN_CHUNK_SIZE) {
                    set_inuse_and_pinuse(p, size);
                } else {
                    mchunkptr r = chunk_plus_offset(p, nb);
                    set_size_and_pinuse_of_free_chunk(r, rsize);
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                    set_size_and_pinuse_of_inuse_chunk(p, nb);
                    replace_dv(h, r, rsize);
                }
                MAVREK_HEAP_ASSERT_CHUNK(m, p);
                return chunk2mem(p);
            }
            if (m->treemap != 0) {
                void *mem = tmalloc_small(handle, h, nb);
                if (mem != nullptr) MAVREK_HEAP_ASSERT_CHUNK(m, mem2chunk(mem));
                return mem;
            }
        }
    } else if (bytes > MAX_REQUEST) {
        errno = ENOMEM;
        return nullptr;
    } else {
        nb = (bytes + CHUNK_OVERHEAD + 7) & ~uint64_t{7};
        if (m->treemap != 0) {
            bool refused = false;
            if (void *mem = tmalloc_large(handle, h, nb, refused); mem != nullptr) {
                MAVREK_HEAP_ASSERT_CHUNK(m, mem2chunk(mem));
                return mem;
            }
            if (refused) return nullptr;
        }
    }

    if (nb <= m->dvsize) return take_dv(handle, h, nb);
    // Never the whole top: a request of exactly its size grows the region.
    if (nb < m->topsize) return take_top(handle, h, nb);
    void *mem = sys_alloc(handle, m, nb);
    if (mem != nullptr) MAVREK_HEAP_ASSERT_CHUNK(m, mem2chunk(mem));
    return mem;
}

}  // namespace mavrek::heap

extern "C" MAVREK_API void *mspace_malloc(mavrek_handle_s *handle, void *msp, size_t bytes) {
    if (handle == nullptr || msp == nullptr || handle->header == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mspace_malloc", handle == nullptr ? "handle" : msp == nullptr ? "msp" : "the handle's header");
        return nullptr;
    }
    const mavrek::region::serialised serial(handle);
    const mavrek::heap::heap_call call(handle);
    return mavrek::heap::internal_malloc(handle, static_cast<mavrek::heap::mstate>(msp), bytes);
}
