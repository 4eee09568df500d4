// Release with merging, page release of large free interiors, resize in
// place or by moving, and trimming the region back when the top grows large.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "heap/heap.h"
#include "heap/hot.h"
#include "region/lock.h"
#include "platform/sys.h"
#include "region/region.h"

namespace mavrek::heap {
namespace {

char *const sbrk_failed = static_cast<char *>(MAVREK_SBRK_FAILED);

// A free chunk of 256 bytes or more outside the top records what of its
// interior has gone back to the file system.  h: what its merged neighbours
// had given back.  The interior's whole pages go back once at least
// RELEASE_STEP more than that can go at once, so that merging and
// re-releasing large chunks does not cost a system call each time: on a
// shared file at once, on a private or anonymous region once the chunks
// kept lately hold more than KEEP_RESIDENT of them.  Whether madvise
// succeeds is not examined: the heap never relies on the pages' contents
// either way.
// The whole pages of a large free chunk's interior: from the first boundary
// after its 72 bookkeeping bytes (one exactly at chunk + 72 is skipped) to
// the last boundary at or before its end.  Holes are only ever punched
// there, and a merged chunk's interior covers those of its parts.
struct page_span {
    uint64_t start, end;
};
page_span interior_pages(const malloc_chunk *p) {
    const auto addr = reinterpret_cast<uint64_t>(p);
    return {(addr + sizeof(malloc_tree_chunk) + HEAP_PAGE) & ~(HEAP_PAGE - 1),
            (addr + chunksize(p)) & ~(HEAP_PAGE - 1)};
}

// A shared mapping gives its pages back by punching holes into the file
// (or the shared memory); a private one by dropping its own copies, which
// is all that frees memory there.
int release_advice(const mavrek_handle_s *handle) {
    return region::private_mapping(handle->state) ? MADV_DONTNEED : MADV_REMOVE;
}

// The interior's pages of a free chunk given back, its count first: a
// process killed inside the call leaves a chunk that claims its holes,
// which at worst reserves them needlessly.
void give_back(const mavrek_handle_s *handle, tchunkptr t, const page_span &s) {
    t->released_bytes = s.end - s.start;
    platform::sys::madvise(reinterpret_cast<void *>(s.start), s.end - s.start, release_advice(handle));
}

// A private or anonymous region's release keeps the pages of chunk p (b
// bytes could go back) while what the releases kept since the last
// give-back stays within KEEP_RESIDENT; false when it no longer would, and
// then the caller gives back what every large free chunk holds.
bool keep_resident(const mavrek_handle_s *handle, const malloc_chunk *p, uint64_t b) {
    open_heap *r = heap_record(handle);
    const auto at = reinterpret_cast<uintptr_t>(p);
    open_heap::kept_chunk *slot = nullptr;
    for (open_heap::kept_chunk &k : r->kept) {
        if (k.chunk == at) slot = &k;
    }
    if (slot == nullptr) {
        // The chunk pushed out stays counted.
        slot = &r->kept[r->kept_next];
        r->kept_next = (r->kept_next + 1) % std::size(r->kept);
        *slot = {at, 0};
    }
    const uint64_t total = r->kept_bytes - slot->bytes + b;
    if (total <= KEEP_RESIDENT) {
        r->kept_bytes = total;
        slot->bytes = b;
        return true;
    }
    r->kept_bytes = 0;
    for (open_heap::kept_chunk &k : r->kept) k = {};
    return false;
}

// A free chunk whose interior could give back RELEASE_STEP more than it
// has does so.
void give_back_if_due(const mavrek_handle_s *handle, tchunkptr t) {
    const page_span s = interior_pages(reinterpret_cast<mchunkptr>(t));
    if (s.start + released_count(t->released_bytes) + RELEASE_STEP <= s.end) give_back(handle, t, s);
}

// Every large free chunk (the dv and those of the tree bins that hold
// chunks of RELEASE_STEP and more) gives back what is due.  A link that
// leaves the heap ends the sweep: the paths that change the heap judge it.
void sweep_free_chunks(const mavrek_handle_s *handle) {
    const heap_ref h = heap_of(handle);
    const mstate m = h.m;
    if (m->dv != nullptr && m->dvsize >= MIN_LARGE_SIZE && h.chunk_ok(m->dv)) give_back_if_due(handle, as_tree(m->dv));
    tchunkptr stack[MAX_TRIE_DEPTH * 2 + 2];
    for (unsigned i = compute_tree_index(RELEASE_STEP); i < NTREEBINS; ++i) {
        if ((m->treemap & idx2bit(i)) == 0) continue;
        unsigned n = 0;
        stack[n++] = *treebin_at(m, i);
        while (n > 0) {
            tchunkptr t = stack[--n];
            if (t == nullptr) continue;
            if (!h.chunk_ok(t)) return;
            tchunkptr r = t;
            uint64_t ring = 0;
            do {  // the trie node and the ring of its size
                give_back_if_due(handle, r);
                r = r->fd;
                if (!h.chunk_ok(r) || ++ring > (h.hi - h.lo) / MIN_LARGE_SIZE) return;
            } while (r != t);
            if (n + 2 > std::size(stack)) return;
            stack[n++] = t->child[0];
            stack[n++] = t->child[1];
        }
    }
}

void release_pages(const mavrek_handle_s *handle, mchunkptr p, uint64_t h) {
    const uint64_t size = chunksize(p);
    if (size < MIN_LARGE_SIZE) return;
    tchunkptr t = as_tree(p);
    t->released_bytes = released_count(h) <= size ? h : 0;
    const page_span s = interior_pages(p);
    if (s.start + released_count(t->released_bytes) + RELEASE_STEP <= s.end) {
        // A shared file's pages go at once: the file's holes are its
        // free space.
        const file_process_state_s *st = handle->state;
        if (!region::private_mapping(st) && st->fd >= 0) return give_back(handle, t, s);
        if (keep_resident(handle, p, s.end - s.start - released_count(t->released_bytes))) return;
        give_back(handle, t, s);
        sweep_free_chunks(handle);
    }
}

}  // namespace

namespace {

// File space under [start, start + len) before the heap writes there.
// False, with errno ENOMEM, when the file system has no room; `reserved`
// says whether the file now has blocks there (rather than writes not
// reaching it at all).
bool reserve_before_writing(mavrek_handle_s *handle, const void *start, uint64_t len, bool &reserved) {
    const region::reserve_result r = region::reserve_file_space(handle, start, len);
    reserved = r == region::reserve_result::reserved;
    if (r != region::reserve_result::failed) return true;
    errno = ENOMEM;
    return false;
}

}  // namespace

bool reclaim_released(mavrek_handle_s *handle, tchunkptr t) {
    const page_span s = interior_pages(reinterpret_cast<mchunkptr>(t));
    if (s.start >= s.end) return true;
    bool reserved = false;
    if (!reserve_before_writing(handle, reinterpret_cast<void *>(s.start), s.end - s.start, reserved)) return false;
    if (reserved) t->released_bytes |= RESERVED_AGAIN;
    return true;
}

bool booked_holes(const mavrek_handle_s *handle, std::vector<address_range> &out) {
    heap_ref h{};
    if (!try_heap_of(handle, handle->header->mspace, h)) return false;
    const damage d = walk_chunks(h, [&](mchunkptr c) {
        const uint64_t size = chunksize(c);
        if ((c->head & CINUSE) == 0 && size >= MIN_LARGE_SIZE && has_holes(as_tree(c)->released_bytes)) {
            const page_span s = interior_pages(c);
            if (s.start < s.end) out.push_back({s.start, s.end});
        }
        return true;
    });
    return !d;
}

bool fill_top_holes(mavrek_handle_s *handle, mstate m) {
    check_top(heap_of(handle, m));
    bool reserved = false;
    if (!reserve_before_writing(handle, m->top, m->topsize + TOP_FOOT_SIZE, reserved)) return false;
    if (reserved) m->mflags &= ~TOP_OVER_HOLES;
    return true;
}

// The end of an owner check that failed before it found the block's
// segment: which of the texts fits.
void not_the_heaps(const void *mem, const owner_texts &t) {
    corruption_abort(reinterpret_cast<uintptr_t>(mem) % 8 != 0 ? t.misaligned : t.outside, mem);
}

uintptr_t older_segment_of(const mavrek_handle_s *handle, const heap_ref &h, const void *mem, uint64_t size,
                           const owner_texts &t) {
    const auto x = reinterpret_cast<uintptr_t>(mem2chunk(mem));
    open_heap *st = heap_record(handle);
    uintptr_t seg_base, seg_end;
    const void *record;
    if (x - st->older_lo < st->older_hi - st->older_lo) {
        seg_base = st->older_lo;
        seg_end = st->older_hi;
        record = st->older_record;
    } else {
        const malloc_segment *s = segment_holding_slow(h.m, h.lo, h.hi, mem2chunk(mem));
        if (s == nullptr) [[unlikely]] corruption_abort(t.in_no_segment, mem);
        seg_base = reinterpret_cast<uintptr_t>(s->base);
        seg_end = seg_base + s->size;
        record = s;
        if (s != &h.m->seg) {
            st->older_record = s;
            st->older_lo = seg_base;
            st->older_hi = seg_end;
        }
    }
    if (mem == record) [[unlikely]] corruption_abort(t.record, mem);
    // The successor's head lies inside the segment.
    const uint64_t room = seg_end - x;
    if (room < size || room - size < 2 * sizeof(uint64_t)) [[unlikely]] corruption_abort(t.past_segment, mem);
    return seg_base;
}

namespace {

template <bool FillHoles>
inline void free_chunk(mavrek_handle_s *handle, heap_ref &h, void *mem);
template <bool FillHoles>
inline void release_checked(mavrek_handle_s *handle, heap_ref &h, const owned_chunk &o);

// The top keeps no count of holes: a free chunk with holes that is about to
// merge into it has them filled first (on a full disk they stay), and then
// the release starts over.  Apart from the hot path, so that it costs the
// common releases nothing.
[[gnu::noinline, gnu::cold]] void free_filling_holes(mavrek_handle_s *handle, mstate m, void *mem, mchunkptr prev) {
    // A release cannot fail: on a full disk the holes go into the top,
    // marked, and the top's next writer fills them or fails.
    if (!reclaim_released(handle, as_tree(prev))) m->mflags |= TOP_OVER_HOLES;
    heap_ref h = heap_of(handle, m);
    free_chunk<false>(handle, h, mem);
}

template <bool FillHoles>
[[gnu::always_inline]] inline void free_chunk(mavrek_handle_s *handle, heap_ref &h, void *mem) {
    if (mem == nullptr) return;
    const owned_chunk o = owner_check(handle, h, mem, release_texts);
    clear_cache_mark(h, mem, o.size, (call_mark(handle->header) & CACHES_HELD) != 0);
    release_checked<FillHoles>(handle, h, o);
}

template <bool FillHoles>
[[gnu::always_inline]] inline void release_checked(mavrek_handle_s *handle, heap_ref &h, const owned_chunk &o) {
    mstate m = h.m;
    void *mem = chunk2mem(o.p);
    mchunkptr p = o.p;
    uint64_t psize = o.size;
    mchunkptr next = o.next;
    uint64_t hr = 0;  // released bytes of the neighbours merged with

    if (!pinuse(p)) {
        const uint64_t prevsize = p->prev_foot;
        // The predecessor is a free chunk of its segment whose head agrees.
        if (prevsize < MIN_CHUNK_SIZE || prevsize % 8 != 0 || prevsize > reinterpret_cast<uintptr_t>(p) - o.seg_base)
            [[unlikely]] {
            corruption_abort("free chunk before the block does not match its footer", p);
        }
        mchunkptr prev = chunk_minus_offset(p, prevsize);
        if (prev->head != (prevsize | PINUSE)) [[unlikely]] {
            corruption_abort("free chunk before the block does not match its footer", p);
        }
        if (prevsize >= MIN_LARGE_SIZE) hr = as_tree(prev)->released_bytes;
        if constexpr (FillHoles) {
            if (next == m->top && has_holes(hr)) [[unlikely]] return free_filling_holes(handle, m, mem, prev);
        }
        psize += prevsize;
        p = prev;
        if (p != m->dv) {
            unlink_chunk(h, p, prevsize);
        } else {
            if (m->dvsize != prevsize) [[unlikely]] corruption_abort("dvsize differs from the dv's size", p);
            if ((next->head & INUSE_BITS) == INUSE_BITS) {
                m->dvsize = psize;
                set_free_with_pinuse(p, psize, next);
                release_pages(handle, p, hr);
                MAVREK_HEAP_ASSERT_CHUNK(m, p);
                return;
            }
        }
    }

    if (!cinuse(next)) {
        if (next == m->top) {
            // The top is never given back page-wise: trimming returns it.
            const uint64_t tsize = m->topsize += psize;
            m->top = p;
            put_head(p, tsize | PINUSE);
            if (p == m->dv) {
                m->dv = nullptr;
                m->dvsize = 0;
            }
            if (tsize > m->trim_check) sys_trim(handle, m, 0);
            MAVREK_HEAP_ASSERT_CHUNK(m, m->top);
            return;
        }
        const uint64_t nsize = chunksize(next);
        check_free_chunk(h, next, nsize, "free chunk after the block is damaged");
        if (next == m->dv) {
            if (m->dvsize != nsize) [[unlikely]] corruption_abort("dvsize differs from the dv's size", next);
            if (m->dvsize >= MIN_LARGE_SIZE) hr = merge_released(hr, as_tree(next)->released_bytes);
            const uint64_t dsize = m->dvsize += psize;
            m->dv = p;
            set_size_and_pinuse_of_free_chunk(p, dsize);
            release_pages(handle, p, hr);
            MAVREK_HEAP_ASSERT_CHUNK(m, p);
            return;
        }
        if (nsize >= MIN_LARGE_SIZE) hr = merge_released(hr, as_tree(next)->released_bytes);
        unlink_chunk(h, next, nsize);
        psize += nsize;
        set_size_and_pinuse_of_free_chunk(p, psize);
        if (p == m->dv) {
            m->dvsize = psize;
            release_pages(handle, p, hr);
            MAVREK_HEAP_ASSERT_CHUNK(m, p);
            return;
        }
    } else {
        set_free_with_pinuse(p, psize, next);
    }
    insert_chunk(h, p, psize);
    release_pages(handle, p, hr);
    MAVREK_HEAP_ASSERT_CHUNK(m, p);
}

}  // namespace

void internal_free(mavrek_handle_s *handle, mstate m, void *mem) {
    if (mem == nullptr) return;
    heap_ref h = heap_of(handle, m);
    free_chunk<true>(handle, h, mem);
}

void release_owned(mavrek_handle_s *handle, heap_ref &h, const owned_chunk &o) {
    release_checked<true>(handle, h, o);
}

uint64_t owned_block_size(const mavrek_handle_s *handle, const void *mem) {
    const heap_ref h = heap_of(handle);
    return owner_check(handle, h, mem, release_texts).size;
}

int sys_trim(mavrek_handle_s *handle, mstate msp, uint64_t pad) {
    heap_ref h = heap_of(handle, msp);
    mstate m = h.m;
    if (pad > MAX_REQUEST || m->top == nullptr) return 0;
    if (m->topsize > pad + TOP_FOOT_SIZE) {
        const uint64_t unit = mparams.granularity;
        // Every whole unit that can go while pad + 73 bytes stay in the top.
        uint64_t extra = ((m->topsize - pad - TOP_FOOT_SIZE + unit - 1) / unit - 1) * unit;
        check_top(h);
        // The new foot lands inside the top; without room under it no trim.
        if (!top_writable(handle, m)) return 0;
        malloc_segment *sp = segment_holding(h, m->top);
        if (sp == nullptr) corruption_abort("top in no segment", m->top);
        // The segment made at creation is never shrunk, nor one that does
        // not end where the region ends.
        if ((sp->sflags & EXTERN_SEGMENT) == 0) {
            char *old = static_cast<char *>(file_sbrk(handle, 0));
            if (reinterpret_cast<uintptr_t>(old) == reinterpret_cast<uintptr_t>(sp->base) + sp->size) {
                if (extra >= (uint64_t{1} << 63) - 1) extra = (uint64_t{1} << 63) - unit;
                // The heap lets go of the memory before the region does: a
                // process that dies in between leaves a region longer than
                // its heap, which is harmless, never a heap that reaches past
                // its region.
                char *top = reinterpret_cast<char *>(m->top);
                const uint64_t topsize = m->topsize;
                touch_for_write(top + (topsize - extra), TOP_FOOT_SIZE);  // the new foot
                // The segment and the top shrink in several stores: a crash
                // between them leaves the top at m->top, reaching its
                // segment's end.
                set_call_phase(handle->header, CALL_RESIZING_TOP);
                sp->size -= extra;
                m->footprint -= extra;
                init_top(m, top, topsize - extra);
                char *rel = static_cast<char *>(file_sbrk(handle, -static_cast<intptr_t>(extra)));
                char *now = static_cast<char *>(file_sbrk(handle, 0));
                refresh(h, handle);
                // The region may give back less than asked: measure it, and
                // take back what it kept.
                const uint64_t released =
                    rel != sbrk_failed && now < old ? static_cast<uint64_t>(old - now) : 0;
                if (released != extra) {
                    sp->size += extra - released;
                    m->footprint += extra - released;
                    init_top(m, top, topsize - released);
                }
                set_call_phase(handle->header, CALL_BUSY);
                if (released != 0) return 1;
            }
        }
    }
    m->trim_check = NEVER_TRIM;
    return 0;
}

namespace {

void *internal_realloc(mavrek_handle_s *handle, mstate msp, void *mem, uint64_t bytes) {
    if (mem == nullptr) return internal_malloc(handle, msp, bytes);
    if (bytes > MAX_REQUEST) {
        errno = ENOMEM;
        return nullptr;
    }
    heap_ref h = heap_of(handle, msp);
    mstate m = h.m;
    const owned_chunk o = owner_check(handle, h, mem, resize_texts);
    mchunkptr oldp = o.p;
    const uint64_t oldsize = o.size;
    mchunkptr next = o.next;

    const uint64_t nb = request2size(bytes);
    if (oldsize >= nb) {
        const uint64_t rsize = oldsize - nb;
        if (rsize < MIN_CHUNK_SIZE) return mem;
        // The remainder's head first (beyond what the block keeps), then the
        // block's: one store cuts it.
        mchunkptr r = chunk_plus_offset(oldp, nb);
        put_head(r, rsize | INUSE_BITS);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        put_head(oldp, (oldp->head & PINUSE) | nb | CINUSE);
        put_head(next, next->head | PINUSE);
        free_chunk<true>(handle, h, chunk2mem(r));
        return mem;
    }
    if (next == m->top && oldsize + m->topsize > nb && top_writable(handle, m)) {
        check_top(h);
        const uint64_t newtopsize = oldsize + m->topsize - nb;
        // The new top's head first (inside the old top), then the block's.
        mchunkptr t = chunk_plus_offset(oldp, nb);
        put_head(t, newtopsize | PINUSE);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        put_head(oldp, (oldp->head & PINUSE) | nb | CINUSE);
        m->top = t;
        m->topsize = newtopsize;
        MAVREK_HEAP_ASSERT_CHUNK(m, oldp);
        return mem;
    }
    void *moved = internal_malloc(handle, msp, bytes);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, mem, std::min(oldsize - CHUNK_OVERHEAD, bytes));
    internal_free(handle, msp, mem);
    return moved;
}

}  // namespace
}  // namespace mavrek::heap

using namespace mavrek::heap;

extern "C" {

MAVREK_API void mspace_free(mavrek_handle_s *handle, void *msp, void *mem) {
    if (handle == nullptr || msp == nullptr || handle->header == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mspace_free", handle == nullptr ? "handle" : msp == nullptr ? "msp" : "the handle's header");
        return;
    }
    const mavrek::region::serialised serial(handle);
    const heap_call call(handle);
    internal_free(handle, static_cast<mstate>(msp), mem);
}

MAVREK_API void *mspace_realloc(mavrek_handle_s *handle, void *msp, void *mem, size_t bytes) {
    if (handle == nullptr || msp == nullptr || handle->header == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mspace_realloc", handle == nullptr ? "handle" : msp == nullptr ? "msp" : "the handle's header");
        return nullptr;
    }
    const mavrek::region::serialised serial(handle);
    const heap_call call(handle);
    return internal_realloc(handle, static_cast<mstate>(msp), mem, bytes);
}

MAVREK_API int mspace_trim(mavrek_handle_s *handle, void *msp, size_t pad) {
    if (handle == nullptr || msp == nullptr || handle->header == nullptr) [[unlikely]] {
        mavrek::region::refuse_null("mspace_trim", handle == nullptr ? "handle" : msp == nullptr ? "msp" : "the handle's header");
        return 0;
    }
    const mavrek::region::serialised serial(handle);
    const heap_call call(handle);
    return sys_trim(handle, static_cast<mstate>(msp), pad);
}

}  // extern "C"
